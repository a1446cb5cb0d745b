#include "service/http_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/url.hpp>

#include "base/log.hpp"
#include "base/race.hpp"
#include "base/runtime.hpp"
#include "base/web_origin.hpp"
#include "build_config.hpp"
#include "service/tls_peer.hpp"

namespace tessavon::net {
namespace {

namespace beast = boost::beast;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr int kMaxRedirects = 10;

auto http_client_logger() {
  static auto l = log::get("service::http_client");
  return l;
}

// Runs `fn()` on the blocking pool and waits for it until `deadline`; none
// when the deadline passed first (the job then finishes unobserved).
template <class F>
asio::awaitable<std::optional<BlockingResult<F>>> blocking_until(asio::thread_pool& pool,
                                                                 Clock::time_point deadline, F fn) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  auto job = [&pool, fn = std::move(fn)]() mutable { return run_blocking(pool, std::move(fn)); };
  auto until = [&timer] { return timer.async_wait(asio::as_tuple(asio::use_awaitable)); };
  auto raced = co_await race(std::move(job), until);
  co_return std::move(raced.first);
}

struct Target {
  bool https = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string target;  // origin-form: path and query
  std::string host_header;

  bool same_origin(const Target& other) const {
    return https == other.https && host == other.host && port == other.port;
  }
};

std::variant<Target, std::string> parse_target(const std::string& url) {
  auto parsed = parse_web_address(url);
  if (!parsed || parsed->has_fragment()) {
    return std::string("the address is not a valid web address");
  }
  Target t;
  auto scheme = parsed->scheme_id();
  if (scheme == urls::scheme::https) {
    t.https = true;
  } else if (scheme != urls::scheme::http) {
    return std::string("the address is not an http or https address");
  }
  if (!parsed->has_authority() || parsed->host_type() == urls::host_type::none ||
      parsed->encoded_host().empty()) {
    return std::string("the address names no host");
  }
  if (parsed->has_userinfo()) return std::string("the address carries a user name");
  t.host = parsed->host_type() == urls::host_type::name ? std::string(parsed->host())
                                                        : std::string(parsed->host_address());
  if (parsed->has_port()) {
    if (parsed->port().empty()) {
      t.port = t.https ? 443 : 80;
    } else if (parsed->port_number() == 0) {
      return std::string("the address has an invalid port");
    } else {
      t.port = parsed->port_number();
    }
  } else {
    t.port = t.https ? 443 : 80;
  }
  t.target = std::string(parsed->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  std::string host_text = std::string(parsed->encoded_host_and_port());
  if (!parsed->has_port() || parsed->port().empty())
    host_text = std::string(parsed->encoded_host());
  t.host_header = host_text;
  return t;
}

using Addresses = std::variant<std::vector<tcp::endpoint>, std::string>;

// The system resolver's answer for `host`, IPv4 first; blocks.
Addresses lookup_addresses(const std::string& host) {
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, 0)};
  asio::io_context io;
  tcp::resolver resolver(io);
  // Flags 0: no AI_ADDRCONFIG, which can hide ::1 on a loopback-only machine.
  auto results = resolver.resolve(host, "0", tcp::resolver::flags(0), ec);
  if (ec) return ec.message();
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  return ipv4_first(std::move(out));
}

struct Proxy {
  std::string host;
  std::uint16_t port = 0;
};

