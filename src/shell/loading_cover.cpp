#include "shell/loading_cover.hpp"

#include <cstdlib>

#include <boost/asio/steady_timer.hpp>

#include "base/guarded.hpp"
#include "base/log.hpp"

namespace tessavon::shell {

namespace asio = boost::asio;

namespace {

auto loading_cover_logger() {
  static auto log = log::get("loading");
  return log;
}

const char* reason_text(CoverReason reason) {
  switch (reason) {
    case CoverReason::first_screen:
      return "the website drew its first screen";
    case CoverReason::time_limit:
      return "it had been up as long as it may be";
    case CoverReason::not_drawn:
      return "no loading screen is drawn on this desktop";
  }
  return "";
}

}  // namespace

struct LoadingCover::State {
  struct Record {
    std::optional<std::chrono::steady_clock::time_point> opened_at;
    std::uint64_t generation = 0;
    bool up = false;
    bool said = false;
  };

  Options options;
  Guarded<Record> record;

  std::int64_t ms_since(const std::optional<std::chrono::steady_clock::time_point>& at) const {
    if (!at) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(options.clock->mono() - *at)
        .count();
  }

  bool lower(std::optional<std::uint64_t> generation, CoverReason reason) {
    std::optional<std::int64_t> ms = record.change([&](Record& r) -> std::optional<std::int64_t> {
      if (generation && *generation != r.generation) return std::nullopt;
      if (!r.up) return std::nullopt;
      r.up = false;
      return ms_since(r.opened_at);
    });
    if (!ms) return false;
    loading_cover_logger()->info("the loading screen comes down after {} ms: {}", *ms,
                                 reason_text(reason));
    return true;
  }
};

LoadingCover::Wait LoadingCover::timer_wait(asio::any_io_executor executor,
                                            std::chrono::milliseconds limit) {
  return [executor = std::move(executor), limit](std::function<void()> fire) {
    auto timer = std::make_shared<asio::steady_timer>(executor, limit);
    timer->async_wait([timer, fire = std::move(fire)](const boost::system::error_code& error) {
      if (!error) fire();
    });
  };
}

LoadingCover::LoadingCover(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

void LoadingCover::open(bool visible) {
  const bool switched_off = std::getenv("TESSAVON_NO_LOADING_PAGE") != nullptr;
  const bool wanted = visible && !switched_off;
  const auto now = state_->options.clock->mono();
  const std::uint64_t generation = state_->record.change([&](State::Record& r) {
    r.generation += 1;
    r.up = wanted;
    r.opened_at = now;
    r.said = false;
    return r.generation;
  });
  if (!wanted) {
    loading_cover_logger()->info("the window opens without the loading screen ({})",
                                 visible ? "switched off" : "nobody is looking at it");
    return;
  }
  loading_cover_logger()->info("the window opens behind the loading screen");
  if (!state_->options.wait) return;
  // A later opening, or a cover already down, makes the watchdog a no-op.
  state_->options.wait(
      [state = state_, generation] { state->lower(generation, CoverReason::time_limit); });
}

bool LoadingCover::lower(std::optional<std::uint64_t> generation, CoverReason reason) {
  return state_->lower(generation, reason);
}

void LoadingCover::portal_ready() {
  state_->record.change([&](State::Record& r) {
    const bool first = r.opened_at && !r.said;
    r.said = true;
    if (first) {
      loading_cover_logger()->info(
          "the website drew its first screen {} ms after the window opened",
          state_->ms_since(r.opened_at));
    }
  });
  state_->lower(std::nullopt, CoverReason::first_screen);
}

void LoadingCover::reset() {
  state_->record.change([](State::Record& r) {
    r.generation += 1;
    r.up = false;
    r.opened_at.reset();
  });
}

}  // namespace tessavon::shell
