#include "screen/slides.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <variant>

#include "base/log.hpp"
#include "base/pause.hpp"
#include "base/runtime.hpp"
#include "base/strict_json.hpp"
#include "base/task.hpp"
#include "screen/moment_picture.hpp"
#include "service/reports.hpp"

namespace tessavon::screen {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::shared_ptr<spdlog::logger> slides_logger() {
  return log::get("slides");
}

// The waits before the four tries of the account question.
constexpr std::array<std::chrono::milliseconds, 4> kAccountWaits = {0s, 30s, 60s, 120s};
constexpr std::chrono::milliseconds kRound = 2s;

// A grid cell has changed when its grey differs by more than this.
constexpr int kChange = 24;
// A cell changed in more than this many of the kept masks is moving.
constexpr std::size_t kMovingIn = 2;
constexpr double kVideoShare = 0.4;
constexpr double kUnsettledShare = 0.01;
constexpr std::uint32_t kSettledRounds = 2;
constexpr double kNewSlideShare = 0.06;
constexpr std::int64_t kOfferSpacingMs = 7'999;  // no slide offer within this of the last
constexpr std::int64_t kHeardSpacingMs = 20'000;
constexpr std::int64_t kBusyMs = 30'000;
constexpr int kFlatSpan = 5;
constexpr std::uint32_t kUnreadableInARow = 3;

bool changed(std::uint8_t a, std::uint8_t b) {
  return std::abs(static_cast<int>(a) - static_cast<int>(b)) > kChange;
}

const std::string* text_at(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::string_view offer_kind_key(OfferKind kind) {
  return kind == OfferKind::Slide ? "slide" : "heard";
}

Offered read_offered(std::string_view body) {
  Offered offered;
  const auto value = parse_strict(body);
  if (!value || !value->is_object()) return offered;
  if (auto it = value->find("kept"); it != value->end() && it->is_boolean()) {
    offered.kept = it->get<bool>();
  }
  if (const std::string* reason = text_at(*value, "reason")) offered.reason = *reason;
  return offered;
}

bool auto_slides_on(std::string_view body) {
  const auto value = parse_strict(body);
  if (!value || !value->is_object()) return false;
  auto it = value->find("auto_slides");
  return it != value->end() && it->is_boolean() && it->get<bool>();
}

bool offer_refusal_ends(const ApiError& error) {
  if (std::holds_alternative<SignedOut>(error)) return true;
  if (const auto* refused = std::get_if<Refused>(&error)) return is_refusal(refused->status);
  return false;
}

std::optional<OfferKind> SlideDecider::decide(const Grid& grid, std::int64_t now, bool heard) {
  bool armed = false;
  if (heard && (!heard_armed_once_ || now - last_heard_at_ >= kHeardSpacingMs)) {
    armed = true;
    heard_armed_once_ = true;
    last_heard_at_ = now;
  }
  // A black or uniform window: nothing to offer, not even for a cue.
  if (grid.empty()) return std::nullopt;
  const auto [darkest, brightest] = std::minmax_element(grid.begin(), grid.end());
  if (*brightest - *darkest < kFlatSpan) return std::nullopt;

  const bool slide = settled(grid, now);
  if (armed) return OfferKind::Heard;
  if (slide && now >= busy_until_) return OfferKind::Slide;
  return std::nullopt;
}

bool SlideDecider::settled(const Grid& grid, std::int64_t now) {
  const std::size_t n = grid.size();
  const bool comparable = has_previous_ && previous_.size() == n;
  if (!comparable) {
    // A first grid, or one of another size: the masks start again.
    if (has_previous_) {
      masks_kept_ = 0;
      next_mask_ = 0;
      times_changed_.clear();
    }
    previous_.assign(grid.begin(), grid.end());
    has_previous_ = true;
    stable_rounds_ = 0;
    return false;
  }
  if (times_changed_.size() != n) {
    times_changed_.assign(n, 0);
    masks_kept_ = 0;
    next_mask_ = 0;
  }
  // The new mask takes the oldest one's place once all are kept.
  std::vector<std::uint8_t>& mask = masks_[next_mask_];
  if (masks_kept_ == kMasksKept) {
    for (std::size_t i = 0; i < n; ++i) times_changed_[i] -= mask[i];
  } else {
    ++masks_kept_;
  }
  next_mask_ = (next_mask_ + 1) % kMasksKept;
  mask.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    mask[i] = changed(previous_[i], grid[i]) ? 1 : 0;
    times_changed_[i] += mask[i];
  }
  previous_.assign(grid.begin(), grid.end());

  moving_.resize(n);
  std::size_t moving_cells = 0;
  std::size_t fresh_cells = 0;  // changed just now and not moving
  for (std::size_t i = 0; i < n; ++i) {
    moving_[i] = times_changed_[i] > kMovingIn ? 1 : 0;
    moving_cells += moving_[i];
    if (mask[i] != 0 && moving_[i] == 0) ++fresh_cells;
  }
  const double m = static_cast<double>(moving_cells) / kGridCells;
  const double f = static_cast<double>(fresh_cells) / kGridCells;
  if (m >= kVideoShare || f > kUnsettledShare) {
    stable_rounds_ = 0;
    return false;
  }
  if (++stable_rounds_ < kSettledRounds) return false;

  if (last_offered_) {
    std::size_t differing = 0;
    for (std::size_t i = 0, k = std::min(n, last_offered_->size()); i < k; ++i) {
      if (changed((*last_offered_)[i], grid[i]) && moving_[i] == 0) ++differing;
    }
    if (static_cast<double>(differing) / kGridCells < kNewSlideShare) return false;
  }
  return !(offered_ && now - last_offer_at_ <= kOfferSpacingMs);
}

void SlideDecider::offer_made(const Grid& grid, std::int64_t now) {
  last_offered_ = grid;
  offered_ = true;
  last_offer_at_ = now;
  stable_rounds_ = 0;
}

std::optional<std::string> SlideDecider::answer(OfferKind kind, const Offered& offered,
                                                std::int64_t answered_at) {
  if (kind == OfferKind::Slide) {
    unreadable_ = offered.reason == "cannot_read" ? unreadable_ + 1 : 0;
  }
  if (unreadable_ >= kUnreadableInARow) return offered.reason.value_or("unread");
  if (offered.kept) return std::nullopt;
  if (offered.reason == "full") return std::string("full");
  if (offered.reason == "busy") busy_until_ = answered_at + kBusyMs;
  return std::nullopt;
}

namespace {

bool stopped(const SlideWatchInputs& in) {
  return in.stop && in.stop->load();
}

asio::awaitable<void> take_pause(const SlideWatchDesktop& desktop, std::chrono::milliseconds d) {
  if (desktop.wait) {
    auto waiting = desktop.wait(d);
    co_await std::move(waiting);
  } else {
    co_await pause_for(d);
  }
}

// Whether the account has slides switched on; only an unreachable service
// is asked again, after the next wait.
asio::awaitable<bool> slides_switched_on(const SlideWatchInputs& in,
                                         const SlideWatchDesktop& desktop) {
  for (const auto wait : kAccountWaits) {
    if (wait.count() > 0) co_await take_pause(desktop, wait);
    if (stopped(in)) co_return false;
    ApiRequest request;
    request.path = "/v1/auth/me";
    auto answer = co_await send_request(*in.api, std::move(request));
    if (api_ok(answer)) co_return auto_slides_on(std::get<0>(answer));
    if (!std::holds_alternative<Unreachable>(std::get<1>(answer))) co_return false;
  }
  co_return false;
}

// The offer's upload: its time and kind, then the PNG.
asio::awaitable<ApiResult<std::string>> offer_slide(const Api& api, const std::string& session_id,
                                                    const std::string& png,
                                                    std::int64_t captured_at_ms, OfferKind kind,
                                                    std::uint64_t seed) {
  const std::string boundary = moment_boundary({png}, seed);
  const std::string at = std::to_string(captured_at_ms);
  std::string body =
      moment_form_body(boundary, {{"captured_at_ms", at}, {"kind", offer_kind_key(kind)}}, png);
  auto request = moment_request(session_id, boundary, std::move(body));
  if (!request) {
    Refused refused;
    refused.status = 400;
    refused.message = "the meeting id cannot go into an address";
    co_return ApiError(refused);
  }
  co_return co_await send_request(api, std::move(*request));
}

// The watching ends once the sign-in is not the one it started with.
bool same_sign_in(const SlideWatchInputs& in, const SlideWatchDesktop& desktop) {
  if (!desktop.current_token) return true;
  const auto now = desktop.current_token();
  return now && *now == in.api->token();
}

// The rounds, until one ends the watching.
asio::awaitable<void> watch_rounds(const SlideWatchInputs& in, const SlideWatchDesktop& desktop) {
  SlideDecider decider;
  const std::optional<std::string> code = in.meet_code;
  const CallApp app = in.app;
  for (;;) {
    if (stopped(in)) co_return;
    co_await take_pause(desktop, kRound);
    if (stopped(in)) co_return;
    if (!same_sign_in(in, desktop)) {
      slides_logger()->info(
          "slides: the sign-in changed, so nothing more is offered in this meeting");
      co_return;
    }
    std::optional<bool> state;  // none: the session is no longer recorded
    if (in.recording_state) state = in.recording_state();
    if (!state) co_return;
    if (*state) {  // paused
      if (in.heard) in.heard->store(false);
      continue;
    }

    auto look_job = [look = desktop.look, app, code]() -> std::shared_ptr<const CallLook> {
      auto seen = look(app, code);
      return seen ? std::make_shared<const CallLook>(std::move(*seen)) : nullptr;
    };
    auto looked = co_await run_blocking(*desktop.blocking, std::move(look_job));
    if (!looked.ok() || !looked.value()) {
      if (in.heard) in.heard->store(false);
      continue;
    }
    const std::shared_ptr<const CallLook> look = looked.value();
    const std::int64_t now = desktop.clock->wall_ms();
    const bool heard = in.heard && in.heard->exchange(false);
    const auto kind = decider.decide(look->grid, now, heard);
    if (!kind) continue;

    auto png_job = [look] { return cut_moment_png(look->picture, Sel{0, 0, 1, 1}); };
    auto png = co_await run_blocking(*desktop.blocking, std::move(png_job));
    if (!png.ok()) continue;
    if (stopped(in)) co_return;
    if (!same_sign_in(in, desktop)) {
      slides_logger()->info(
          "slides: the sign-in changed, so nothing more is offered in this meeting");
      co_return;
    }
    decider.offer_made(look->grid, now);
    const auto wall = desktop.clock->wall().time_since_epoch();
    const auto nanos = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(wall % std::chrono::seconds(1))
            .count());
    const std::uint64_t seed = nanos ^ static_cast<std::uint64_t>(now);
    auto sent = co_await offer_slide(*in.api, in.session_id, png.value().bytes, now, *kind, seed);
    if (api_ok(sent)) {
      const Offered offered = read_offered(std::get<0>(sent));
      if (auto stop = decider.answer(*kind, offered, desktop.clock->wall_ms())) {
        slides_logger()->info("slides: the server said to stop ({})", *stop);
        co_return;
      }
      continue;
    }
    const ApiError& error = std::get<1>(sent);
    if (offer_refusal_ends(error)) {
      slides_logger()->info("slides: refused, not offered again in this meeting: {}",
                            api_error_text(error));
      co_return;
    }
    slides_logger()->info("slides: not offered ({}); the watching goes on", api_error_text(error));
  }
}

}  // namespace

