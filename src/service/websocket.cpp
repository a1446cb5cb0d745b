#include "service/websocket.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "audio/frame.hpp"
#include "base/race.hpp"
#include "base/web_origin.hpp"
#include "service/http_client.hpp"
#include "service/tls_peer.hpp"

namespace tessavon {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// A send's completion resumes the coroutine that is waiting for it, so it
// is queued on the thread that started the send (which is the one that
// runs the coroutine next) rather than waking an idle worker to take it: a
// send that completes at once then costs no hand-off between threads.
template <class Handler>
struct ContinuingHandler {
  Handler handler;

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(ContinuingHandler*) { return true; }
};

}  // namespace
}  // namespace tessavon

// The wrapped handler's executor, allocator and cancellation slot are the
// handler's own.
template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct boost::asio::associator<Associator, tessavon::ContinuingHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const tessavon::ContinuingHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const tessavon::ContinuingHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

namespace tessavon {
namespace {

template <class Ws>
auto continuing_write(Ws& ws, asio::const_buffer bytes) {
  auto initiation = [&ws, bytes](auto handler) {
    using H = decltype(handler);
    ws.async_write(bytes, ContinuingHandler<H>{std::move(handler)});
  };
  using Token = std::decay_t<decltype(as_result)>;
  return asio::async_initiate<const Token&, void(error_code, std::size_t)>(initiation, as_result);
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

Result<SocketAddress> parse_socket_address(std::string_view url) {
  auto parsed = parse_web_address(url);
  if (!parsed || parsed->has_fragment() || !parsed->has_authority() ||
      parsed->encoded_host().empty()) {
    return internal(fmt::format("the socket address is not valid: {}", url));
  }
  const auto& u = *parsed;
  SocketAddress out;
  const auto scheme = u.scheme();
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return internal(fmt::format("unsupported socket scheme: {}", scheme));
  }
  const std::string_view host = u.encoded_host();
  if (!out.tls && !net::is_loopback_host(host)) {
    return internal("a plain ws:// address is only allowed to this computer");
  }
  out.resolve_host = std::string(strip_brackets(host));
  if (u.has_port() && !u.port().empty()) {
    const auto port = u.port();
    if (port.size() > 5 || std::stoul(std::string(port)) > 65535 || u.port_number() == 0) {
      return internal(fmt::format("the socket address is not valid: {}", url));
    }
    out.port = u.port_number();
    out.host_header = fmt::format("{}:{}", host, port);
  } else {
    out.port = out.tls ? 443 : 80;
    out.host_header = std::string(host);
  }
  out.target = std::string(u.encoded_path());
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

std::string auth_message(std::string_view token) {
  nlohmann::ordered_json message;
  message["token"] = std::string(token);
  message["type"] = "auth";
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::chrono::milliseconds ReconnectWaits::at(std::uint32_t attempt) const {
  if (table.empty()) return std::chrono::milliseconds(0);
  return table[std::min<std::size_t>(attempt, table.size() - 1)];
}

namespace {

// A coroutine with its inputs as parameters: GCC 12 destroys a coroutine
// lambda's captures twice, so the resolver's lambda only forwards to this.
asio::awaitable<Result<std::vector<tcp::endpoint>>> look_up(asio::thread_pool& pool,
                                                            std::string host, std::uint16_t port) {
  auto answer = co_await net::resolve_ipv4_first(pool, host);
  if (const auto* text = std::get_if<std::string>(&answer)) {
    co_return internal(fmt::format("could not resolve {}: {}", host, *text));
  }
  auto endpoints = std::get<std::vector<tcp::endpoint>>(std::move(answer));
  for (auto& endpoint : endpoints) endpoint.port(port);
  co_return endpoints;
}

}  // namespace

Resolver system_resolver(asio::thread_pool& pool) {
  return [&pool](std::string host, std::uint16_t port) {
    return look_up(pool, std::move(host), port);
  };
}

// ---- the connection ---------------------------------------------------------

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

using WatchClock = std::chrono::steady_clock;

// The send limit of one connection, kept by one timer for all its sends
// rather than a deadline armed and cancelled around each of them (which cost
// several thread hand-offs for every audio frame). A send starts the timer
// when it is not running; when it fires, a send that has run past the limit
// drops the connection, a newer send has the timer wait for its own limit,
// and with no send running the timer stops until the next one. On the
// connection's executor only.
struct SendWatch {
  explicit SendWatch(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::chrono::milliseconds limit{10'000};
  std::optional<WatchClock::time_point> sending_since;
  bool running = false;
  bool timed_out = false;
  beast::tcp_stream* stream = nullptr;  // none once the connection is gone
};

void watch_send(const std::shared_ptr<SendWatch>& watch) {
  watch->running = true;
  watch->timer.expires_at(*watch->sending_since + watch->limit);
  watch->timer.async_wait([watch](error_code ec) {
    watch->running = false;
    if (ec || !watch->stream || !watch->sending_since) return;
    if (WatchClock::now() >= *watch->sending_since + watch->limit) {
      watch->timed_out = true;
      watch->stream->close();
      return;
    }
    watch_send(watch);
  });
}

}  // namespace

struct WebSocket::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (!watch) return;
    watch->stream = nullptr;
    watch->timer.cancel();
  }

  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  beast::flat_buffer buffer;
  std::shared_ptr<SendWatch> watch;

  beast::tcp_stream& lowest() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(*s); },
                      ws);
  }
};

