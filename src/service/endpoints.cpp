#include "service/endpoints.hpp"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"

namespace tessavon {

namespace asio = boost::asio;

namespace {

namespace http = boost::beast::http;
using nlohmann::json;

const ApiError kBadId = Unreachable{"the meeting session id is not valid"};

std::optional<json> parse_body_json(std::string_view body) {
  auto parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

bool non_blank_text(const json& value) {
  return value.is_string() && !trim_unicode(value.get_ref<const std::string&>()).empty();
}

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    auto b = static_cast<unsigned char>(text[i]);
    i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string_view verdict_name(EndVerdict verdict) {
  switch (verdict) {
    case EndVerdict::Kept:
      return "Kept";
    case EndVerdict::TooShort:
      return "TooShort";
    case EndVerdict::NotKept:
      return "NotKept";
  }
  return "Kept";
}

Result<std::string> meeting_session_path(std::string_view id, std::string_view suffix) {
  if (!is_plain_id(id)) return fail("The meeting session id is not valid.");
  return fmt::format("/v1/meeting-sessions/{}{}", id, suffix);
}

ApiResult<Me> read_me(std::string_view body) {
  auto unexpected = [](const std::string& why) -> ApiResult<Me> {
    return unreadable_answer("/v1/users/me", why);
  };
  // A known key given twice is a broken answer (the reader would keep the last one).
  std::string duplicate;
  std::map<std::string, int> seen;
  json::parser_callback_t count = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if ((key == "email" || key == "full_name" || key == "transcription_language") &&
          ++seen[key] == 2 && duplicate.empty()) {
        duplicate = key;
      }
    }
    return true;
  };
  json parsed;
  try {
    parsed = json::parse(body, count);
  } catch (const json::exception& e) {
    return unexpected(e.what());
  }
  if (!duplicate.empty()) return unexpected(fmt::format("duplicate field `{}`", duplicate));
  if (!parsed.is_object()) return unexpected("the answer is not an object");
  Me me;
  if (auto it = parsed.find("email"); it != parsed.end()) {
    if (!it->is_string()) return unexpected("`email` is not a text");
    me.email = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"full_name", &me.full_name},
                            std::pair{"transcription_language", &me.transcription_language}}) {
    auto it = parsed.find(key);
    if (it == parsed.end() || it->is_null()) continue;
    if (!it->is_string()) return unexpected(fmt::format("`{}` is not a text", key));
    *field = it->get<std::string>();
  }
  return me;
}

EndVerdict read_end_verdict(std::string_view body) {
  auto parsed = parse_body_json(body);
  if (!parsed || !parsed->is_object()) return EndVerdict::Kept;
  auto it = parsed->find("not_kept");
  if (it == parsed->end() || !it->is_string()) return EndVerdict::Kept;
  auto text = trim_unicode(it->get_ref<const std::string&>());
  if (text.empty()) return EndVerdict::Kept;
  return text == "too_short" ? EndVerdict::TooShort : EndVerdict::NotKept;
}

SummaryState read_summaries(std::string_view body) {
  SummaryState pending;
  auto parsed = parse_body_json(body);
  if (!parsed || !parsed->is_object()) return pending;
  if (auto availability = parsed->find("availability");
      availability != parsed->end() && availability->is_object()) {
    auto state = availability->find("state");
    if (state != availability->end() && state->is_string()) {
      const auto& text = state->get_ref<const std::string&>();
      if (text == "ready") return {SummaryState::Kind::Ready, ""};
      for (const char* reason : {"nothing_captured", "insufficient_speech", "heard_almost_nothing",
                                 "daily_cap", "no_minutes", "not_produced"}) {
        if (text == reason) return {SummaryState::Kind::NoReport, text};
      }
      return pending;
    }
  }
  auto summaries = parsed->find("summaries");
  if (summaries == parsed->end() || !summaries->is_array()) return pending;
  for (const auto& summary : *summaries) {
    if (!summary.is_object()) continue;
    auto type = summary.find("summary_type");
    if (type != summary.end() && type->is_string() &&
        type->get_ref<const std::string&>() != "full_summary") {
      continue;
    }
    auto data = summary.find("structured_data");
    if (data == summary.end() || !data->is_object()) continue;
    for (const char* key : {"purpose", "takeaways", "detailed_sections", "concise_summary"}) {
      auto it = data->find(key);
      if (it == data->end()) continue;
      if (non_blank_text(*it) || ((it->is_array() || it->is_object()) && !it->empty())) {
        return {SummaryState::Kind::Ready, ""};
      }
    }
  }
  return pending;
}

