#pragma once
// A wake-up signal of the run time: `signal` wakes every task waiting at that
// moment; a signal sent while nobody waits is lost. Safe from any thread.

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace tessavon {

namespace asio = boost::asio;

class WakeSignal {
 public:
  explicit WakeSignal(asio::any_io_executor executor);
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Waits until the next signal or until `timeout` has passed; true when
  // woken by a signal. A cancellation of the waiting task ends the wait at
  // once with operation_aborted. The signal must outlive the wait.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

  // Wakes every current waiter. Returns at once.
  void signal();

 private:
  // Every waiter's timer lives in the strand, and is only touched there:
  // Asio timers are not safe to use from two threads at once.
  asio::strand<asio::any_io_executor> strand_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;  // touched only in strand_
};

}  // namespace tessavon