namespace {

// A read has no deadline: the service may be quiet for long. The reader
// clears the stream's own deadline before every read (the handshakes set
// one), and a send's limit is kept apart by the send watch, so it never cuts
// a read short.
template <class Ws>
asio::awaitable<SocketItem> read_from(Ws& ws, beast::flat_buffer& buffer) {
  buffer.clear();
  beast::get_lowest_layer(ws).expires_never();
  auto [ec, n] = co_await ws.async_read(buffer, as_result);
  if (ec == websocket::error::closed) {
    const auto& reason = ws.reason();
    SocketClose close;
    if (reason.code != websocket::close_code::none) close.code = reason.code;
    close.reason = std::string(reason.reason.data(), reason.reason.size());
    co_return close;
  }
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) co_return SocketEnd{};
  if (ec) co_return SocketReadError{ec.message()};
  if (ws.got_text()) co_return SocketText{beast::buffers_to_string(buffer.data())};
  co_return SocketBinary{n};
}

// A send gets its own limit; running out of it closes the connection. The
// stream itself keeps no write deadline, so that the pongs and the close
// replies that a read sends are never cut short.
template <class Ws>
asio::awaitable<Status> send_on(Ws& ws, const std::shared_ptr<SendWatch>& watch, bool text,
                                asio::const_buffer bytes) {
  watch->sending_since = WatchClock::now();
  if (!watch->running) watch_send(watch);
  ws.text(text);
  auto [ec, n] = co_await continuing_write(ws, bytes);
  watch->sending_since.reset();
  // Every byte of the message went out. When the reader met the end of the
  // connection before this write's completion ran, the stream reports the
  // whole write as cancelled; it was written all the same, and a message
  // counted as failed would be sent a second time on the next connection.
  if (ec && n > 0 && n == bytes.size()) co_return Status{};
  if (ec && watch->timed_out) co_return internal("the service did not take the message in time");
  if (ec) co_return internal(ec.message());
  co_return Status{};
}

