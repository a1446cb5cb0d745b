#pragma once
// A stand-in for the recorder's notices: the notifications it showed and the
// exits it asked for, in order.

#include <optional>
#include <string>
#include <vector>

#include "recorder_api/notices.hpp"

namespace tessavon::testing {

class FakeNotices final : public Notices {
 public:
  // "title: body", and " -> link" when a click opens one.
  void notify(const std::string& title, const std::string& body,
              const std::optional<std::string>& link) override {
    shown.push_back(title + ": " + body + (link ? " -> " + *link : std::string()));
  }
  void exit_app(int code) override { exits.push_back(code); }

  std::vector<std::string> shown;
  std::vector<int> exits;
};

}  // namespace tessavon::testing
