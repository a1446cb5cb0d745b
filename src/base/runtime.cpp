#include "base/runtime.hpp"

#include <pthread.h>

#include <atomic>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "base/one_thread.hpp"

namespace tessavon {
namespace {

// A flag kept on a context as one of its services.
template <class Tag>
struct ContextMark : asio::execution_context::service {
  using key_type = ContextMark;
  static inline asio::execution_context::id id;
  explicit ContextMark(asio::execution_context& context) : service(context) {}
  void shutdown() override {}
  std::atomic<bool> on{false};
};

// Set on a context as its shutdown begins.
using ShutdownMark = ContextMark<struct ShutdownTag>;
// Set on a context that one thread runs, for as long as it lives.
using OneThreadMark = ContextMark<struct OneThreadTag>;

// Whether the context that runs `executor` has `Mark` set.
template <class Mark>
bool marked(const asio::any_io_executor& executor) {
  if (!executor) return false;
  auto& context = asio::query(executor, asio::execution::context);
  return asio::has_service<Mark>(context) && asio::use_service<Mark>(context).on.load();
}

}  // namespace

bool shutting_down(const asio::any_io_executor& executor) {
  return marked<ShutdownMark>(executor);
}

bool runs_on_one_thread(const asio::any_io_executor& executor) {
  return marked<OneThreadMark>(executor);
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : audio_work_(asio::make_work_guard(audio_io_)),
      work_(asio::make_work_guard(io_)),
      blocking_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
  asio::use_service<OneThreadMark>(audio_io_).on = true;
  audio_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "tessavon-pump");
    audio_io_.run();
  });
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
  audio_work_.reset();
  audio_io_.stop();
  audio_thread_.join();
}

void Runtime::shut_down() {
  stop();
  if (shut_down_) return;
  shut_down_ = true;
  asio::use_service<ShutdownMark>(io_).on = true;
  asio::use_service<ShutdownMark>(audio_io_).on = true;
  io_.shutdown();
  audio_io_.shutdown();
}

}  // namespace tessavon