// Beast's own close: the frame (without a code) goes through the stream's
// write side, so it never interleaves with a pong or a close reply that the
// reader's pending read is writing. Beast then waits for the service's
// answer, which the pending read takes; a service that does not answer
// within `limit` has the close cut short, which drops the connection. A
// stream that is no longer open is closing already (the service closed
// first) or is done.
template <class Ws>
asio::awaitable<void> close_within(Ws& ws, std::chrono::milliseconds limit) {
  if (!ws.is_open()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto closing = [&ws] {
    return ws.async_close(websocket::close_code::none, asio::as_tuple(asio::use_awaitable));
  };
  auto waiting = [&timer] { return timer.async_wait(asio::as_tuple(asio::use_awaitable)); };
  co_await race(closing, waiting);
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

// The variant is visited by named lambdas: GCC 12 may destroy the
// temporaries of a co_await expression twice.
asio::awaitable<SocketItem> WebSocket::read() {
  auto& impl = *impl_;
  auto reading = [&impl](auto& ws) { return read_from(*ws, impl.buffer); };
  auto op = std::visit(reading, impl.ws);
  co_return co_await std::move(op);
}

asio::awaitable<Status> WebSocket::send_binary(std::span<const std::uint8_t> bytes) {
  auto& impl = *impl_;
  auto buffer = asio::buffer(bytes.data(), bytes.size());
  auto sending = [&impl, buffer](auto& ws) { return send_on(*ws, impl.watch, false, buffer); };
  auto op = std::visit(sending, impl.ws);
  co_return co_await std::move(op);
}

asio::awaitable<Status> WebSocket::send_text(std::string_view text) {
  auto& impl = *impl_;
  auto buffer = asio::buffer(text.data(), text.size());
  auto sending = [&impl, buffer](auto& ws) { return send_on(*ws, impl.watch, true, buffer); };
  auto op = std::visit(sending, impl.ws);
  co_return co_await std::move(op);
}

asio::awaitable<void> WebSocket::close() {
  auto& impl = *impl_;
  auto closing = [&impl](auto& ws) { return close_within(*ws, impl.watch->limit); };
  auto op = std::visit(closing, impl.ws);
  co_await std::move(op);
}

void WebSocket::drop() {
  if (impl_) impl_->lowest().close();
}

std::optional<std::size_t> WebSocket::outstanding_bytes() const {
  if (!impl_) return std::nullopt;
  auto& socket = impl_->lowest().socket();
  if (!socket.is_open()) return std::nullopt;
  // On a TCP socket the system answers with its unsent and unacknowledged
  // bytes together (SIOCOUTQ); TLS counts at the socket beneath it.
  int bytes = 0;
  if (::ioctl(socket.native_handle(), TIOCOUTQ, &bytes) != 0 || bytes < 0) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

bool is_last_item(const SocketItem& item) {
  return !std::holds_alternative<SocketText>(item) && !std::holds_alternative<SocketBinary>(item);
}

asio::awaitable<void> read_until_end(std::shared_ptr<WebSocket> socket,
                                     std::function<bool(SocketItem)> deliver) {
  while (true) {
    SocketItem item = co_await socket->read();
    const bool last = is_last_item(item);
    if (!deliver(std::move(item)) || last) co_return;
  }
}

// ---- opening ---------------------------------------------------------------

namespace {

template <class Ws>
void set_options(Ws& ws, const SocketLimits& limits) {
  ws.read_message_max(limits.read_message_max);
  ws.auto_fragment(false);
  // A whole audio frame is masked and written in one piece rather than four.
  ws.write_buffer_bytes(kFrameBytes);
}

template <class Ws>
asio::awaitable<Status> handshake_and_sign_in(Ws& ws, const SocketAddress& address,
                                              const std::string& first) {
  auto [ec] = co_await ws.async_handshake(address.host_header, address.target, as_result);
  if (ec == beast::error::timeout)
    co_return internal("the WebSocket handshake did not finish in time");
  if (ec) co_return fail(fmt::format("WebSocket handshake failed: {}", ec.message()));
  ws.text(true);
  auto [write_ec, n] = co_await ws.async_write(asio::buffer(first), as_result);
  if (write_ec == beast::error::timeout)
    co_return internal("the sign-in message was not taken in time");
  if (write_ec) {
    co_return internal(fmt::format("the sign-in message was not sent: {}", write_ec.message()));
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<Result<WebSocket>> connect_socket(std::string url, std::string token,
                                                  const SocketPeer& peer) {
  auto parsed = parse_socket_address(url);
  if (!parsed) co_return Error{parsed.error()};
  const SocketAddress address = std::move(parsed.value());
  const auto& limits = peer.limits;
  auto executor = co_await asio::this_coro::executor;

  auto resolved = co_await peer.resolve(address.resolve_host, address.port);
  if (!resolved) co_return Error{resolved.error()};
  std::vector<tcp::endpoint> endpoints = std::move(resolved.value());
  if (!address.tls) {
    // The token travels in clear: never to an address off this computer.
    std::erase_if(endpoints, [](const tcp::endpoint& ep) { return !ep.address().is_loopback(); });
  }
  if (endpoints.empty()) co_return internal("no address for the host");

  // Each address gets its own limit; the first that answers is kept.
  std::optional<beast::tcp_stream> connected;
  std::string last_error;
  for (std::size_t i = 0; i < endpoints.size() && !connected; ++i) {
    connected.emplace(executor);
    connected->expires_after(limits.tcp_attempt);
    auto [ec] = co_await connected->async_connect(endpoints[i], as_result);
    if (ec) {
      connected.reset();
      last_error = ec == beast::error::timeout
                       ? fmt::format("{} did not answer", endpoint_text(endpoints[i]))
                       : ec.message();
    }
  }
  if (!connected) co_return Error{last_error};
  connected->expires_never();
  error_code ignored;
  connected->socket().set_option(tcp::no_delay(true), ignored);

  const std::string first = auth_message(token);
  auto impl = std::make_unique<WebSocket::Impl>();
  impl->watch = std::make_shared<SendWatch>(executor);
  impl->watch->limit = limits.send;
  Status opened;
  if (address.tls) {
    asio::ssl::context& context = peer.tls != nullptr ? *peer.tls : net::tls_context();
    auto ws = std::make_unique<TlsWs>(std::move(*connected), context);
    set_options(*ws, limits);
    auto& lowest = beast::get_lowest_layer(*ws);
    lowest.expires_after(limits.handshake);
    auto& tls = ws->next_layer();
    tls.set_verify_mode(asio::ssl::verify_peer);
    if (auto set = set_tls_peer_name(tls.native_handle(), address.resolve_host); !set)
      co_return Error{set.error()};
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_result);
    if (ec) {
      co_return internal(ec == beast::error::timeout
                             ? std::string("the TLS handshake did not finish in time")
                             : fmt::format("TLS handshake failed: {}", ec.message()));
    }
    opened = co_await handshake_and_sign_in(*ws, address, first);
    lowest.expires_never();
    impl->ws = std::move(ws);
  } else {
    auto ws = std::make_unique<PlainWs>(std::move(*connected));
    set_options(*ws, limits);
    auto& lowest = beast::get_lowest_layer(*ws);
    lowest.expires_after(limits.handshake);
    opened = co_await handshake_and_sign_in(*ws, address, first);
    lowest.expires_never();
    impl->ws = std::move(ws);
  }
  if (!opened) co_return Error{opened.error()};
  impl->watch->stream = &impl->lowest();
  co_return WebSocket(std::move(impl));
}

}  // namespace tessavon
