// The inert forms of the recorder's ports: what this build does without the
// part behind each one.
#include <atomic>

#include "base/log.hpp"
#include "recorder_api/account.hpp"
#include "recorder_api/not_built.hpp"
#include "recorder_api/notices.hpp"
#include "recorder_api/recorder_windows.hpp"
#include "recorder_api/slide_watching.hpp"

namespace tessavon {
namespace {

std::shared_ptr<spdlog::logger> ports_logger() {
  return log::get("recorder");
}

#define TESSAVON_NOT_BUILT(what)          \
  do {                                    \
    static std::atomic<bool> said{false}; \
    log_not_built(said, what);            \
  } while (false)

class NoAccount final : public Account {
 public:
  std::optional<std::string> token() override { return std::nullopt; }
  void remove_token() override {}
  boost::asio::awaitable<AccountAnswer> who_am_i(std::string, std::string) override {
    AccountAnswer answer;
    answer.kind = AccountAnswer::Kind::Failed;
    answer.error = "No service is known.";
    co_return answer;
  }
};

class NoNotices final : public Notices {
 public:
  void notify(const std::string& title, const std::string&,
              const std::optional<std::string>&) override {
    ports_logger()->debug("no desktop for the notification \"{}\"", title);
  }
  void exit_app(int code) override {
    ports_logger()->debug("no program to end with code {}", code);
  }
};

class NoSlideWatching final : public SlideWatching {
 public:
  std::unique_ptr<SlideWatch> start(SlideWatchAsk) override {
    TESSAVON_NOT_BUILT("the slide watcher");
    return nullptr;
  }
};

}  // namespace

void log_not_built(std::atomic<bool>& said, const char* what) {
  if (!said.exchange(true)) ports_logger()->debug("{} is not built; nothing is done", what);
}

Account& no_account() {
  static NoAccount account;
  return account;
}

Notices& no_notices() {
  static NoNotices notices;
  return notices;
}

bool InertRecorderWindows::bar_exists() {
  TESSAVON_NOT_BUILT("the floating bar");
  return false;
}
void InertRecorderWindows::open_floating_bar() {
  TESSAVON_NOT_BUILT("the floating bar");
}
void InertRecorderWindows::close_bar() {
  TESSAVON_NOT_BUILT("the floating bar");
}
void InertRecorderWindows::close_bar_later() {
  TESSAVON_NOT_BUILT("the floating bar");
}
boost::asio::awaitable<bool> InertRecorderWindows::bring_up_bar() {
  TESSAVON_NOT_BUILT("the floating bar's bring-up for an armed stop");
  co_return false;
}
std::optional<std::string> InertRecorderWindows::bar_meeting() {
  TESSAVON_NOT_BUILT("the floating bar's meeting");
  return std::nullopt;
}
void InertRecorderWindows::step_bar_aside() {
  TESSAVON_NOT_BUILT("the floating bar's step aside");
}
BarDismissal* InertRecorderWindows::bar_dismissal() {
  TESSAVON_NOT_BUILT("the floating bar's dismissal");
  return nullptr;
}
bool InertRecorderWindows::panel_open() {
  TESSAVON_NOT_BUILT("the recorder panel's open state");
  return false;
}
void InertRecorderWindows::open_panel() {
  TESSAVON_NOT_BUILT("the recorder panel");
}
boost::asio::awaitable<bool> InertRecorderWindows::main_window_in_front() {
  TESSAVON_NOT_BUILT("window \"main\"'s focus");
  co_return false;
}
void InertRecorderWindows::focus_portal() {
  TESSAVON_NOT_BUILT("the portal's focus event");
}
void InertRecorderWindows::run_portal_script(const std::string&) {
  TESSAVON_NOT_BUILT("the portal's recording script");
}
void InertRecorderWindows::emit_recorder_state(const std::string&) {
  TESSAVON_NOT_BUILT("the pages' \"recorder-state\"");
}
void InertRecorderWindows::take_screen_moment(const std::string&, const std::string&,
                                              const std::optional<std::string>&) {
  TESSAVON_NOT_BUILT("the screen moment");
}

void InertRecorderWindows::open_resume_card(std::uint64_t) {
  TESSAVON_NOT_BUILT("window \"resume\"");
}
void InertRecorderWindows::close_resume_card() {
  TESSAVON_NOT_BUILT("window \"resume\"");
}

SlideWatching& no_slide_watching() {
  static NoSlideWatching watching;
  return watching;
}

RecorderWindows& no_windows() {
  static InertRecorderWindows windows;
  return windows;
}

}  // namespace tessavon
