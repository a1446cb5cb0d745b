#pragma once
// One WebSocket connection to the service, signed in by its first message.
// Both service sockets (the audio upload and the live transcript) open their
// connections here and read what the service sends as `SocketItem`s.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.hpp"

namespace tessavon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The parts of a ws:// or wss:// address that a connection needs.
struct SocketAddress {
  bool tls = false;          // scheme "wss"
  std::string host_header;   // the authority without its user part
  std::string resolve_host;  // the host, brackets of an IPv6 literal removed
  std::uint16_t port = 0;    // the address's port, else 443 for wss and 80 for ws
  std::string target;        // path and query
};

// Reads a socket address. Plain ws:// is accepted only to this computer
// (localhost, 127.0.0.0/8, [::1]): the first message carries the token.
Result<SocketAddress> parse_socket_address(std::string_view url);

// The first message of every connection: {"token":"...","type":"auth"}.
std::string auth_message(std::string_view token);

// What a read of a connection gives: a message, the service's close, a read
// error or the end of the stream. Pings and pongs are answered underneath.
struct SocketText {
  std::string text;
};
struct SocketBinary {
  std::size_t size = 0;
};
struct SocketClose {
  std::optional<std::uint16_t> code;  // none: a close frame without a code
  std::string reason;
};
struct SocketReadError {
  std::string text;
};
struct SocketEnd {};
using SocketItem = std::variant<SocketText, SocketBinary, SocketClose, SocketReadError, SocketEnd>;

// The waits between reconnection attempts, chosen by the attempt's index;
// indexes past the end take the last wait.
struct ReconnectWaits {
  std::vector<std::chrono::milliseconds> table{
      std::chrono::milliseconds(500), std::chrono::milliseconds(1'000),
      std::chrono::milliseconds(2'000), std::chrono::milliseconds(4'000),
      std::chrono::milliseconds(8'000)};
  std::chrono::milliseconds at(std::uint32_t attempt) const;
};

// A connection that ends sooner than this after it opened, with a clean
// close or not, counts as a failed attempt: only one that stood this long
// starts the waits again. A service that ends every connection at once would
// otherwise be connected to again every half second for as long as it does.
inline constexpr auto kSteadyConnection = std::chrono::seconds(10);

// Limits of one connection. The handshakes and each send are bounded so that
// a peer that stops answering or reading never holds a socket task.
struct SocketLimits {
  std::chrono::milliseconds tcp_attempt{5'000};  // each address tried
  std::chrono::milliseconds handshake{10'000};   // TLS, WebSocket handshake and first message
  std::chrono::milliseconds send{10'000};        // each message sent later
  std::size_t read_message_max = 1 << 20;
};

// How names are resolved: host and port to addresses, IPv4 ahead of IPv6.
using Resolver = std::function<asio::awaitable<Result<std::vector<tcp::endpoint>>>(
    std::string host, std::uint16_t port)>;

// What a connection borrows: a TLS context and the program's resolver.
struct SocketPeer {
  // The context of wss:// connections; when null, the program's own
  // (net::tls_context()), taken when the first connection needs it.
  asio::ssl::context* tls = nullptr;
  Resolver resolve;
  SocketLimits limits;
};

// A resolver that asks the system on `pool` through the HTTP client's
// lookup: IPv4 addresses ahead of IPv6 ones, each family in the system's order.
Resolver system_resolver(asio::thread_pool& pool);

// An open, signed-in connection. All its operations run on the executor of
// the task that opened it (a strand): one task may read while another sends.
class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // The next item the service sent. After a close, an error or the end, the
  // connection is done.
  asio::awaitable<SocketItem> read();

  // Sends one message and flushes it within the send limit; running out of
  // it drops the connection and fails. A message written whole counts as
  // sent, also when the connection ended as its write finished.
  asio::awaitable<Status> send_binary(std::span<const std::uint8_t> bytes);
  asio::awaitable<Status> send_text(std::string_view text);

  // Sends a close frame without a code, unless the stream is closing
  // already; it ends when the service answers it (the answer reaches the
  // pending read) or when the send limit passes. Failures are ignored.
  asio::awaitable<void> close();

  // Drops the connection without a closing handshake; pending operations end.
  void drop();

  // The bytes written to the connection that the system still holds: not
  // yet sent, or sent and not yet acknowledged by the service's side (its
  // system's receipt, not its reading). None when that cannot be told, as
  // once the connection is closed.
  std::optional<std::size_t> outstanding_bytes() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether an item is the last one of its connection: a close, a read error or
// the end of the stream.
bool is_last_item(const SocketItem& item);

// The one reader of a connection (a cancelled read would leave the stream
// unusable, so its reads are never cancelled): hands every item to `deliver`
// in order until the last one, or until `deliver` returns false. Dropping the
// connection ends it. Run it on the connection's executor.
asio::awaitable<void> read_until_end(std::shared_ptr<WebSocket> socket,
                                     std::function<bool(SocketItem)> deliver);

// Opens a connection to `url` and sends the first message with `token`. Each
// address gets its own TCP limit; a time-out reads "{address} did not answer".
// The connection runs on the calling task's executor.
asio::awaitable<Result<WebSocket>> connect_socket(std::string url, std::string token,
                                                  const SocketPeer& peer);

}  // namespace tessavon