// Asks the desktop's proxy settings; none means a direct connection. The
// first entry this client can use is taken ("direct://" or an http proxy);
// settings that name only proxies it cannot use (SOCKS, https) make the
// request fail rather than go around them.
asio::awaitable<std::variant<std::optional<Proxy>, TransportError>> pick_proxy(
    asio::thread_pool& pool, const std::shared_ptr<platform::ProxyResolver>& resolver,
    const std::string& url, const Target& target, Clock::time_point deadline) {
  using Picked = std::variant<std::optional<Proxy>, TransportError>;
  if (!resolver || is_loopback_host(target.host)) co_return Picked(std::nullopt);
  auto lookup = [resolver, url] { return resolver->lookup(url); };
  auto answer = co_await blocking_until(pool, deadline, std::move(lookup));
  // The deadline check after this ends the request.
  if (!answer) co_return Picked(std::nullopt);
  if (!answer->ok()) {
    http_client_logger()->info("the proxy settings could not be read ({}); connecting directly",
                               answer->error());
    co_return Picked(std::nullopt);
  }
  std::string skipped;
  for (const auto& uri : answer->value()) {
    if (uri == "direct://") co_return Picked(std::nullopt);
    auto parsed = parse_web_address(uri);
    if (parsed && !parsed->has_fragment() && parsed->scheme_id() == urls::scheme::http &&
        !parsed->host().empty()) {
      Proxy p;
      p.host = parsed->host_type() == urls::host_type::name ? std::string(parsed->host())
                                                            : std::string(parsed->host_address());
      p.port = parsed->has_port() && parsed->port_number() != 0 ? parsed->port_number() : 80;
      co_return Picked(p);
    }
    const std::string kind = parsed ? std::string(parsed->scheme()) : std::string("(unreadable)");
    http_client_logger()->info(
        "the proxy {} is of a kind this program does not use; trying the next", kind);
    skipped += (skipped.empty() ? "" : ", ") + kind;
  }
  if (skipped.empty()) co_return Picked(std::nullopt);
  // Not a connection failure: trying again would meet the same settings.
  co_return Picked(TransportError{
      FailureKind::Other,
      fmt::format("the desktop's proxy settings name only proxies this program cannot use ({})",
                  skipped)});
}

TransportError timed_out() {
  return {FailureKind::Timeout, "the request timed out"};
}

