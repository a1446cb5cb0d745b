#include "service/live_start.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"

namespace tessavon {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// The three values in their order, from the object's keys or the array's items.
Result<LiveStart> read_values(const json* id, const json* status, const json* reused) {
  if (id == nullptr) return internal("the session id is missing");
  if (!id->is_string()) return internal("the session id is not text");
  LiveStart out;
  auto checked = checked_session_id(id->get_ref<const std::string&>());
  if (!checked) return internal("the session id is not a plain id");
  out.session_id = std::move(*checked);
  if (status != nullptr) {
    if (!status->is_string()) return internal("the status is not text");
    out.status = status->get<std::string>();
  }
  if (reused != nullptr) {
    if (!reused->is_boolean()) return internal("reused is not true or false");
    out.reused = reused->get<bool>();
  }
  return out;
}

}  // namespace

bool is_waiting_code(std::string_view code) {
  return code == kMeetingInProgress || code == kNotetakerRecording || code == kNotetakerJoining;
}

std::string live_start_body(const LiveStartRequest& request) {
  ordered_json body;
  body["title"] = request.title;
  body["disclosed"] = request.disclosed;
  body["app"] = text_or_null(request.app);
  body["meet_code"] = text_or_null(request.meet_code);
  body["call_started_at"] = request.call_started_at;
  body["continues"] = text_or_null(request.continues);
  body["manual"] = request.manual;
  body["force"] = request.force;
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<LiveStart> read_live_start(std::string_view body) {
  auto parsed = parse_strict(body);
  if (!parsed) return internal("not one JSON value with unique keys");
  if (parsed->is_object()) {
    auto find = [&](const char* key) -> const json* {
      auto it = parsed->find(key);
      return it == parsed->end() ? nullptr : &*it;
    };
    return read_values(find("session_id"), find("status"), find("reused"));
  }
  if (parsed->is_array()) {
    const auto& items = *parsed;
    if (items.empty() || items.size() > 3) return internal("an array of the wrong length");
    return read_values(&items[0], items.size() > 1 ? &items[1] : nullptr,
                       items.size() > 2 ? &items[2] : nullptr);
  }
  return internal("neither an object nor an array");
}

boost::asio::awaitable<ApiResult<LiveStart>> request_live_start(const Api& api,
                                                                LiveStartRequest request) {
  ApiRequest post;
  post.method = boost::beast::http::verb::post;
  post.path = "/v1/live/start";
  post.body = live_start_body(request);
  post.content_type = "application/json";
  auto answer = co_await send_request(api, std::move(post));
  if (auto* error = std::get_if<ApiError>(&answer)) co_return *error;
  auto grant = read_live_start(std::get<std::string>(answer));
  if (!grant) {
    co_return unreadable_answer("/v1/live/start", grant.error());
  }
  co_return std::move(grant.value());
}

}  // namespace tessavon
