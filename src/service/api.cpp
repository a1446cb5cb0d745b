#include "service/api.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/pause.hpp"
#include "base/strict_json.hpp"
#include "base/unicode.hpp"
#include "base/utf8_lossy.hpp"
#include "base/web_origin.hpp"
#include "service/token_store.hpp"

namespace tessavon {

namespace asio = boost::asio;

namespace {

namespace http = boost::beast::http;
using nlohmann::json;

auto api_logger() {
  static auto l = log::get("api");
  return l;
}

std::optional<json> parse_json(std::string_view body) {
  auto parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// "+5" and "5" read; "-5", "5x", "+", an overflow do not.
std::optional<std::uint64_t> parse_retry_after(std::string_view text) {
  text = trim_unicode(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The message of a refusal, whole: the detail's text, its messages joined,
// or its message; else a sentence with the status.
std::string refusal_text(std::string_view body, unsigned status) {
  auto fallback = fmt::format("The server refused the request (HTTP {}).", status);
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return fallback;
  auto detail = parsed->find("detail");
  if (detail == parsed->end()) return fallback;
  if (detail->is_string()) {
    auto text = trim_unicode(detail->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  } else if (detail->is_array()) {
    std::string joined;
    bool any = false;
    for (const auto& item : *detail) {
      if (!item.is_object()) continue;
      auto msg = item.find("msg");
      if (msg == item.end() || !msg->is_string()) continue;
      if (any) joined += "; ";
      joined += msg->get_ref<const std::string&>();
      any = true;
    }
    // Texts that join to nothing visible would give the user an empty error.
    if (any && !trim_unicode(joined).empty()) return joined;
  } else if (detail->is_object()) {
    auto message = detail->find("message");
    if (message != detail->end() && message->is_string()) {
      auto text = trim_unicode(message->get_ref<const std::string&>());
      if (!text.empty()) return std::string(text);
    }
  }
  return fallback;
}

}  // namespace

Api make_api(asio::thread_pool& blocking, std::string_view origin, std::string token,
             ApiOptions options) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  net::HttpClient client(blocking, options.timeout);
  client.set_body_limit(options.body_limit);
  if (options.proxies) client.set_proxy_resolver(options.proxies);
  return Api(std::move(client), std::string(origin), std::move(token), std::move(options));
}

asio::awaitable<ApiResult<std::string>> send_request(const Api& api, ApiRequest request) {
  if (!is_sendable_token(api.token())) {
    co_return ApiError(Unreachable{"the sign-in token cannot be sent"});
  }
  // The token travels in clear only to this computer.
  if (auto parsed = parse_web_address(api.origin()); !parsed || parsed->has_fragment()) {
    co_return ApiError(Unreachable{"the service address is not valid"});
  }
  if (!net::may_carry_token(api.origin())) {
    co_return ApiError(Unreachable{"the service address must use https outside this computer"});
  }

  net::HttpRequest http_request;
  http_request.method = request.method;
  http_request.url = api.origin() + request.path;
  if (!request.query.empty()) http_request.url += "?" + form_encode(request.query);
  http_request.headers.emplace_back("Authorization", "Bearer " + api.token());
  if (!request.content_type.empty()) {
    http_request.headers.emplace_back("Content-Type", request.content_type);
  }
  http_request.body = std::move(request.body);

  const auto& waits = api.options().retry_waits;
  for (std::size_t attempt = 0;; ++attempt) {
    auto outcome = co_await api.client().send(http_request);
    if (auto* error = std::get_if<net::TransportError>(&outcome)) {
      auto text = transport_error_text(*error);
      if (error->kind == net::FailureKind::Connect && attempt < waits.size()) {
        api_logger()->info("no connection to the server ({}); trying again", text);
        api_logger()->debug("the connection failed: {}", error->text);
        if (api.options().wait) {
          co_await api.options().wait(waits[attempt]);
        } else {
          co_await pause_for(waits[attempt]);
        }
        continue;
      }
      api_logger()->debug("the request failed: {}", error->text);
      co_return ApiError(Unreachable{text});
    }
    auto& response = std::get<net::HttpResponse>(outcome);
    std::optional<std::string> retry_after;
    if (auto it = response.headers.find(http::field::retry_after); it != response.headers.end()) {
      std::string_view value = it->value();
      bool printable = true;
      for (unsigned char c : value) {
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) printable = false;
      }
      if (printable) retry_after = std::string(value);
    }
    std::string body = decode_utf8_lossy(response.body);
    if (response.status >= 200 && response.status <= 299) co_return body;
    // Only a 401 to the token itself signs out: one from a host that a
    // redirect sent the request to without it is that host's refusal.
    if (response.status == 401 && !response.authorization_dropped) co_return ApiError(SignedOut{});
    co_return ApiError(read_refusal(response.status, retry_after, body));
  }
}

Refused read_refusal(unsigned status, const std::optional<std::string>& retry_after_header,
                     std::string_view body) {
  Refused out;
  out.status = static_cast<std::uint16_t>(status);
  out.message = refusal_message(body, status);
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return out;
  auto detail = parsed->find("detail");
  if (detail == parsed->end() || !detail->is_object()) return out;
  auto code = detail->find("code");
  if (code == detail->end() || !code->is_string()) return out;
  auto code_text = trim_unicode(code->get_ref<const std::string&>());
  if (code_text.empty()) return out;
  out.code = std::string(code_text);
  if (retry_after_header) out.retry_after = parse_retry_after(*retry_after_header);
  if (!out.retry_after) {
    auto value = detail->find("retry_after");
    if (value != detail->end() && (value->is_number_unsigned() || value->is_number_integer())) {
      out.retry_after = json_u64(*value);
    }
  }
  auto session = detail->find("session_id");
  if (session != detail->end() && session->is_string()) {
    out.session_id = checked_session_id(session->get_ref<const std::string&>());
  }
  return out;
}

std::string refusal_message(std::string_view body, unsigned status) {
  return cut_text(refusal_text(body, status), kServiceMessageChars);
}

std::string api_error_text(const ApiError& error) {
  if (std::holds_alternative<SignedOut>(error)) {
    return "You're signed out of Tessavon. Open Tessavon, sign in, then try again.";
  }
  if (auto* refused = std::get_if<Refused>(&error)) return refused->message;
  const auto& unreachable = std::get<Unreachable>(error);
  if (unreachable.unreadable) {
    return fmt::format("Tessavon answered, but its answer could not be read: {}",
                       unreachable.message);
  }
  return fmt::format("Tessavon could not be reached: {}", unreachable.message);
}

ApiError unreadable_answer(std::string_view endpoint, std::string_view why) {
  std::string message = fmt::format("unexpected answer from {}", endpoint);
  if (!why.empty()) message += fmt::format(": {}", why);
  return Unreachable{std::move(message), true};
}

std::string transport_error_text(const net::TransportError& error) {
  switch (error.kind) {
    case net::FailureKind::Timeout:
      return "the server did not answer in time";
    case net::FailureKind::Connect:
      return "no connection to the server";
    case net::FailureKind::Other:
      break;
  }
  return error.text;
}

bool is_plain_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> checked_session_id(std::optional<std::string_view> id) {
  if (!id) return std::nullopt;
  auto trimmed = trim_unicode(*id);
  if (!is_plain_id(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    encode(name, out);
    out.push_back('=');
    encode(value, out);
  }
  return out;
}

}  // namespace tessavon
