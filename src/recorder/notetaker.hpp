#pragma once
// The service's own notetaker. For a call that nothing records here the
// recorder asks the service, at a steady pace, whether this account's
// notetaker records it, and shows the answer as the status field
// `notetaker` (the floating bar follows it). After the notetaker took a
// recording over it checks that the notetaker's meeting is this account's
// before the report link points at it; the "Back to your work" card asks
// the same question about a call that has just ended, and the bar can end
// the notetaker's meeting. Ask numbers and the sign-in generation make late
// answers harmless: each task reaches the recorder only through its
// command channel.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/task.hpp"
#include "recorder/call_record.hpp"
#include "recorder_api/commands.hpp"
#include "service/api.hpp"
#include "service/endpoints.hpp"
#include "state/resume_card.hpp"

namespace tessavon {

struct Recorder;
struct RecordingContext;
struct ReportWatchContext;

inline constexpr auto kNotetakerAskEvery = std::chrono::seconds(20);
inline constexpr auto kNotetakerAskAfterNotFound = std::chrono::seconds(300);
inline constexpr auto kNotetakerAnswerWait = std::chrono::seconds(60);
inline constexpr std::size_t kIgnoredNotetakerSessions = 10;

// The question whether this account's notetaker records a call.
struct NotetakerQuestion {
  CallRecord call;
  // The latest answer that named a meeting.
  std::optional<NotetakerSession> answer;
  // No question before this instant.
  std::optional<MonoInstant> not_before;
  // When the question now out was sent; none while none is out.
  std::optional<MonoInstant> asked_at;
  // The number of the question now out.
  std::uint64_t ask_id = 0;
  // Stays while no call is seen (a Record press met the recording notetaker).
  bool keep_without_call = false;
};

// The answer to question `ask_id`: the notetaker's meeting, no meeting, or
// the service error.
struct NotetakerAnswer {
  std::uint64_t ask_id = 0;
  ApiResult<std::optional<NotetakerSession>> outcome;
};

// What the recorder keeps for the "Back to your work" card from one call
// watch tick to the next (`recorder/work_back` chooses what a tick does with it).
struct WorkBackState {
  // Meeting sessions known before the call; the card never follows one of them.
  std::vector<std::string> sessions;
  // The windows noted before the call.
  std::optional<std::vector<WorkWindow>> windows;
  // The meeting session whose report the card follows.
  std::optional<std::string> session;
  // The kept card's session, added to `sessions` when the windows are noted.
  std::optional<std::string> carried;
  // Set while a call is watched.
  std::optional<MonoInstant> call_since;
  // Unset while the call goes on.
  std::optional<MonoInstant> ended_at;
  // Set once the card was offered.
  std::optional<MonoInstant> offered_at;
  // When the service was last asked about the notetaker for this call.
  std::optional<MonoInstant> asked_at;
  // The record's number: a notetaker answer counts only with the same number.
  std::uint64_t serial = 0;
  // Whether `carried` joins `sessions` when the windows are noted.
  bool carry = false;

  bool operator==(const WorkBackState&) const = default;
};

// A fresh question about `call`: no answer, nothing out, the next ask number.
NotetakerQuestion new_question(CallRecord call);

enum class AnswerTaken {
  Stale,  // another ask number, or no question out: nothing changed
  Taken,
  Over,  // taken, and the question is over
};

// Takes `answer` into `question` at `now`; sessions in `ignored` count as
// no meeting.
AnswerTaken take_answer(NotetakerQuestion& question, const NotetakerAnswer& answer,
                        const std::vector<std::string>& ignored, MonoInstant now);

// Forgets the answer and the question out; the next question goes 20 s
// from `now` under a new number.
void reset_question(NotetakerQuestion& question, MonoInstant now);

// Writes the notetaker view into the status block (none while a recording
// runs); whether session, since or title changed. Does not publish.
bool sync_notetaker_view(Recorder& recorder);

// A Record press met the account's notetaker recording `call` as
// `session`: the question is brought to that session (unless the user
// ended it from the bar).
void bring_question_to(Recorder& recorder, const CallRecord& call, const std::string& session);

// The call watch's step: keeps the question current and sends it when it
// is due; whether the notetaker view changed. Does not publish.
bool keep_notetaker_question(Recorder& recorder, RecordingContext& context);

// `NotetakerAnswer`, `ResumeNotetakerAnswer` and `EndNotetaker` (whose
// precondition the handler has checked) as the recorder takes them.
void take_notetaker_answer(Recorder& recorder, const RecorderCommand::NotetakerAnswer& command);
void take_resume_answer(Recorder& recorder, const RecorderCommand::ResumeNotetakerAnswer& command);
asio::awaitable<void> end_notetaker(Recorder& recorder, RecordingContext& context,
                                    RecorderCommand::EndNotetaker& command);

// Whether the card's record takes the notetaker's meeting `answer` to its
// question `request` as the session to follow: only while the call is
// watched and the card not offered, for the record's own number, and never
// a session known before the call. Keeps it when it does.
bool take_card_answer(WorkBackState& state, const std::string& answer, std::uint64_t request);

// What the owner check of the notetaker's meeting needs.
struct OwnerCheck {
  std::string origin;
  std::string token;
  std::string notetaker_session;
  // The report link shown when the check started.
  std::string expected;
  // The waiting call that waits for the confirmation, if any.
  std::optional<std::uint64_t> ask_id;
  // With the report watch on: what it needs, and the recording's own meeting.
  std::shared_ptr<ReportWatchContext> watch;
  std::optional<std::string> own_session;
};

// Asks the service whether the notetaker's meeting is this account's: when
// it is, the report link and the waiting call move to it. Then follows the
// report of whichever meeting it found to be the account's.
asio::awaitable<void> check_notetaker_owner(OwnerCheck check, CommandSender commands,
                                            boost::asio::thread_pool& blocking, ApiOptions options);

// Starts `check_notetaker_owner` after a hand-off from the recording
// `own_session`, whose report link is `expected`.
void start_owner_check(Recorder& recorder, RecordingContext& context,
                       const std::string& notetaker_session, const std::string& own_session,
                       const std::string& expected);

// The card's question about an ended call: the meeting the notetaker
// records, if any, goes to the recorder as `ResumeNotetakerAnswer`.
struct CardQuestion {
  std::string origin;
  std::string token;
  std::string app;
  std::string call_started_at;
  std::optional<std::string> meet_code;
  std::uint64_t generation = 0;
  std::uint64_t request = 0;
};
asio::awaitable<void> ask_notetaker_for_card(CardQuestion question, CommandSender commands,
                                             boost::asio::thread_pool& blocking,
                                             ApiOptions options);

}  // namespace tessavon
