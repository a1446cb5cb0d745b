#pragma once
// Collects the log lines written while it lives, for tests that check what
// a module logs (or that it logs no secret).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace tessavon::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each line as "<target>: <level>: <message>".
  std::vector<std::string> lines() const;
  // Whether any line's message contains `text`.
  bool contains(const std::string& text) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tessavon::testing