bool is_timeout(const error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

TransportError failure(FailureKind kind, const error_code& ec, std::string_view what) {
  if (is_timeout(ec)) return timed_out();
  return {kind, fmt::format("{}: {}", what, ec.message())};
}

// Opens a TCP connection to `host`:`port` within the deadline.
asio::awaitable<std::optional<TransportError>> connect(asio::thread_pool& pool,
                                                       const HttpClient::NameLookup& names,
                                                       beast::tcp_stream& stream,
                                                       const std::string& host, std::uint16_t port,
                                                       Clock::time_point deadline) {
  auto lookup = [names, host] { return names ? names(host) : lookup_addresses(host); };
  auto addresses = co_await blocking_until(pool, deadline, std::move(lookup));
  if (!addresses) co_return timed_out();
  if (!*addresses) {
    co_return TransportError{
        FailureKind::Connect,
        fmt::format("the name {} could not be resolved: {}", host, addresses->error())};
  }
  if (auto* text = std::get_if<std::string>(&addresses->value())) {
    co_return TransportError{FailureKind::Connect,
                             fmt::format("the name {} could not be resolved: {}", host, *text)};
  }
  auto& list = std::get<std::vector<tcp::endpoint>>(addresses->value());
  if (list.empty()) {
    co_return TransportError{FailureKind::Connect, fmt::format("the name {} has no address", host)};
  }
  // Each address gets an equal share of the time that is left, so that one
  // that drops packets leaves the next its turn (IPv6 after IPv4); the last
  // gets all that is left.
  error_code last;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto endpoint = list[i];
    endpoint.port(port);
    const auto now = Clock::now();
    if (now >= deadline) co_return timed_out();
    const auto share = (deadline - now) / static_cast<Clock::rep>(list.size() - i);
    stream.expires_at(now + share);
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await stream.async_connect(endpoint, token);
    if (!ec) co_return std::nullopt;
    if (Clock::now() >= deadline) co_return timed_out();
    last = ec;
    stream.close();
  }
  co_return failure(FailureKind::Connect, last, "the connection failed");
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A body is handed to its sink in blocks of this size (the last one
// shorter): each block is one wait for bytes, one parse and one write of
// many TLS records, not one of each for every record.
constexpr std::size_t kBodyBlock = 256 * 1024;

// A body's time limits kept by one timer rather than one per read: it wakes
// when the stall limit may have passed since the last bytes came (or at the
// deadline), and either sets itself again for the bytes that came since or
// cuts the connection (closed, so that no read begun later waits either).
// Lives on the reading task's executor, which runs its wake-ups; bytes are
// noted with `bytes_came`.
class BodyWatch {
 public:
  BodyWatch(asio::any_io_executor executor, Clock::time_point deadline,
            std::chrono::milliseconds stall, std::function<void()> cut)
      : executor_(executor),
        timer_(executor),
        deadline_(deadline),
        stall_(stall),
        cut_(std::move(cut)),
        last_(Clock::now()) {
    arm();
  }
  ~BodyWatch() {
    *gone_ = true;
    timer_.cancel();
  }
  BodyWatch(const BodyWatch&) = delete;
  BodyWatch& operator=(const BodyWatch&) = delete;

  void bytes_came() { last_ = Clock::now(); }
  // Whether it cut the reads.
  bool fired() const { return fired_; }

 private:
  Clock::time_point due() const {
    return stall_.count() > 0 ? std::min(deadline_, last_ + stall_) : deadline_;
  }
  void arm() {
    timer_.expires_at(due());
    timer_.async_wait(asio::bind_executor(executor_, [this, gone = gone_](error_code ec) {
      if (*gone || ec) return;
      if (Clock::now() < due()) {
        arm();
        return;
      }
      fired_ = true;
      cut_();
    }));
  }

  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  std::chrono::milliseconds stall_;
  std::function<void()> cut_;
  Clock::time_point last_;
  bool fired_ = false;
  std::shared_ptr<bool> gone_ = std::make_shared<bool>(false);
};

// Reads an answer's head, then hands its body to `sink` block by block (a
// redirect's body is not read).
template <class Stream>
asio::awaitable<std::optional<TransportError>> read_to_sink(Stream& stream,
                                                            beast::flat_buffer& buffer,
                                                            const BodySink& sink,
                                                            Clock::time_point deadline,
                                                            HttpResponse& response) {
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto& connection = beast::get_lowest_layer(stream);
  // A read cut by the stall limit (before the deadline) is a stall.
  auto read_failure = [&]() -> TransportError {
    if (is_timeout(ec) && sink.stall.count() > 0 && Clock::now() < deadline) {
      return {FailureKind::Other, fmt::format("nothing came for {} ms, so the answer was given up",
                                              sink.stall.count())};
    }
    return failure(FailureKind::Other, ec, "the answer could not be read");
  };
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(64 * 1024);
  // The head waits at most the stall limit, never past the deadline.
  if (sink.stall.count() > 0) connection.expires_at(std::min(deadline, Clock::now() + sink.stall));
  co_await http::async_read_header(stream, buffer, parser, token);
  if (ec) co_return read_failure();
  response.status = parser.get().result_int();
  response.headers = parser.get().base();
  if (is_redirect(response.status) || !sink.head(response.status, response.headers)) {
    co_return std::nullopt;
  }

  // The body: its limits are the watch's, each read waits for as much of it
  // as a block takes (a body of unknown length: for what comes).
  connection.expires_never();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto cut = [&connection] { connection.close(); };
  BodyWatch watch(executor, deadline, sink.stall, cut);
  std::vector<char> block(kBodyBlock);
  std::size_t held = 0;  // the bytes of `block` not yet handed on
  error_code read_error;
  for (;;) {
    // What the buffer holds goes into the block; a full block to the sink.
    bool starved = buffer.size() == 0;
    if (!starved) {
      parser.get().body().data = block.data() + held;
      parser.get().body().size = block.size() - held;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      held = block.size() - parser.get().body().size;
      // A chunk's head cut in two waits for the rest of it.
      starved = ec == http::error::need_more || buffer.size() == 0 || used == 0;
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) co_return read_failure();
      if (held == block.size()) {
        if (!sink.chunk(std::string_view(block.data(), held))) co_return std::nullopt;
        held = 0;
      }
    }
    if (parser.is_done()) break;
    if (!starved) continue;
    if (read_error) {
      if (read_error == asio::error::eof) {
        // The end of a body that ends with the connection; any other body
        // is cut short (a partial message).
        parser.put_eof(ec);
        if (ec) co_return read_failure();
        break;
      }
      ec = watch.fired() ? error_code(beast::error::timeout) : read_error;
      co_return read_failure();
    }
    // A body of known length: as much as the block still takes, and none
    // of what may follow it; otherwise what comes.
    auto left = parser.content_length_remaining();
    if (left) *left -= std::min<std::uint64_t>(*left, buffer.size());
    const std::size_t room = std::max<std::size_t>(
        1, left ? static_cast<std::size_t>(std::min<std::uint64_t>(*left, kBodyBlock - held))
                : kBodyBlock - held);
    const std::size_t enough = left ? room : 1;
    auto until = [&watch, room, enough](const error_code& failed, std::size_t got) -> std::size_t {
      if (got > 0) watch.bytes_came();
      return failed || got >= enough ? 0 : room - got;
    };
    const std::size_t got = co_await asio::async_read(stream, buffer.prepare(room), until, token);
    buffer.commit(got);
    read_error = ec;
    ec = {};
  }
  if (held > 0) (void)sink.chunk(std::string_view(block.data(), held));
  co_return std::nullopt;
}

// The request as it goes out (through an http proxy a plain request names
// its whole address). What the HTTP library cannot hold, such as a header
// value over 65,533 bytes, is this request's error.
std::variant<http::request<http::string_body>, TransportError> build_request(
    const HttpRequest& request, const std::string& url, const Target& target, bool proxied) {
  try {
    http::request<http::string_body> out(request.method, target.target, 11);
    if (proxied && !target.https) out.target(url);
    out.set(http::field::host, target.host_header);
    out.set(http::field::user_agent, user_agent());
    out.set(http::field::connection, "close");
    for (const auto& [name, value] : request.headers) out.set(name, value);
    if (!request.body.empty() || request.method == http::verb::post ||
        request.method == http::verb::patch || request.method == http::verb::put) {
      out.body() = request.body;
      out.prepare_payload();
    }
    return out;
  } catch (const std::exception& e) {
    return TransportError{FailureKind::Other,
                          fmt::format("the request could not be built: {}", e.what())};
  }
}

// One exchange on a fresh connection; `response` gets the answer (its body
// goes to `sink` when there is one).
asio::awaitable<std::optional<TransportError>> exchange(
    asio::thread_pool& pool, const std::shared_ptr<platform::ProxyResolver>& proxies,
    const HttpClient::NameLookup& names, const std::string& url, const Target& target,
    const HttpRequest& request, Clock::time_point deadline, std::uint64_t body_limit,
    HttpResponse& response, const BodySink* sink) {
  auto ex = co_await asio::this_coro::executor;
  auto picked = co_await pick_proxy(pool, proxies, url, target, deadline);
  if (Clock::now() >= deadline) co_return timed_out();
  if (auto* error = std::get_if<TransportError>(&picked)) co_return *error;
  const std::optional<Proxy> proxy = std::get<std::optional<Proxy>>(std::move(picked));
  auto built = build_request(request, url, target, proxy.has_value());
  if (auto* error = std::get_if<TransportError>(&built)) co_return *error;
  auto& out = std::get<http::request<http::string_body>>(built);

  beast::tcp_stream tcp_stream(ex);
  const std::string& connect_host = proxy ? proxy->host : target.host;
  std::uint16_t connect_port = proxy ? proxy->port : target.port;
  if (auto error =
          co_await connect(pool, names, tcp_stream, connect_host, connect_port, deadline)) {
    if (proxy && error->kind == FailureKind::Connect) error->text = "the proxy: " + error->text;
    co_return error;
  }

  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);

  if (proxy && target.https) {
    http::request<http::empty_body> connect_request(
        http::verb::connect,
        fmt::format(
            "{}:{}",
            target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host,
            target.port),
        11);
    connect_request.set(http::field::host, connect_request.target());
    connect_request.set(http::field::user_agent, user_agent());
    tcp_stream.expires_at(deadline);
    co_await http::async_write(tcp_stream, connect_request, token);
    if (ec) co_return failure(FailureKind::Connect, ec, "the proxy could not be reached");
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    co_await http::async_read_header(tcp_stream, buffer, parser, token);
    if (ec) co_return failure(FailureKind::Connect, ec, "the proxy did not open the tunnel");
    if (parser.get().result_int() / 100 != 2) {
      co_return TransportError{
          FailureKind::Connect,
          fmt::format("the proxy refused the tunnel (HTTP {})", parser.get().result_int())};
    }
  }

  http::response_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  parser.header_limit(64 * 1024);
  beast::flat_buffer buffer;

  if (target.https) {
    beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_stream), tls_context());
    if (auto set = set_tls_peer_name(tls.native_handle(), target.host); !set) {
      co_return TransportError{FailureKind::Connect, set.error()};
    }
    tls.set_verify_mode(asio::ssl::verify_peer);
    beast::get_lowest_layer(tls).expires_at(deadline);
    co_await tls.async_handshake(asio::ssl::stream_base::client, token);
    if (ec) co_return failure(FailureKind::Connect, ec, "the secure connection failed");
    beast::get_lowest_layer(tls).expires_at(deadline);
    co_await http::async_write(tls, out, token);
    if (ec) co_return failure(FailureKind::Other, ec, "the request could not be sent");
    if (sink) {
      auto error = co_await read_to_sink(tls, buffer, *sink, deadline, response);
      beast::get_lowest_layer(tls).close();
      co_return error;
    }
    co_await http::async_read(tls, buffer, parser, token);
    beast::get_lowest_layer(tls).close();
  } else {
    tcp_stream.expires_at(deadline);
    co_await http::async_write(tcp_stream, out, token);
    if (ec) co_return failure(FailureKind::Other, ec, "the request could not be sent");
    if (sink) {
      auto error = co_await read_to_sink(tcp_stream, buffer, *sink, deadline, response);
      tcp_stream.close();
      co_return error;
    }
    co_await http::async_read(tcp_stream, buffer, parser, token);
    tcp_stream.close();
  }
  if (ec == http::error::body_limit) {
    co_return TransportError{FailureKind::Other, "the answer was larger than allowed"};
  }
  if (ec) co_return failure(FailureKind::Other, ec, "the answer could not be read");
  auto message = parser.release();
  response.status = message.result_int();
  response.headers = message.base();
  response.body = std::move(message.body());
  co_return std::nullopt;
}

}  // namespace

