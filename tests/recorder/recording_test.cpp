#include "recorder/recording.hpp"

#include <gtest/gtest.h>

#include "service/live_start.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;

TEST(ContinuationTest, SameCallSameOriginWithinThreeMinutesInclusive) {
  ActiveCall active;
  active.session_id = "s-1";
  active.origin = "https://app.example";
  active.app = "zoom";
  active.meet_code = "123";
  active.seen_at = 1'000'000;
  const std::optional<std::string> code = "123";
  const std::optional<std::string> none;
  struct Case {
    const char* origin;
    const char* app;
    std::optional<std::string> code;
    std::int64_t now;
    bool same;
  };
  const Case cases[] = {
      {"https://app.example", "zoom", code, 1'180'000, true},
      {"https://app.example", "zoom", code, 1'000'000, true},
      {"https://app.example", "zoom", code, 1'180'001, false},
      {"https://app.example", "zoom", code, 999'999, false},  // stamped in the future
      {"https://app.example", "zoom", none, 1'000'001, false},
      {"https://app.example/", "zoom", code, 1'000'001, false},
      {"https://app.example", "meet", code, 1'000'001, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_active_call(active, c.origin, c.app, c.code, std::nullopt, c.now), c.same)
        << c.origin << " " << c.app << " " << c.now;
  }
}

TEST(SecondPressTest, WithinAMinuteInclusiveForTheSameCall) {
  const MonoInstant at{std::chrono::seconds(100)};
  CallRecord zoom;
  zoom.app = CallApp::Zoom;
  CallRecord meet;
  meet.app = CallApp::Meet;
  EXPECT_FALSE(second_press_forces(std::nullopt, zoom, at));
  EXPECT_TRUE(second_press_forces(SecondPressOffer{zoom, at}, zoom, at + 60s));
  EXPECT_FALSE(second_press_forces(SecondPressOffer{zoom, at}, zoom, at + 60'001ms));
  EXPECT_TRUE(second_press_forces(SecondPressOffer{std::nullopt, at}, std::nullopt, at + 1s));
  EXPECT_FALSE(second_press_forces(SecondPressOffer{zoom, at}, std::nullopt, at + 1s));
  EXPECT_FALSE(second_press_forces(SecondPressOffer{zoom, at}, meet, at + 1s));
}

TEST(SocketAddressTest, SchemesLanguageAndTheLivePart) {
  EXPECT_EQ(socket_base("http://localhost:8080"), "ws://localhost:8080");
  EXPECT_EQ(socket_base("https://app.example"), "wss://app.example");
  EXPECT_EQ(socket_base("x.example"), "wss://x.example");
  EXPECT_EQ(audio_socket_url(socket_base("http://localhost:8080"), "ID", "", false),
            "ws://localhost:8080/ws/ID/audio-stream?channels=2");
  EXPECT_EQ(audio_socket_url("wss://a", "ID", "pt BR", false),
            "wss://a/ws/ID/audio-stream?channels=2&language=pt+BR");
  EXPECT_EQ(audio_socket_url("wss://a", "ID", "\xC3\xA9", true),
            "wss://a/ws/ID/audio-stream?channels=2&language=%C3%A9&live=1");
  EXPECT_EQ(audio_socket_url("wss://a", "ID", "   ", true),
            "wss://a/ws/ID/audio-stream?channels=2&live=1");
}

TEST(WaitingAnswerTest, RetryAfterIsKeptWithinFiveToSixtySeconds) {
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
      {0, 5}, {3, 5}, {5, 5}, {45, 45}, {300, 60}, {std::nullopt, 30}};
  for (auto [in, out] : cases) EXPECT_EQ(waiting_retry_in(in), out);
}

TEST(WaitingAnswerTest, AnEmptyBlankOrGenericMessageGivesTheCodesText) {
  const std::string fallback = waiting_message("meeting_in_progress");
  for (const char* message : {"", "   ", "The server refused the request (HTTP 409)."}) {
    EXPECT_EQ(waiting_answer_message(message, "meeting_in_progress"), fallback) << message;
  }
  EXPECT_EQ(waiting_answer_message("  Wait a moment.  ", "meeting_in_progress"), "Wait a moment.");
  EXPECT_EQ(waiting_message("something_else"), "Tessavon asks again in a moment.");
}

TEST(TitleTest, DefaultTitlesByApplication) {
  EXPECT_EQ(default_title(std::nullopt), "Live desktop call");
  EXPECT_EQ(default_title(CallApp::Meet), "Google Meet call");
  EXPECT_EQ(default_title(CallApp::Webex), "Live Webex call");
}

TEST(NotificationTest, BodiesBySourceAndWaitingCode) {
  EXPECT_EQ(recording_notice_body(StartSource::Shortcut, std::string("notetaker_joining")),
            "Recording this call on this computer. Press Ctrl+Alt+Shift+R twice to stop and save.");
  EXPECT_EQ(recording_notice_body(StartSource::CallWatch, std::string("notetaker_joining")),
            "The notetaker couldn't get into this meeting, so Tessavon is recording it on this "
            "computer.");
  EXPECT_EQ(recording_notice_body(StartSource::CallWatch, std::nullopt),
            "Recording this call on this computer. Stop it from the Tessavon bar.");
}

TEST(StopNoticeTest, EndResultsCrossedWithStopNotices) {
  using K = RecorderNotice::Kind;
  const EndResult kept{EndResult::Kind::Ended, EndVerdict::Kept};
  const EndResult too_short{EndResult::Kind::Ended, EndVerdict::TooShort};
  const EndResult not_kept{EndResult::Kind::Ended, EndVerdict::NotKept};
  const EndResult failed{EndResult::Kind::Failed};
  const EndResult signed_out{EndResult::Kind::SignedOut};
  const std::string unsent =
      "Saved. Tessavon could not reach the server to close the meeting and keeps trying; the "
      "report still comes.";
  const RecorderNotice info{K::Info, "The call ended, so the recording was saved.", false};
  const RecorderNotice error_bare{K::Error, "Recording stopped: gone", false};
  const RecorderNotice error_full{K::Error, "Deleted.", false};
  struct Case {
    std::optional<RecorderNotice> given;
    EndResult result;
    RecorderNotice expected;
  };
  const Case cases[] = {
      {std::nullopt, kept, {K::Info, "Saved. The report is being written in Tessavon.", false}},
      {std::nullopt,
       too_short,
       {K::Info, "The recording was under a minute, so it was not kept.", true}},
      {std::nullopt, failed, {K::Warn, unsent, false}},
      {std::nullopt,
       signed_out,
       {K::Info, "Saved. The report is being written in Tessavon.", false}},
      {info, kept, {K::Info, info.text, false}},
      {info, failed, {K::Warn, unsent, false}},
      {info, not_kept, {K::Info, "This recording was not kept.", true}},
      {error_bare,
       not_kept,
       {K::Error, "Recording stopped: gone. This recording was not kept.", false}},
      {error_full, not_kept, {K::Error, "Deleted. This recording was not kept.", false}},
      {error_bare, failed, {K::Error, "Recording stopped: gone", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stop_notice(c.given, c.result), c.expected) << c.expected.text;
  }
}

TEST(StopNoticeTest, AudioTheServerDidNotTakeIsToldAfterWhatTheEndSays) {
  using K = RecorderNotice::Kind;
  const EndResult kept{EndResult::Kind::Ended, EndVerdict::Kept};
  const EndResult too_short{EndResult::Kind::Ended, EndVerdict::TooShort};
  const EndResult failed{EndResult::Kind::Failed};
  const std::string missing = "Up to 3 s of the audio may be missing: the server did not take it.";
  const RecorderNotice info{K::Info, "The call ended, so the recording was saved.", false};
  const RecorderNotice error{K::Error, "Recording stopped: gone", false};
  struct Case {
    std::optional<RecorderNotice> given;
    EndResult result;
    std::uint64_t frames;
    RecorderNotice expected;
  };
  const Case cases[] = {
      {std::nullopt, kept, 0, {K::Info, "Saved. The report is being written in Tessavon.", false}},
      {std::nullopt,
       kept,
       9,
       {K::Warn, "Saved, but up to 3 s of the audio may be missing: the server did not take it.",
        false}},
      {std::nullopt,
       too_short,
       9,
       {K::Warn, "The recording was under a minute, so it was not kept. " + missing, true}},
      {std::nullopt,
       failed,
       9,
       {K::Warn,
        "Saved. Tessavon could not reach the server to close the meeting and keeps trying; the "
        "report still comes. " +
            missing,
        false}},
      {info, kept, 9, {K::Warn, info.text + " " + missing, false}},
      {error, kept, 9, {K::Error, error.text + ". " + missing, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stop_notice(c.given, c.result, c.frames), c.expected) << c.expected.text;
  }
}

TEST(MissingAudioTextTest, RoundsUpToWholeSecondsThenWholeMinutes) {
  const std::pair<std::uint64_t, const char*> cases[] = {{1, "1 s"},
                                                         {4, "1 s"},
                                                         {5, "2 s"},
                                                         {236, "59 s"},
                                                         {237, "1 min"},
                                                         {240, "1 min"},
                                                         {241, "2 min"},
                                                         {460, "2 min"},
                                                         {14'400, "1 h 00 min"},
                                                         {14'401, "1 h 01 min"}};
  for (auto [frames, text] : cases) EXPECT_EQ(missing_audio_text(frames), text) << frames;
}

TEST(DurationTextTest, SecondsMinutesAndHours) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 s"},     {45, "45 s"},      {59, "59 s"},          {60, "1 min"},
      {125, "2 min"}, {3'599, "59 min"}, {3'600, "1 h 00 min"}, {3'725, "1 h 02 min"}};
  for (auto [s, text] : cases) EXPECT_EQ(duration_text(s), text);
}

TEST(RecordPressTest, PhasesSignInAndTheArmedStop) {
  using P = RecorderPhase;
  using D = PressDecision;
  const MonoInstant now{std::chrono::seconds(100)};
  struct Case {
    P phase;
    bool signed_in;
    std::optional<MonoInstant> armed;
    D expected;
  };
  const Case cases[] = {
      {P::Idle, true, std::nullopt, D::StartByHand},
      {P::Detected, true, std::nullopt, D::StartByHand},
      {P::Waiting, false, std::nullopt, D::SignedOut},
      {P::Starting, true, std::nullopt, D::LeftAlone},
      {P::Stopping, false, now, D::LeftAlone},
      {P::Recording, true, std::nullopt, D::ArmStop},
      {P::Recording, true, now - 2'900ms, D::Stop},
      {P::Recording, true, now - 3s, D::Stop},
      {P::Recording, true, now - 3'500ms, D::ArmStop},
      {P::Recording, true, now + 1s, D::Stop},  // an arm in the future counts as just now
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_record_press(c.phase, c.signed_in, c.armed, now), c.expected)
        << static_cast<int>(c.phase);
  }
}

}  // namespace
}  // namespace tessavon
