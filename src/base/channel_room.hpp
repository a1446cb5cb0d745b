#pragma once
// Putting an item into a buffered Asio channel without waiting, refused only
// when the channel is full or closed. Every such send on a channel whose
// receiver's waits can be cancelled goes through here.
//
// Written against a trap of Asio 1.81: a buffered channel refuses `try_send`
// from the moment a waiting receive is cancelled (a race it lost) until its
// receiver waits again, even with room to spare. The channel does not say
// how much it holds, so its senders and its receiver count it in a
// `ChannelRoom`: an item refused while the count shows room goes in as a
// send that completes when the receiver takes it, in order with the rest.

#include <atomic>
#include <cstddef>
#include <utility>

#include <boost/asio/detached.hpp>

namespace tessavon {

// The items put into one channel and not yet taken out, buffered or in
// sends that wait.
class ChannelRoom {
 public:
  explicit ChannelRoom(std::size_t capacity) : capacity_(capacity) {}
  ChannelRoom(const ChannelRoom&) = delete;
  ChannelRoom& operator=(const ChannelRoom&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t queued() const { return queued_.load(); }

  // An item goes in (a send that waits for room counts it before it waits).
  void added() { ++queued_; }
  // An item came out: the receiver took it, or its send failed.
  void taken() { --queued_; }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> queued_{0};
};

// Queues `args` at once; false when the channel is full or closed, and then
// what it was given is left as it was.
template <class Channel, class... Args>
bool send_while_room(Channel& channel, ChannelRoom& room, Args&&... args) {
  room.added();
  // A refused `try_send` leaves what it was given as it was.
  if (channel.try_send(std::forward<Args>(args)...)) return true;
  if (channel.is_open() && room.queued() <= room.capacity()) {
    channel.async_send(std::forward<Args>(args)..., boost::asio::detached);
    return true;
  }
  room.taken();
  return false;
}

}  // namespace tessavon
