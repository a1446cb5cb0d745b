#include "recorder/notetaker.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "recorder/recording.hpp"
#include "service/reports.hpp"
#include "state/app_state.hpp"
#include "state/local_state.hpp"
#include "state/settings.hpp"

namespace tessavon {
namespace {

std::shared_ptr<spdlog::logger> notetaker_logger() {
  return log::get("recorder");
}

constexpr const char* kNotetakerRecording = "notetaker_recording";
constexpr const char* kNotetakerStopped =
    "Stopped. Your notetaker leaves the call, and the report is being written in Tessavon.";

bool listed(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Asks the service about `call` and hands the outcome to the recorder as
// the answer to question `ask_id`. An answer that finds the loop gone is lost.
asio::awaitable<void> ask_notetaker(boost::asio::thread_pool& blocking, ApiOptions options,
                                    std::string origin, std::string token, CallRecord call,
                                    std::uint64_t ask_id, CommandSender commands) {
  const Api api = make_api(blocking, origin, std::move(token), std::move(options));
  auto outcome = co_await fetch_notetaker(api, std::string(call_app_key(call.app)),
                                          rfc3339_utc(call.first_seen), call.meet_code);
  auto answer =
      std::make_shared<const NotetakerAnswer>(NotetakerAnswer{ask_id, std::move(outcome)});
  RecorderCommand command{RecorderCommand::NotetakerAnswer{std::move(answer)}};
  co_await commands.send(std::move(command));
}

void send_question(Recorder& r, RecordingContext& ctx, NotetakerQuestion& question,
                   const std::string& token) {
  question.asked_at = r.clock.mono();
  question.ask_id = next_ask_id();
  if (ctx.blocking == nullptr) return;
  auto* blocking = ctx.blocking;
  auto options = ctx.api_options;
  auto origin = current_origin(r.shared);
  auto call = question.call;
  auto commands = r.shared.commands;
  const std::uint64_t ask_id = question.ask_id;
  spawn_task(ctx.executor, "notetaker question",
             [blocking, options, origin, token, call, ask_id, commands] {
               return ask_notetaker(*blocking, options, origin, token, call, ask_id, commands);
             });
}

}  // namespace

NotetakerQuestion new_question(CallRecord call) {
  NotetakerQuestion question;
  question.call = std::move(call);
  question.ask_id = next_ask_id();
  return question;
}

AnswerTaken take_answer(NotetakerQuestion& q, const NotetakerAnswer& answer,
                        const std::vector<std::string>& ignored, MonoInstant now) {
  if (answer.ask_id != q.ask_id || !q.asked_at) return AnswerTaken::Stale;
  q.asked_at.reset();

  auto delay = std::chrono::duration_cast<std::chrono::seconds>(kNotetakerAskEvery);
  bool failed = false;
  if (const auto* found = std::get_if<std::optional<NotetakerSession>>(&answer.outcome)) {
    if (*found && !listed(ignored, (*found)->session_id)) {
      q.answer = **found;
    } else {
      q.answer.reset();
    }
  } else {
    const auto& error = std::get<ApiError>(answer.outcome);
    const auto* refused = std::get_if<Refused>(&error);
    if (std::holds_alternative<SignedOut>(error)) {
      q.answer.reset();
    } else if (refused != nullptr && refused->status == 404) {
      delay = kNotetakerAskAfterNotFound;
      notetaker_logger()->info(
          "the server does not say whether this account's notetaker records the call; asking "
          "again in {} s",
          delay.count());
      q.answer.reset();
    } else {
      // A passing failure keeps what was shown, and the question.
      notetaker_logger()->debug(
          "could not ask whether this account's notetaker records the call ({}); asking again "
          "in {} s",
          api_error_text(error), delay.count());
      failed = true;
    }
  }
  q.not_before = now + delay;
  if (!failed && !q.answer && q.keep_without_call) return AnswerTaken::Over;
  return AnswerTaken::Taken;
}

void reset_question(NotetakerQuestion& q, MonoInstant now) {
  q.answer.reset();
  q.asked_at.reset();
  q.not_before = now + kNotetakerAskEvery;
  q.ask_id = next_ask_id();
}

bool sync_notetaker_view(Recorder& r) {
  std::optional<NotetakerMeeting> view;
  if (!r.recording) {
    const auto& ignored = r.ignored_notetaker_sessions;
    std::optional<std::string> confirmed;
    if (r.waiting && r.waiting->notetaker_session &&
        !listed(ignored, *r.waiting->notetaker_session)) {
      confirmed = r.waiting->notetaker_session;
    }
    std::optional<NotetakerMeeting> answered;
    if (r.question && r.question->answer && !listed(ignored, r.question->answer->session_id)) {
      const auto& a = *r.question->answer;
      answered = NotetakerMeeting{a.session_id, a.since, a.title};
    }
    if (confirmed && !(answered && answered->session == *confirmed)) {
      view = NotetakerMeeting{*confirmed, std::nullopt, std::nullopt};
    } else {
      view = answered;
    }
  }
  const auto previous = r.shared.status.change([&](RecorderSnapshot& b) {
    auto was = b.notetaker;
    b.notetaker = view;
    return was;
  });
  if (!view && previous) {
    notetaker_logger()->info("no notetaker of this account is shown recording the call any more");
  } else if (view && (!previous || previous->session != view->session)) {
    notetaker_logger()->info(
        "this account's notetaker records the call as session {}; the floating bar is "
        "for it",
        view->session);
  }
  return previous != view;
}

void bring_question_to(Recorder& r, const CallRecord& call, const std::string& session) {
  if (listed(r.ignored_notetaker_sessions, session)) return;
  std::optional<NotetakerQuestion> question = std::move(r.question);
  r.question.reset();
  if (!question || !same_call(question->call, call)) {
    question = new_question(call);
    question->keep_without_call = true;
  }
  if (!question->answer || question->answer->session_id != session) {
    question->answer = NotetakerSession{session, std::nullopt, std::nullopt};
    question->not_before.reset();
    question->asked_at.reset();
    question->ask_id = next_ask_id();
  }
  r.question = std::move(question);
}

bool keep_notetaker_question(Recorder& r, RecordingContext& ctx) {
  // 1. A recording asks nothing.
  if (r.recording) {
    r.question.reset();
    return false;
  }

  // 2. The call to ask about.
  std::optional<CallRecord> call;
  if (r.waiting) {
    if (r.waiting->code == kNotetakerRecording) call = r.waiting->call;
  } else {
    call = r.held;
  }

  // 3. The question for it.
  const auto token = r.shared.token.current_token();
  if (!token) {
    r.question.reset();
  } else if (!r.question) {
    if (call) r.question = new_question(*call);
  } else if (!call) {
    if (!r.question->keep_without_call) r.question.reset();
  } else if (same_call(r.question->call, *call)) {
    r.question->keep_without_call = false;
  } else {
    r.question = new_question(*call);
  }

  // 4. The view.
  const bool changed = sync_notetaker_view(r);

  // 5. A question that is due goes out; one unanswered for a minute goes out again.
  if (r.question && token) {
    NotetakerQuestion& q = *r.question;
    const auto now = r.clock.mono();
    const bool due = q.asked_at ? now - *q.asked_at >= kNotetakerAnswerWait
                                : !q.not_before || now >= *q.not_before;
    if (due) send_question(r, ctx, q, *token);
  }
  return changed;
}

void take_notetaker_answer(Recorder& r, const RecorderCommand::NotetakerAnswer& command) {
  if (!r.question || !command.answer) return;
  const AnswerTaken taken =
      take_answer(*r.question, *command.answer, r.ignored_notetaker_sessions, r.clock.mono());
  if (taken == AnswerTaken::Stale) return;
  if (taken == AnswerTaken::Over) r.question.reset();
  if (!r.recording && sync_notetaker_view(r)) r.publish();
}

bool take_card_answer(WorkBackState& state, const std::string& answer, std::uint64_t request) {
  if (!state.call_since || state.offered_at || state.serial != request ||
      listed(state.sessions, answer)) {
    return false;
  }
  state.session = answer;
  return true;
}

void take_resume_answer(Recorder& r, const RecorderCommand::ResumeNotetakerAnswer& command) {
  if (command.generation != r.generation.borrow()) return;
  take_card_answer(r.work_back, command.answer, command.request);
}

asio::awaitable<void> end_notetaker(Recorder& r, RecordingContext& ctx,
                                    RecorderCommand::EndNotetaker& command) {
  const std::string id = command.session_id;
  const auto token = r.shared.token.current_token();
  if (!token) {
    std::move(command.reply).answer(fail(api_error_text(SignedOut{})));
    co_return;
  }
  notetaker_logger()->info("Stop pressed on the notetaker's bar: ending its meeting {}", id);
  const std::string origin = current_origin(r.shared);
  const Api api = make_api(*ctx.blocking, origin, *token, ctx.api_options);
  auto ended = co_await end_meeting(api, id);
  if (const auto* error = std::get_if<ApiError>(&ended)) {
    const std::string sentence = api_error_text(*error);
    notetaker_logger()->warn("the notetaker's meeting {} was not ended: {}", id, sentence);
    std::move(command.reply).answer(fail("Your notetaker could not be stopped. " + sentence));
    co_return;
  }

  // The view leaves the meeting out from now on.
  auto& ignored = r.ignored_notetaker_sessions;
  if (!listed(ignored, id)) ignored.push_back(id);
  while (ignored.size() > kIgnoredNotetakerSessions) ignored.erase(ignored.begin());

  // The call goes on without the notetaker: it is left alone until it is over.
  std::optional<CallRecord> call;
  if (r.waiting) {
    call = r.waiting->call;
  } else if (r.question) {
    call = r.question->call;
  }
  if (r.question) {
    if (r.question->keep_without_call) {
      r.question.reset();
    } else {
      reset_question(*r.question, r.clock.mono());
    }
  }
  const Settings settings = settings_snapshot(r.shared);
  if (call && settings.auto_record) set_held(r, std::move(call), true);
  r.second_press_offer.reset();
  publish_waiting(r);
  r.shared.status.change([&](RecorderSnapshot& b) {
    b.notice = RecorderNotice{RecorderNotice::Kind::Info, kNotetakerStopped, true};
    b.last_report_url = origin + "/history";
  });
  r.ports.windows->focus_portal();
  if (settings.notify_report_ready) start_report_watch(r, ctx, origin, id, true);
  r.publish();
  std::move(command.reply).answer(Status{});
}

// GCC 12 pairs this coroutine's frame allocation with the wrong delete when
// it inlines the frame's destruction (a false -Wmismatched-new-delete: both
// are Asio's own frame operators).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> check_notetaker_owner(OwnerCheck check, CommandSender commands,
                                            boost::asio::thread_pool& blocking,
                                            ApiOptions options) {
  const std::string& notetaker = check.notetaker_session;
  std::optional<std::string> follow = check.own_session;
  const auto path = meeting_session_path(notetaker);
  ApiResult<std::string> answer = ApiError{Unreachable{"not a meeting id"}};
  if (path) {
    const Api api = make_api(blocking, check.origin, check.token, std::move(options));
    ApiRequest request;
    request.path = path.value();
    answer = co_await send_request(api, std::move(request));
  }
  if (api_ok(answer)) {
    RecorderCommand link{RecorderCommand::NotetakerLink{
        check.expected, check.origin + "/post-meeting/" + notetaker}};
    co_await commands.send(std::move(link));
    if (check.ask_id) {
      RecorderCommand confirmed{RecorderCommand::NotetakerConfirmed{notetaker, *check.ask_id}};
      co_await commands.send(std::move(confirmed));
    }
    follow = notetaker;
  } else {
    const auto& error = std::get<ApiError>(answer);
    const auto* refused = std::get_if<Refused>(&error);
    if (refused != nullptr && (refused->status == 403 || refused->status == 404)) {
      notetaker_logger()->info(
          "the notetaker's meeting {} is not this account's; the link stays where it was",
          notetaker);
    } else {
      notetaker_logger()->info(
          "could not ask whose the notetaker's meeting {} is ({}); the link stays where it was",
          notetaker, api_error_text(error));
    }
  }
  if (check.watch && follow) co_await watch_report(*follow, *check.watch, false);
}
#pragma GCC diagnostic pop

void start_owner_check(Recorder& r, RecordingContext& ctx, const std::string& notetaker_session,
                       const std::string& own_session, const std::string& expected) {
  const auto token = r.shared.token.current_token();
  if (!token || ctx.blocking == nullptr) return;
  OwnerCheck check;
  check.origin = current_origin(r.shared);
  check.token = *token;
  check.notetaker_session = notetaker_session;
  check.expected = expected;
  if (r.waiting) check.ask_id = r.waiting->ask_id;
  if (settings_snapshot(r.shared).notify_report_ready) {
    check.watch = report_watch_context(r, ctx, check.origin);
    check.own_session = own_session;
  }
  auto* blocking = ctx.blocking;
  auto options = ctx.api_options;
  auto commands = r.shared.commands;
  spawn_task(ctx.executor, "notetaker owner check", [check, commands, blocking, options] {
    return check_notetaker_owner(check, commands, *blocking, options);
  });
}

asio::awaitable<void> ask_notetaker_for_card(CardQuestion question, CommandSender commands,
                                             boost::asio::thread_pool& blocking,
                                             ApiOptions options) {
  const Api api = make_api(blocking, question.origin, question.token, std::move(options));
  auto outcome =
      co_await fetch_notetaker(api, question.app, question.call_started_at, question.meet_code);
  const auto* found = std::get_if<std::optional<NotetakerSession>>(&outcome);
  if (found == nullptr || !*found) co_return;
  RecorderCommand command{RecorderCommand::ResumeNotetakerAnswer{
      (*found)->session_id, question.generation, question.request}};
  co_await commands.send(std::move(command));
}

}  // namespace tessavon
