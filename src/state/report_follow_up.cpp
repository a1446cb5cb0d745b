#include "state/report_follow_up.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/pause.hpp"
#include "base/unicode.hpp"
#include "service/endpoints.hpp"
#include "state/app_state.hpp"

namespace tessavon {
namespace {

using nlohmann::json;

std::shared_ptr<spdlog::logger> report_follow_up_logger() {
  static auto l = log::get("resume_call");
  return l;
}

constexpr std::size_t kItemTextLimit = 200;

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A whole number of 0 or more.
std::optional<std::uint64_t> whole(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (value->is_number_float()) {
    const double d = value->get<double>();
    if (std::isfinite(d) && d >= 0 && std::floor(d) == d && d < 9.0e15) {
      return static_cast<std::uint64_t>(d);
    }
  }
  return std::nullopt;
}

const char* state_words(CallFollowUp::State state) {
  switch (state) {
    case CallFollowUp::State::NotRecorded:
      return "not recorded";
    case CallFollowUp::State::Preparing:
      return "being written";
    case CallFollowUp::State::Ready:
      return "read";
    case CallFollowUp::State::NoReport:
      return "none is coming";
    case CallFollowUp::State::Failed:
      return "could not be read";
  }
  return "";
}

std::optional<json> read_object(const ApiResult<std::string>& answer) {
  const auto* body = std::get_if<std::string>(&answer);
  if (body == nullptr) return std::nullopt;
  json parsed = json::parse(*body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// The follow-up of a written report: "ready", or "failed" when neither
// source could be read.
asio::awaitable<CallFollowUp> read_follow_up(const Api& api, const std::string& session,
                                             const std::string& page) {
  ApiRequest tasks_request;
  tasks_request.path = "/v1/tasks";
  tasks_request.query = {{"sync", "true"}, {"session_id", session}};
  auto tasks_answer = co_await send_request(api, std::move(tasks_request));
  std::optional<std::vector<FollowUpItem>> tasks;
  if (auto object = read_object(tasks_answer)) {
    const auto unreadable = whole(member(*object, "unreadable_meetings"));
    const json* list = member(*object, "tasks");
    if ((!unreadable || *unreadable == 0) && list != nullptr && list->is_array()) {
      tasks.emplace();
      for (const auto& task : *list) {
        const json* id = member(task, "session_id");
        if (id == nullptr || !id->is_string() || id->get<std::string>() != session) continue;
        if (auto item = task_follow_up_item(session, page, task)) tasks->push_back(*item);
      }
    }
  }

  ApiRequest relay_request;
  relay_request.path = "/v1/meeting-relay";
  auto relay_answer = co_await send_request(api, std::move(relay_request));
  std::optional<std::vector<FollowUpItem>> relay;
  if (auto object = read_object(relay_answer)) {
    const json* list = member(*object, "items");
    if (list != nullptr && list->is_array()) {
      relay.emplace();
      for (const auto& one : *list) {
        if (auto item = relay_follow_up_item(session, page, one)) relay->push_back(*item);
      }
    }
  }

  CallFollowUp out;
  out.link = page;
  if (!tasks && !relay) {
    out.state = CallFollowUp::State::Failed;
    co_return out;
  }
  out.state = CallFollowUp::State::Ready;
  out.partial = !tasks || !relay;
  if (tasks) out.items = std::move(*tasks);
  if (relay) out.items.insert(out.items.end(), relay->begin(), relay->end());
  if (out.items.size() > kFollowUpItems) {
    out.more = out.items.size() - kFollowUpItems;
    out.items.resize(kFollowUpItems);
  }
  co_return out;
}

}  // namespace

std::optional<std::string> clean_item_text(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string text(trim_unicode(value->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  const auto points = code_points(text);
  if (points.size() <= kItemTextLimit) return text;
  return utf8_text(std::u32string_view(points).substr(0, kItemTextLimit)) + "\u2026";
}

std::string item_link(const std::string& report_page, const json* line) {
  const auto n = whole(line);
  if (!n) return report_page;
  return report_page + "?tab=transcript&line=" + std::to_string(*n);
}

std::optional<FollowUpItem> task_follow_up_item(std::string_view, const std::string& report_page,
                                                const json& task) {
  const json* status = member(task, "status");
  if (status == nullptr || !status->is_string()) return std::nullopt;
  const auto& word = status->get_ref<const std::string&>();
  std::string label;
  if (word == "todo" || word == "open") {
    label = "To do";
  } else if (word == "in_progress") {
    label = "In progress";
  } else if (word == "suggested") {
    label = "Suggested";
  } else {
    return std::nullopt;
  }
  auto text = clean_item_text(member(task, "text"));
  if (!text) return std::nullopt;
  return FollowUpItem{"task",           std::move(label),
                      std::move(*text), std::nullopt,
                      std::nullopt,     item_link(report_page, member(task, "source_sequence"))};
}

std::optional<FollowUpItem> relay_follow_up_item(std::string_view session,
                                                 const std::string& report_page, const json& item) {
  const json* status = member(item, "status");
  const json* source = member(item, "source");
  if (status == nullptr || *status != "open" || source == nullptr || !source->is_object()) {
    return std::nullopt;
  }
  const json* id = member(*source, "session_id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != session) {
    return std::nullopt;
  }
  const json* kind = member(item, "kind");
  std::string label;
  std::string kind_word;
  if (kind != nullptr && *kind == "change") {
    kind_word = "change";
    label = "Coming meeting";
  } else if (kind != nullptr && *kind == "answer") {
    kind_word = "answer";
    label = "Earlier question";
  } else {
    return std::nullopt;
  }
  auto text = clean_item_text(member(item, "title"));
  if (!text) return std::nullopt;
  return FollowUpItem{std::move(kind_word),
                      std::move(label),
                      std::move(*text),
                      clean_item_text(member(item, "detail")),
                      clean_item_text(member(*source, "quote")),
                      item_link(report_page, member(*source, "sequence"))};
}

std::string no_report_reason(std::string_view code) {
  if (code == "nothing_captured") return "Nothing was recorded, so there is no report.";
  if (code == "insufficient_speech" || code == "heard_almost_nothing") {
    return "Too little was said for a report.";
  }
  if (code == "daily_cap" || code == "no_minutes") return "Your plan's limit left this report out.";
  if (code == "not_produced") {
    return "The report could not be written. You can ask for it again on the report page.";
  }
  return "There is no report for this call.";
}

asio::awaitable<void> follow_call_report(AppState& shared, std::string session, std::string origin,
                                         std::string token, std::uint64_t serial,
                                         FollowUpOptions options) {
  const auto page = report_path(session);
  if (!page || options.blocking == nullptr) co_return;
  const Clock& clock = options.clock != nullptr ? *options.clock : real_clock();
  std::function<asio::awaitable<void>(std::chrono::seconds)> wait = options.wait;
  if (!wait) wait = pause_for;
  const Api api = make_api(*options.blocking, origin, token, options.api);
  const auto started = clock.mono();
  unsigned failed_connections = 0;
  for (;;) {
    CallFollowUp next;
    next.link = *page;
    auto answer = co_await fetch_summaries(api, session);
    if (const auto* summary = std::get_if<SummaryState>(&answer)) {
      failed_connections = 0;
      if (summary->kind == SummaryState::Kind::Pending) {
        next.state = CallFollowUp::State::Preparing;
      } else if (summary->kind == SummaryState::Kind::NoReport) {
        next.state = CallFollowUp::State::NoReport;
        next.reason = no_report_reason(summary->reason);
      } else {
        next = co_await read_follow_up(api, session, *page);
      }
    } else {
      const auto& error = std::get<ApiError>(answer);
      if (std::holds_alternative<Unreachable>(error) && failed_connections < 2) {
        ++failed_connections;
        co_await wait(options.interval);
        continue;
      }
      failed_connections = 0;
      next.state = CallFollowUp::State::Failed;
    }

    const bool kept = shared.resume_card.change([&](std::optional<ResumeCard>& slot) {
      if (!slot || slot->serial != serial) return false;
      slot->call = next;
      return true;
    });
    if (!kept) {
      report_follow_up_logger()->info(
          "resume: the card went; its call's report is no longer followed");
      co_return;
    }
    if (next.state != CallFollowUp::State::Preparing) {
      report_follow_up_logger()->info("resume: the call's report: {}", state_words(next.state));
      co_return;
    }
    if (clock.mono() - started >= kFollowUpGiveUp) {
      report_follow_up_logger()->info(
          "resume: the call's report is taking long; no longer followed");
      co_return;
    }
    co_await wait(options.interval);
  }
}

}  // namespace tessavon
