#pragma once
// Putting a wake-up (a bell's ring, a note that the last sender has gone)
// into an Asio channel without losing it. Every such send goes through here.
//
// Written against a trap of Asio 1.81: a buffered channel refuses `try_send`
// from the moment a waiting receive is cancelled (a race it lost) until its
// receiver waits again, even with room to spare. A wake-up refused then, with
// none already held for the receiver, goes in as a send that completes when
// the receiver next takes it. One already held (buffered, or a send that
// waits) wakes the receiver as well, so no second one is added.
// While the channel's run time shuts down nothing is sent: nobody waits any
// more, and the channel's waiting operations are already abandoned.

#include <utility>

#include <boost/asio/detached.hpp>

#include "base/runtime.hpp"

namespace tessavon {

template <class Channel, class... Args>
void send_wake_up(Channel& channel, Args... args) {
  if (shutting_down(channel.get_executor())) return;
  // A refused `try_send` leaves what it was given as it was.
  if (channel.try_send(std::move(args)...)) return;
  // Closed, or a wake-up is there already.
  if (!channel.is_open() || channel.ready()) return;
  channel.async_send(std::move(args)..., asio::detached);
}

}  // namespace tessavon
