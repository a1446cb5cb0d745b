#pragma once
// The one HTTP client of the program's own code: Beast over OpenSSL with the
// system's trust, one whole-request deadline (each address gets its share),
// IPv4-first name resolution on the blocking pool, at most 10 redirects, only
// the desktop's http proxies, a fresh connection per request, a body cap.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "platform/proxy_resolver.hpp"

namespace tessavon::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// "TessavonDesktop/{version}" (`build::kVersion`).
const std::string& user_agent();

// The process's TLS context (system trust store, peers verified), built on
// first use. Start-up calls it early: a failure ends the program with
// "an HTTP client with a timeout" before any background task runs.
asio::ssl::context& tls_context();

struct HttpRequest {
  http::verb method = http::verb::get;
  std::string url;  // absolute http or https URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  unsigned status = 0;
  http::fields headers;
  std::string body;  // raw bytes
  // A redirect to another origin dropped the request's Authorization header,
  // so this answer came from a host that never saw the credentials.
  bool authorization_dropped = false;
};

enum class FailureKind {
  Connect,  // name resolution, TCP connection, proxy or TLS set-up failed
  Timeout,  // the whole-request deadline passed
  Other,    // anything else (broken answer, refused redirect, body too large)
};

struct TransportError {
  FailureKind kind = FailureKind::Other;
  std::string text;  // the client's own description, lower case
};

using HttpOutcome = std::variant<HttpResponse, TransportError>;

// Takes the final answer's body chunk by chunk instead of the client
// keeping it (no body cap on this path). `head` sees the status and headers
// first and says whether to read the body; `chunk` returns false to stop.
struct BodySink {
  std::function<bool(unsigned status, const http::fields& headers)> head;
  std::function<bool(std::string_view chunk)> chunk;
  // The longest any one read of the answer may wait for bytes (zero: only
  // the whole request's deadline); a longer stall ends the request.
  std::chrono::milliseconds stall{0};
};

// Decides each redirect before it is followed: `visited` holds the addresses
// asked so far (the request's own first), `next` the one the answer points
// to. An error text refuses it and ends the request with that text.
using RedirectPolicy = std::function<std::optional<std::string>(
    const std::vector<std::string>& visited, std::string_view next)>;

class HttpClient {
 public:
  HttpClient(asio::thread_pool& blocking, std::chrono::milliseconds timeout);

  // Sends `request`, following redirects, within one deadline. Authorization
  // and Cookie headers are dropped on a redirect that changes scheme, host or
  // port; a redirect from https to http is refused.
  asio::awaitable<HttpOutcome> send(HttpRequest request) const;
  // The same, with the final answer's body handed to `sink` (the response's
  // body stays empty).
  asio::awaitable<HttpOutcome> send(HttpRequest request, BodySink sink) const;

  std::chrono::milliseconds timeout() const { return timeout_; }
  void set_body_limit(std::uint64_t bytes) { body_limit_ = bytes; }
  void set_proxy_resolver(std::shared_ptr<platform::ProxyResolver> resolver) {
    proxies_ = std::move(resolver);
  }
  // Asked before every redirect, within the client's own limits (at most
  // 10, never from https to http).
  void set_redirect_policy(RedirectPolicy policy) { redirect_policy_ = std::move(policy); }
  // Looks up a host's addresses in place of the system's resolver (blocks;
  // run on the blocking pool); the error is the lookup's text.
  using NameLookup = std::function<std::variant<std::vector<asio::ip::tcp::endpoint>, std::string>(
      const std::string& host)>;
  void set_name_lookup(NameLookup lookup) { lookup_ = std::move(lookup); }

 private:
  asio::awaitable<HttpOutcome> send_with(HttpRequest request, const BodySink* sink) const;

  asio::thread_pool* blocking_;
  std::chrono::milliseconds timeout_;
  std::uint64_t body_limit_ = 32ull << 20;
  std::shared_ptr<platform::ProxyResolver> proxies_;
  RedirectPolicy redirect_policy_;
  NameLookup lookup_;
};

// A client with the caller's whole-request time-out in seconds.
HttpClient build_http_client(asio::thread_pool& blocking, std::uint64_t timeout_s);

// Every address of `host` (port 0), IPv4 first, each family in the system's
// order. A literal address gives itself without a lookup. Runs the lookup on
// `blocking`. The error is the resolver's text.
asio::awaitable<std::variant<std::vector<asio::ip::tcp::endpoint>, std::string>> resolve_ipv4_first(
    asio::thread_pool& blocking, std::string host);

// The stable partition of `addresses`, IPv4 first.
std::vector<asio::ip::tcp::endpoint> ipv4_first(std::vector<asio::ip::tcp::endpoint> addresses);

// Whether a sign-in token may travel to `url`: https, or plain http to
// this machine only.
bool may_carry_token(std::string_view url);

// Whether `host` names this machine: "localhost", 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);

}  // namespace tessavon::net