const std::string& user_agent() {
  static const std::string agent = std::string("TessavonDesktop/") + build::kVersion;
  return agent;
}

asio::ssl::context& tls_context() {
  static asio::ssl::context* context = [] {
    try {
      auto* ctx = new asio::ssl::context(asio::ssl::context::tls_client);
      ctx->set_default_verify_paths();
      ctx->set_verify_mode(asio::ssl::verify_peer);
      ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
      return ctx;
    } catch (const std::exception& e) {
      log::get("service::http_client")->error("an HTTP client with a timeout: {}", e.what());
      std::fputs("an HTTP client with a timeout\n", stderr);
      std::abort();
    }
  }();
  return *context;
}

HttpClient::HttpClient(asio::thread_pool& blocking, std::chrono::milliseconds timeout)
    : blocking_(&blocking), timeout_(timeout), proxies_(platform::system_proxy_resolver()) {}

HttpClient build_http_client(asio::thread_pool& blocking, std::uint64_t timeout_s) {
  tls_context();
  return HttpClient(blocking, std::chrono::seconds(timeout_s));
}

asio::awaitable<HttpOutcome> HttpClient::send(HttpRequest request) const {
  co_return co_await send_with(std::move(request), nullptr);
}

asio::awaitable<HttpOutcome> HttpClient::send(HttpRequest request, BodySink sink) const {
  co_return co_await send_with(std::move(request), &sink);
}