asio::awaitable<void> offer_slides_task(std::shared_ptr<const SlideWatchInputs> inputs,
                                        std::shared_ptr<const SlideWatchDesktop> watched) {
  const SlideWatchInputs& in = *inputs;
  const SlideWatchDesktop& desktop = *watched;
  // The id goes into the upload's address.
  if (!is_plain_id(in.session_id)) {
    slides_logger()->info("slides: the meeting id is not one an address can carry; not watched");
    co_return;
  }
  if (!co_await slides_switched_on(in, desktop)) {
    slides_logger()->info(
        "slides: not watched in this meeting (switched off, or the server did not say)");
    co_return;
  }
  slides_logger()->info("slides: watching the {} window", call_app_key(in.app));
  co_await watch_rounds(in, desktop);
  slides_logger()->info("slides: no longer watching");
}

namespace {

class DesktopSlideWatching final : public SlideWatching {
 public:
  DesktopSlideWatching(asio::any_io_executor executor, asio::thread_pool& blocking,
                       const TokenStore& token, ApiOptions options)
      : executor_(std::move(executor)),
        blocking_(blocking),
        token_(token),
        options_(std::move(options)) {}

  std::unique_ptr<SlideWatch> start(SlideWatchAsk ask) override {
    if (ask.app != CallApp::Zoom && ask.app != CallApp::Meet) return nullptr;
    auto watch = std::make_shared<SlideWatchInputs>();
    SlideWatchInputs& in = *watch;
    in.api = std::make_shared<const Api>(make_api(blocking_, ask.origin, ask.token, options_));
    in.session_id = std::move(ask.session_id);
    in.app = ask.app;
    in.meet_code = std::move(ask.meet_code);
    in.stop = std::make_shared<std::atomic<bool>>(false);
    in.heard = std::move(ask.heard);
    in.recording_state = std::move(ask.recording_state);

    auto seen = std::make_shared<SlideWatchDesktop>();
    SlideWatchDesktop& desktop = *seen;
    auto look_desktop = std::make_shared<const LookDesktop>(desktop_for_look());
    desktop.look = [look_desktop](CallApp app, const std::optional<std::string>& code) {
      return look_at_call(app, code, *look_desktop);
    };
    const TokenStore* token = &token_;
    desktop.current_token = [token] { return token->current_token(); };
    desktop.blocking = &blocking_;

    auto stop = in.stop;
    std::shared_ptr<const SlideWatchInputs> inputs = watch;
    std::shared_ptr<const SlideWatchDesktop> looks = seen;
    TaskHandle task = spawn_task(executor_, "slide watcher",
                                 [inputs, looks] { return offer_slides_task(inputs, looks); });
    return std::make_unique<SlideWatch>([stop, task] {
      stop->store(true);
      task.abort();
    });
  }

 private:
  asio::any_io_executor executor_;
  asio::thread_pool& blocking_;
  const TokenStore& token_;
  ApiOptions options_;
};

}  // namespace

std::unique_ptr<SlideWatching> desktop_slide_watching(asio::any_io_executor executor,
                                                      asio::thread_pool& blocking,
                                                      const TokenStore& token, ApiOptions options) {
  return std::make_unique<DesktopSlideWatching>(std::move(executor), blocking, token,
                                                std::move(options));
}

}  // namespace tessavon::screen
