#include "recorder_api/updater.hpp"

namespace tessavon {
namespace {

class NoUpdater final : public Updater {
 public:
  std::optional<Status> add() override { return std::nullopt; }
  void start_check() override {}
  bool downloads_in_app() override { return false; }
  void download_pressed() override {}
  Status install_waiting_update(const std::string&, bool) override {
    return internal("the download is no longer here. Download it again");
  }
  Status open_download_page(const std::string&) override {
    return fail("This build of Tessavon has no updater.");
  }
  std::optional<std::string> page_opened_version() override { return std::nullopt; }
  std::optional<std::string> install_location_not_writable() override { return std::nullopt; }
};

}  // namespace

Updater& no_updater() {
  static NoUpdater updater;
  return updater;
}

}  // namespace tessavon