asio::awaitable<HttpOutcome> HttpClient::send_with(HttpRequest request,
                                                   const BodySink* sink) const {
  const auto deadline = Clock::now() + timeout_;
  auto parsed = parse_target(request.url);
  if (auto* text = std::get_if<std::string>(&parsed)) {
    co_return TransportError{FailureKind::Other, *text};
  }
  Target target = std::get<Target>(parsed);
  std::string url = request.url;
  std::vector<std::string> visited{url};
  bool authorization_dropped = false;
  for (int redirects = 0;; ++redirects) {
    HttpResponse response;
    if (auto error = co_await exchange(*blocking_, proxies_, lookup_, url, target, request,
                                       deadline, body_limit_, response, sink)) {
      // An operation cut short by the deadline reports itself in several ways.
      if (Clock::now() >= deadline) co_return timed_out();
      co_return *error;
    }
    response.authorization_dropped = authorization_dropped;
    if (!is_redirect(response.status)) co_return response;
    auto location = response.headers.find(http::field::location);
    if (location == response.headers.end()) co_return response;
    if (redirects == kMaxRedirects) {
      co_return TransportError{FailureKind::Other, "too many redirects"};
    }
    auto base = parse_web_address(url);
    auto resolved = base ? resolve_web_reference(*base, location->value()) : std::nullopt;
    if (!resolved) {
      co_return TransportError{FailureKind::Other, "the redirect's address is not valid"};
    }
    urls::url next = std::move(*resolved);
    next.remove_fragment();
    auto next_parsed = parse_target(std::string(next.buffer()));
    if (auto* text = std::get_if<std::string>(&next_parsed)) {
      co_return TransportError{FailureKind::Other, "the redirect: " + *text};
    }
    Target next_target = std::get<Target>(next_parsed);
    if (target.https && !next_target.https) {
      co_return TransportError{FailureKind::Other, "a redirect from https to http was refused"};
    }
    if (redirect_policy_) {
      if (auto refused = redirect_policy_(visited, std::string(next.buffer()))) {
        co_return TransportError{FailureKind::Other, std::move(*refused)};
      }
    }
    if (!next_target.same_origin(target)) {
      const auto dropped = std::erase_if(request.headers, [](const auto& header) {
        return beast::iequals(header.first, "authorization");
      });
      if (dropped > 0) authorization_dropped = true;
      std::erase_if(request.headers,
                    [](const auto& header) { return beast::iequals(header.first, "cookie"); });
    }
    if (response.status == 303 || ((response.status == 301 || response.status == 302) &&
                                   request.method == http::verb::post)) {
      if (request.method != http::verb::head) request.method = http::verb::get;
      request.body.clear();
      std::erase_if(request.headers, [](const auto& header) {
        return beast::iequals(header.first, "content-type");
      });
    }
    url = std::string(next.buffer());
    visited.push_back(url);
    target = std::move(next_target);
  }
}

