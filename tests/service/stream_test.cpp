#include "service/stream.hpp"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace tessavon {
namespace {

using E = AudioSocketEvent;

// Runs one item through the event reading and collects what it sends.
struct Read {
  SocketVerdict verdict;
  std::vector<E> events;
};
Read read_item(const SocketItem& item) {
  Read out;
  out.verdict =
      on_audio_socket_event(item, [&](E event) { out.events.push_back(std::move(event)); });
  return out;
}

TEST(PushHeldFrame, KeepsTheNewestFramesOldestFirst) {
  std::deque<int> held;
  for (int i = 1; i <= 200; ++i) push_held_frame(held, i, kHeldFrames);
  ASSERT_EQ(held.size(), 120u);
  EXPECT_EQ(held.front(), 81);
  EXPECT_EQ(held.back(), 200);
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_EQ(held[i], held[i - 1] + 1);

  // A larger capacity (frames handed in at the start) keeps them all.
  std::deque<int> handed{1, 2, 3};
  push_held_frame(handed, 4, 3 + kHeldFrames);
  EXPECT_EQ(handed, (std::deque<int>{1, 2, 3, 4}));
}

TEST(AudioSocketClose, FollowsTheCloseCodeTable) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::string reason;
    SocketVerdict verdict;
    std::string message;  // of the Closed event; empty: no Closed event
  } cases[] = {
      {4001, "whatever", SocketVerdict::End,
       "The server rejected the audio connection: please sign in to Tessavon again."},
      {4003, "meeting_deleted", SocketVerdict::End,
       "This meeting was deleted, so the recording stopped."},
      {4003, "Meeting_Deleted", SocketVerdict::End, "This meeting belongs to another account."},
      {4003, "", SocketVerdict::End, "This meeting belongs to another account."},
      {4009, "ended", SocketVerdict::End,
       "This meeting has already ended. Start a new recording to capture another call."},
      {4402, "", SocketVerdict::End,
       "Recording stopped: this month's free hours of meetings are used up."},
      {1000, "", SocketVerdict::Reconnect, ""},
      {1001, "going away", SocketVerdict::Reconnect, ""},
      {1011, "", SocketVerdict::Reconnect, ""},
      {4000, "", SocketVerdict::Reconnect, ""},
      {std::nullopt, "", SocketVerdict::Reconnect, ""},
  };
  for (const auto& c : cases) {
    auto read = read_item(SocketClose{c.code, c.reason});
    EXPECT_EQ(read.verdict, c.verdict) << c.code.value_or(0) << " " << c.reason;
    if (c.message.empty()) {
      EXPECT_TRUE(read.events.empty());
      continue;
    }
    ASSERT_EQ(read.events.size(), 1u);
    const auto* closed = std::get_if<E::Closed>(&read.events[0].kind);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed->message, c.message);
    EXPECT_EQ(closed->code, *c.code);
  }
}

TEST(AudioSocketClose, NotetakerTookOverIsKeptWithoutSessionId) {
  auto read = read_item(SocketClose{4009, "notetaker_took_over"});
  EXPECT_EQ(read.verdict, SocketVerdict::End);
  ASSERT_EQ(read.events.size(), 1u);
  const auto& took = std::get<E::NotetakerTookOver>(read.events[0].kind);
  EXPECT_EQ(took.message,
            "Your notetaker joined, so it records the rest of this meeting. You can join the two "
            "afterwards.");
  EXPECT_FALSE(took.notetaker_session_id);
  EXPECT_TRUE(took.kept);
}

TEST(AudioSocketItems, EndAndReadErrorReconnectBinaryContinues) {
  testing::LogCapture log;
  EXPECT_EQ(read_item(SocketEnd{}).verdict, SocketVerdict::Reconnect);
  EXPECT_EQ(read_item(SocketReadError{"connection reset"}).verdict, SocketVerdict::Reconnect);
  EXPECT_TRUE(log.contains("audio socket error: connection reset"));
  auto binary = read_item(SocketBinary{12});
  EXPECT_EQ(binary.verdict, SocketVerdict::Continue);
  EXPECT_TRUE(binary.events.empty());
}

