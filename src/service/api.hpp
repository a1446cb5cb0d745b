#pragma once
// The executor of every request to the service's API: the bearer token, the
// retries of connection failures only, and one error value with one user
// sentence for every failure. Also the two checks of meeting-session ids.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "service/http_client.hpp"

namespace tessavon {

// How much of a text from the service is kept and shown: a line of the live
// transcript, or a message (an error, a refusal's detail). A longer one is
// cut where it is read, with "…", so that no page lays out, and no state
// carries to every page, megabytes of one text.
constexpr std::size_t kServiceLineChars = 4'000;
constexpr std::size_t kServiceMessageChars = 1'000;

struct Refused {
  std::uint16_t status = 0;
  std::string message;
  std::optional<std::string> code;
  std::optional<std::uint64_t> retry_after;  // seconds
  std::optional<std::string> session_id;
};
struct SignedOut {};
// No answer could be had, or (`unreadable`) one came that does not read as
// the endpoint expects. Both are passing troubles to the callers that try
// again; the user is told them apart.
struct Unreachable {
  std::string message;
  bool unreadable = false;
};
using ApiError = std::variant<Refused, SignedOut, Unreachable>;

// A value or the error of a service request.
template <class T>
using ApiResult = std::variant<T, ApiError>;

template <class T>
bool api_ok(const ApiResult<T>& r) {
  return r.index() == 0;
}

// What can be tuned (tests shorten the waits; the defaults are the product's).
struct ApiOptions {
  std::chrono::milliseconds timeout{20'000};
  std::array<std::chrono::milliseconds, 4> retry_waits{
      std::chrono::milliseconds(250), std::chrono::milliseconds(600),
      std::chrono::milliseconds(1'200), std::chrono::milliseconds(2'500)};
  // How a wait between attempts is done; empty: a timer.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
  std::uint64_t body_limit = 32ull << 20;
  // Empty: the desktop's proxy settings.
  std::shared_ptr<platform::ProxyResolver> proxies;
};

class Api {
 public:
  Api(net::HttpClient client, std::string origin, std::string token, ApiOptions options)
      : client_(std::move(client)),
        origin_(std::move(origin)),
        token_(std::move(token)),
        options_(std::move(options)) {}

  const std::string& origin() const { return origin_; }
  const net::HttpClient& client() const { return client_; }
  const std::string& token() const { return token_; }
  const ApiOptions& options() const { return options_; }

 private:
  net::HttpClient client_;
  std::string origin_;  // without trailing "/"
  std::string token_;
  ApiOptions options_;
};

// A request under the Api's origin.
struct ApiRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string path;                                        // "/v1/users/me"
  std::vector<std::pair<std::string, std::string>> query;  // form-encoded
  std::string body;
  std::string content_type;  // with a body
};

// An Api for `origin` (every trailing "/" removed) and `token`, with its own client.
Api make_api(boost::asio::thread_pool& blocking, std::string_view origin, std::string token,
             ApiOptions options = {});

// Sends `request` and gives the answer's body text (2xx) or the error.
boost::asio::awaitable<ApiResult<std::string>> send_request(const Api& api, ApiRequest request);

// The error of an answer that came but does not read as the endpoint
// expects: "unexpected answer from {endpoint}" and, when given, ": {why}".
ApiError unreadable_answer(std::string_view endpoint, std::string_view why = {});

// The error's sentence for the user.
std::string api_error_text(const ApiError& error);
std::string transport_error_text(const net::TransportError& error);
// The message a refused request shows, cut to `kServiceMessageChars`.
std::string refusal_message(std::string_view body, unsigned status);
// The Refused error of an answer with `status` (not 2xx, not 401).
Refused read_refusal(unsigned status, const std::optional<std::string>& retry_after_header,
                     std::string_view body);

// 1 to 64 bytes of ASCII letters, digits and "-", untrimmed.
bool is_plain_id(std::string_view id);
// The trimmed id when it passes `is_plain_id`.
std::optional<std::string> checked_session_id(std::optional<std::string_view> id);

// The application/x-www-form-urlencoded form of `pairs`.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tessavon