std::optional<std::int64_t> parse_since(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    int scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) millis += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int64_t offset_minutes = 0;
  if (i == s.size()) {
    // No offset: the time is read as UTC.
  } else if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
  } else if ((s[i] == '+' || s[i] == '-') && i + 6 == s.size() && s[i + 3] == ':') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                         second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

ApiResult<std::optional<NotetakerSession>> read_notetaker(std::string_view body) {
  auto parsed = parse_body_json(body);
  if (!parsed || !parsed->is_object()) {
    return unreadable_answer("/v1/live/notetaker");
  }
  auto id = parsed->find("session_id");
  if (id == parsed->end() || !id->is_string()) return std::optional<NotetakerSession>();
  auto checked = checked_session_id(id->get_ref<const std::string&>());
  if (!checked) return std::optional<NotetakerSession>();
  NotetakerSession session;
  session.session_id = *checked;
  if (auto since = parsed->find("since"); since != parsed->end() && since->is_string()) {
    session.since = parse_since(since->get_ref<const std::string&>());
  }
  if (auto title = parsed->find("title"); title != parsed->end() && title->is_string()) {
    auto trimmed = trim_unicode(title->get_ref<const std::string&>());
    if (!trimmed.empty()) session.title = first_chars(trimmed, 200);
  }
  return std::optional<NotetakerSession>(std::move(session));
}

asio::awaitable<ApiResult<Me>> fetch_me(const Api& api) {
  ApiRequest request;
  request.path = "/v1/users/me";
  auto answer = co_await send_request(api, std::move(request));
  if (auto* error = std::get_if<ApiError>(&answer)) co_return *error;
  co_return read_me(std::get<std::string>(answer));
}

asio::awaitable<ApiResult<EndVerdict>> end_meeting(const Api& api, std::string_view id) {
  auto path = meeting_session_path(id);
  if (!path.ok()) co_return kBadId;
  ApiRequest request;
  request.method = http::verb::patch;
  request.path = path.value();
  request.body = R"({"status":"completed"})";
  request.content_type = "application/json";
  auto answer = co_await send_request(api, std::move(request));
  if (auto* error = std::get_if<ApiError>(&answer)) co_return *error;
  co_return read_end_verdict(std::get<std::string>(answer));
}

asio::awaitable<ApiResult<SummaryState>> fetch_summaries(const Api& api, std::string_view id) {
  auto path = meeting_session_path(id, "/summaries");
  if (!path.ok()) co_return kBadId;
  ApiRequest request;
  request.path = path.value();
  request.query = {{"summary_type", "full_summary"}};
  auto answer = co_await send_request(api, std::move(request));
  if (auto* error = std::get_if<ApiError>(&answer)) co_return *error;
  co_return read_summaries(std::get<std::string>(answer));
}

asio::awaitable<ApiResult<std::optional<NotetakerSession>>> fetch_notetaker(
    const Api& api, std::string app, std::string call_started_at,
    std::optional<std::string> meet_code) {
  ApiRequest request;
  request.path = "/v1/live/notetaker";
  request.query = {{"app", std::move(app)}, {"call_started_at", std::move(call_started_at)}};
  if (meet_code) request.query.emplace_back("meet_code", std::move(*meet_code));
  auto answer = co_await send_request(api, std::move(request));
  if (auto* error = std::get_if<ApiError>(&answer)) co_return *error;
  co_return read_notetaker(std::get<std::string>(answer));
}

}  // namespace tessavon