TEST(AudioSocketText, ReadsTheEventTable) {
  auto one = [](const std::string& text) {
    auto read = read_item(SocketText{text});
    EXPECT_EQ(read.verdict, SocketVerdict::Continue) << text;
    EXPECT_LE(read.events.size(), 1u) << text;
    return read.events.empty() ? std::optional<E>() : std::optional<E>(read.events[0]);
  };
  EXPECT_TRUE(
      std::holds_alternative<E::AfterCall>(one(R"({"event":"transcript_after_call"})")->kind));
  EXPECT_TRUE(
      std::holds_alternative<E::MinutesUsedUp>(one(R"({"event":"cloud_minutes_used_up"})")->kind));

  struct Minutes {
    std::string text;
    std::uint64_t seconds;
  } minutes[] = {
      {R"({"event":"live_text","remaining_seconds":300})", 300},
      {R"({"event":"live_text","remaining_seconds":-5})", 0},
      {R"({"event":"live_text","remaining_seconds":5.0})", 0},
      {R"({"event":"live_text","remaining_seconds":"300"})", 0},
      {R"({"event":"live_text"})", 0},
  };
  for (const auto& m : minutes) {
    auto event = one(m.text);
    ASSERT_TRUE(event) << m.text;
    EXPECT_EQ(std::get<E::LiveMinutes>(event->kind).remaining_seconds, m.seconds) << m.text;
  }

  EXPECT_EQ(
      std::get<E::FinalText>(one(R"({"event":"transcript_final","text":"  Hello there \n"})")->kind)
          .text,
      "Hello there");
  EXPECT_FALSE(one(R"({"event":"transcript_final","text":"   "})"));
  EXPECT_FALSE(one(R"({"event":"transcript_final","text":3})"));

  EXPECT_EQ(std::get<E::Warning>(one(R"({"event":"error","message":" Slow down "})")->kind).message,
            " Slow down ");
  EXPECT_FALSE(one(R"({"event":"error","message":42})"));

  for (const char* ignored :
       {"not json", "[1,2]", R"({"event":7})", R"({"event":"Transcript_after_call"})",
        R"({"type":"transcript_after_call"})", R"({"event":"unknown"})"}) {
    EXPECT_FALSE(one(ignored)) << ignored;
  }
}

TEST(AudioSocketText, ReadsNotetakerTookOver) {
  struct Case {
    std::string text;
    std::string message;
    std::optional<std::string> id;
    bool kept;
  } cases[] = {
      {R"({"event":"notetaker_took_over","message":" Bot is in ","notetaker_session_id":" n-1 ","not_kept":"too_short"})",
       "Bot is in", " n-1 ", false},
      {R"({"event":"notetaker_took_over","message":"  ","not_kept":"  "})",
       "Your notetaker joined, so it records the rest of this meeting. You can join the two "
       "afterwards.",
       std::nullopt, true},
      {R"({"event":"notetaker_took_over","notetaker_session_id":5,"not_kept":true})",
       "Your notetaker joined, so it records the rest of this meeting. You can join the two "
       "afterwards.",
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto read = read_item(SocketText{c.text});
    ASSERT_EQ(read.events.size(), 1u) << c.text;
    const auto& took = std::get<E::NotetakerTookOver>(read.events[0].kind);
    EXPECT_EQ(took.message, c.message) << c.text;
    EXPECT_EQ(took.notetaker_session_id, c.id) << c.text;
    EXPECT_EQ(took.kept, c.kept) << c.text;
  }
}

TEST(AudioSocketUrl, EncodesTheLanguageAndAddsLiveAndHeldMs) {
  EXPECT_EQ(audio_socket_url("wss://h.example", "abc-1", "", false),
            "wss://h.example/ws/abc-1/audio-stream?channels=2");
  EXPECT_EQ(audio_socket_url("wss://h.example", "abc-1", "  pt BR/x\u00e9 ", true),
            "wss://h.example/ws/abc-1/audio-stream?channels=2&language=pt+BR%2Fx%C3%A9&live=1");
  EXPECT_EQ(with_held_ms("ws://127.0.0.1:1/ws/a/audio-stream?channels=2", 10),
            "ws://127.0.0.1:1/ws/a/audio-stream?channels=2&held_ms=2500");
}

TEST(TranscriptionLanguage, ReadsTheSetting) {
  using L = std::optional<TranscriptionLanguage>;
  using List = std::vector<std::string>;
  struct Case {
    std::string in;
    L out;
  } cases[] = {
      {" EN-us ", TranscriptionLanguage{std::string("en")}},
      {"pt-BR", TranscriptionLanguage{std::string("pt")}},
      {"yue", TranscriptionLanguage{std::string("yue")}},
      {"English", std::nullopt},
      {"Multi", TranscriptionLanguage{List{}}},
      {"AR-EN", TranscriptionLanguage{List{"ar", "en"}}},
      {"e1", std::nullopt},
      {"e", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"-en", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_transcription_language(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tessavon
