#pragma once
// The loading cover of window "main": for each opening of the window, whether
// the website loads behind a cover of the program's own, and when and why it
// comes down (the website's word that it drew its first screen, a time limit,
// or that no cover is drawn). Nothing is drawn on this desktop: the window
// build lowers the cover as soon as the portal's web view exists, saying so,
// and only the log lines and the first screen's timing remain.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.hpp"

namespace tessavon::shell {

// Why the cover came down.
enum class CoverReason { first_screen, time_limit, not_drawn };

class LoadingCover {
 public:
  // The watchdog's wait: calls `fire` once a cover has been up as long as
  // it may be.
  using Wait = std::function<void(std::function<void()> fire)>;
  // The real wait: a timer of `executor`, 20 s unless told otherwise.
  static Wait timer_wait(boost::asio::any_io_executor executor,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

  struct Options {
    Wait wait;
    const Clock* clock = &real_clock();
  };
  explicit LoadingCover(Options options);
  LoadingCover(const LoadingCover&) = delete;
  LoadingCover& operator=(const LoadingCover&) = delete;

  // A new opening of window "main" (`visible`: the window is shown when
  // made). The cover goes up unless the window is hidden or
  // TESSAVON_NO_LOADING_PAGE is in the environment (whatever its value);
  // a cover that goes up gets a watchdog.
  void open(bool visible);

  // Brings the cover down; true when this call did. False for a cover that
  // is already down, or when `generation` is given and is not the current
  // opening's.
  bool lower(std::optional<std::uint64_t> generation, CoverReason reason);

  // The command `portal_ready`: the website drew its first screen. Its time
  // is logged once per opening; then the cover comes down.
  void portal_ready();

  // The service address changed: the current opening is over, and nothing
  // is timed until the next.
  void reset();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessavon::shell
