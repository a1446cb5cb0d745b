#pragma once
// Racing two waits: `race(a, b)` runs the coroutines `a()` and `b()` side by
// side on a strand of their own, and once one has ended it cancels the other
// and waits until that one has ended too. Every wait in the program that
// must end at the first of two events goes through here.
//
// Written against two traps of Asio 1.81:
// - A coroutine spawned with `co_spawn` whose cancellation is emitted before
//   it has first run throws out of the run time, which ends the program (the
//   hop back to its executor at its end runs outside its guard). So a side
//   is only ever cancelled once it has begun and is suspended in a wait; a
//   side that the race no longer needs before it began is never started.
// - A result that a loser completed with before its cancellation took effect
//   is not thrown away (as Asio's `||` would): each side's value is kept, so
//   the caller can look at both.
// A plain operation is raced as a coroutine, e.g.
//   `[&] { return timer.async_wait(asio::use_awaitable); }`.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tessavon {

namespace asio = boost::asio;

// The value a side of a race ends with (a side of no value gives monostate).
template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// What the two sides of a race ended with: the side that ended first has its
// value, and the other one has one too when it finished before its
// cancellation took effect. Look at both: nothing either side took is lost.
template <class A, class B>
struct Raced {
  std::optional<RaceValue<A>> first;
  std::optional<RaceValue<B>> second;
  int winner = 0;  // the side that ended first: 0 for `first`, 1 for `second`
};

namespace detail {

// The caller's completion handler, whatever its type.
struct RaceDone {
  virtual ~RaceDone() = default;
  virtual void complete() = 0;
};

template <class Handler>
struct RaceDoneWith final : RaceDone {
  explicit RaceDoneWith(Handler h) : handler(std::move(h)) {}
  void complete() override { std::move(handler)(); }
  Handler handler;
};

template <class A, class B>
struct RaceState {
  explicit RaceState(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}

  // Asks side `i` to stop: one that is running is cancelled, one that has
  // not begun yet never starts. On the strand.
  void stop(int i, asio::cancellation_type type) {
    if (ended[i] || stopped[i]) return;
    stopped[i] = true;
    if (begun[i]) signals[i].emit(type);
  }

  // Side `i` has ended; the race ends once both have. On the strand.
  void side_ended(int i) {
    if (!ended[1 - i]) out.winner = i;
    ended[i] = true;
    stop(1 - i, asio::cancellation_type::all);
    if (ended[1 - i] && done) {
      asio::post(resume, [handler = std::move(done)] { handler->complete(); });
    }
  }

  asio::strand<asio::any_io_executor> strand;
  Raced<A, B> out;
  std::exception_ptr errors[2];
  bool begun[2] = {false, false};
  bool ended[2] = {false, false};
  bool stopped[2] = {false, false};  // asked to stop by the race
  bool caller_cancelled = false;
  asio::cancellation_signal signals[2];
  asio::any_io_executor resume;  // where the caller goes on
  std::unique_ptr<RaceDone> done;
};

template <int I, class State>
auto& race_slot(State& state) {
  if constexpr (I == 0) {
    return state.out.first;
  } else {
    return state.out.second;
  }
}

// One side: runs `start()` unless the race was decided before it began.
template <int I, class State, class Start>
asio::awaitable<void> run_race_side(std::shared_ptr<State> state, Start start) {
  if (state->stopped[I]) co_return;  // not needed any more: never started
  state->begun[I] = true;
  try {
    using T = typename std::invoke_result_t<Start&>::value_type;
    // Named first: GCC 12 may destroy the temporaries of a co_await
    // expression twice.
    auto operation = start();
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      race_slot<I>(*state).emplace();
    } else {
      T value = co_await std::move(operation);
      race_slot<I>(*state).emplace(std::move(value));
    }
  } catch (...) {
    state->errors[I] = std::current_exception();
  }
}

template <int I, class State, class Start>
void spawn_race_side(const std::shared_ptr<State>& state, Start start) {
  auto side = run_race_side<I>(state, std::move(start));
  asio::co_spawn(
      state->strand, std::move(side),
      asio::bind_cancellation_slot(state->signals[I].slot(),
                                   [state](std::exception_ptr) { state->side_ended(I); }));
}

}  // namespace detail

// Runs `a()` and `b()` (each returning an `asio::awaitable`) until the first
// of them ends, then cancels the other and waits for it. Throws the error of
// a side that ended by itself; a side the race cancelled counts as having no
// value. A cancellation of the caller cancels both sides, waits for them and
// then throws operation_aborted. The sides run on a strand of their own made
// from the caller's executor (so they run one at a time, and beside nothing
// else of the caller's strand).
template <class StartA, class StartB>
auto race(StartA a, StartB b)
    -> asio::awaitable<Raced<typename std::invoke_result_t<StartA&>::value_type,
                             typename std::invoke_result_t<StartB&>::value_type>> {
  using A = typename std::invoke_result_t<StartA&>::value_type;
  using B = typename std::invoke_result_t<StartB&>::value_type;
  using State = detail::RaceState<A, B>;
  auto state = std::make_shared<State>(co_await asio::this_coro::executor);
  // A named initiation: GCC 12 may destroy a capturing temporary twice when
  // it is written inside the co_await expression.
  auto initiation = [state, a = std::move(a), b = std::move(b)](auto handler) mutable {
    state->resume = asio::get_associated_executor(handler, state->strand);
    auto slot = asio::get_associated_cancellation_slot(handler);
    state->done = std::make_unique<detail::RaceDoneWith<decltype(handler)>>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([state](asio::cancellation_type type) {
        asio::dispatch(state->strand, [state, type] {
          state->caller_cancelled = true;
          state->stop(0, type);
          state->stop(1, type);
        });
      });
    }
    asio::dispatch(state->strand, [state, a = std::move(a), b = std::move(b)]() mutable {
      detail::spawn_race_side<0>(state, std::move(a));
      detail::spawn_race_side<1>(state, std::move(b));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                       asio::use_awaitable);
  if (state->caller_cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  for (int i = 0; i < 2; ++i) {
    if (state->errors[i] && !state->stopped[i]) std::rethrow_exception(state->errors[i]);
  }
  co_return std::move(state->out);
}

}  // namespace tessavon
