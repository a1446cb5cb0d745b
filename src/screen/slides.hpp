#pragma once
// The slide watcher: while a Zoom or Google Meet call is recorded, it looks
// at the meeting's window every two seconds and offers the service a picture
// of it whenever a new slide has settled there, or when someone in the call
// says something that points at the screen (the recorder's heard flag). Each
// offer is a screen moment of the recorded meeting (kind "slide" or
// "heard"); the service answers whether it kept it and may say to slow down
// or to stop. It first asks whether slides are switched on for the account.
//
// The rules live in `SlideDecider` (no clock, no desktop, no network); the
// task runs them over the looks, the service and an injected clock and wait.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/clock.hpp"
#include "recorder_api/call_app.hpp"
#include "recorder_api/slide_watching.hpp"
#include "screen/call_look.hpp"
#include "service/api.hpp"
#include "service/token_store.hpp"

namespace tessavon::screen {

enum class OfferKind { Slide, Heard };

// "slide" or "heard", as the form's field "kind" says it.
std::string_view offer_kind_key(OfferKind kind);

// The service's answer to an offer.
struct Offered {
  bool kept = false;
  std::optional<std::string> reason;  // "full", "busy", "cannot_read" or another word
};

// The answer's body read by key; anything but such an object is not kept,
// with no reason.
Offered read_offered(std::string_view body);

// Whether the account's answer (`/v1/auth/me`) switches slides on: an object
// whose "auto_slides" is the boolean true.
bool auto_slides_on(std::string_view body);

// Whether a failed offer ends the watching: signed out, or a refusal with
// a 4xx status other than 408 and 429.
bool offer_refusal_ends(const ApiError& error);

// The watcher's memory between rounds and its rules.
class SlideDecider {
 public:
  // A look's grid taken at `now` (Unix ms), `heard` whether the heard flag
  // was up: whether to offer it, and as what. A flat grid is dropped whole.
  std::optional<OfferKind> decide(const Grid& grid, std::int64_t now, bool heard);
  // The offer of `grid` taken at `now` is being sent.
  void offer_made(const Grid& grid, std::int64_t now);
  // The service's answer to an offer of `kind`, read at `answered_at`: the
  // reason to stop watching, or none to go on.
  std::optional<std::string> answer(OfferKind kind, const Offered& offered,
                                    std::int64_t answered_at);

  std::int64_t busy_until() const { return busy_until_; }

 private:
  // Whether a settled slide stands on the grid now (the change test).
  bool settled(const Grid& grid, std::int64_t now);

  // The rounds' grids and change masks live in buffers kept from round to
  // round, so that a round allocates nothing.
  static constexpr std::size_t kMasksKept = 5;
  Grid previous_;
  bool has_previous_ = false;
  // The last `kMasksKept` masks (1: the cell changed that round), oldest at
  // `next_mask_` once all are kept, and per cell how many of them say so.
  std::array<std::vector<std::uint8_t>, kMasksKept> masks_;
  std::size_t masks_kept_ = 0;
  std::size_t next_mask_ = 0;
  std::vector<std::uint8_t> times_changed_;
  std::vector<std::uint8_t> moving_;
  std::uint32_t stable_rounds_ = 0;
  std::optional<Grid> last_offered_;
  bool offered_ = false;
  std::int64_t last_offer_at_ = 0;
  bool heard_armed_once_ = false;
  std::int64_t last_heard_at_ = 0;
  std::int64_t busy_until_ = 0;
  std::uint32_t unreadable_ = 0;
};

// What the recording hands its watcher.
struct SlideWatchInputs {
  std::shared_ptr<const Api> api;  // the service's address and the token at the start
  std::string session_id;
  CallApp app = CallApp::Zoom;
  std::optional<std::string> meet_code;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> heard;
  // None: the session is no longer recorded; else whether it is paused.
  std::function<std::optional<bool>()> recording_state;
};

// What the watcher reads of the desktop and how it waits; tests give their own.
struct SlideWatchDesktop {
  // One look at the call; blocks (it runs on the blocking pool).
  std::function<std::optional<CallLook>(CallApp, const std::optional<std::string>&)> look;
  // The sign-in's token now: the watching ends once it is not the one it
  // started with (a sign-out, another account).
  std::function<std::optional<std::string>()> current_token;
  boost::asio::thread_pool* blocking = nullptr;
  const Clock* clock = &real_clock();
  // How a pause is taken; empty: a timer.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
};

// The watcher: asks about the account, then watches until the recording
// ends, the service says to stop, or the sign-in changes. A cancelled task
// ends at its current wait. (Its two records travel behind shared pointers:
// GCC 12 copies a coroutine's aggregate parameter by its bytes, which a
// string inside does not survive.)
boost::asio::awaitable<void> offer_slides_task(std::shared_ptr<const SlideWatchInputs> inputs,
                                               std::shared_ptr<const SlideWatchDesktop> desktop);

// The program's watchers: on the run time, looking at the X server, asking
// the service with `options`, checking `token`. `token` and `blocking`
// outlive them.
std::unique_ptr<SlideWatching> desktop_slide_watching(boost::asio::any_io_executor executor,
                                                      boost::asio::thread_pool& blocking,
                                                      const TokenStore& token,
                                                      ApiOptions options = {});

}  // namespace tessavon::screen
