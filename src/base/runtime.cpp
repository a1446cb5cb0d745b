#include "base/runtime.hpp"

namespace tessavon {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  blocking_.stop();
  blocking_.join();
}

void Runtime::shut_down() {
  stop();
  if (shut_down_) return;
  shut_down_ = true;
  io_.shutdown();
}

}  // namespace tessavon
