#pragma once
// A stand-in for the updater in tests of the recorder: records what the
// recorder asked of it; its answers are set by the test.

#include <optional>
#include <string>
#include <vector>

#include "recorder_api/updater.hpp"

namespace tessavon::testing {

class FakeUpdater final : public Updater {
 public:
  std::optional<Status> add() override { return std::nullopt; }
  void start_check() override {}
  bool downloads_in_app() override { return in_app; }
  void download_pressed() override { ++downloads; }
  Status install_waiting_update(const std::string& version, bool after_call) override {
    installs.push_back(version + (after_call ? " after the call" : " now"));
    return install_error ? Status{fail(*install_error)} : Status{};
  }
  Status open_download_page(const std::string& url) override {
    pages.push_back(url);
    return page_error ? Status{fail(*page_error)} : Status{};
  }
  std::optional<std::string> page_opened_version() override { return failed_version; }
  std::optional<std::string> install_location_not_writable() override { return not_writable; }

  bool in_app = true;
  int downloads = 0;
  std::vector<std::string> installs;
  std::vector<std::string> pages;
  std::optional<std::string> install_error;
  std::optional<std::string> page_error;
  std::optional<std::string> failed_version;
  std::optional<std::string> not_writable;
};

}  // namespace tessavon::testing
