#pragma once
// The speech models' state, as the model download reports it; the
// recorder snapshot shows it.

#include <cstdint>
#include <optional>
#include <string>

namespace tessavon {

struct ModelStatus {
  struct Download {
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    bool operator==(const Download&) const = default;
  };
  bool fast_ready = false;
  bool accurate_ready = false;
  std::optional<Download> downloading;
  std::optional<std::string> error;
  bool unsupported = false;

  bool operator==(const ModelStatus&) const = default;
};

}  // namespace tessavon