std::vector<asio::ip::tcp::endpoint> ipv4_first(std::vector<asio::ip::tcp::endpoint> addresses) {
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const auto& e) { return e.address().is_v4(); });
  return addresses;
}

asio::awaitable<std::variant<std::vector<asio::ip::tcp::endpoint>, std::string>> resolve_ipv4_first(
    asio::thread_pool& blocking, std::string host) {
  using Answer = std::variant<std::vector<asio::ip::tcp::endpoint>, std::string>;
  auto lookup = [host] { return lookup_addresses(host); };
  auto answer = co_await blocking_until(blocking, Clock::time_point::max(), std::move(lookup));
  if (!answer) co_return Answer(std::string("the lookup was abandoned"));
  if (!*answer) co_return Answer(answer->error());
  co_return std::move(answer->value());
}

bool may_carry_token(std::string_view url) {
  auto parsed = parse_web_address(url);
  if (!parsed || parsed->has_fragment()) return false;
  if (parsed->scheme_id() == urls::scheme::https) return true;
  if (parsed->scheme_id() != urls::scheme::http) return false;
  return is_loopback_host(parsed->host_type() == urls::host_type::name
                              ? std::string(parsed->host())
                              : std::string(parsed->host_address()));
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (beast::iequals(host, "localhost")) return true;
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

}  // namespace tessavon::net
