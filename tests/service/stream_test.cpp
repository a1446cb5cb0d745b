#include "service/stream.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/pump.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "service/api.hpp"
#include "service/http_client.hpp"
#include "standin/sockets.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/long_texts.hpp"
#include "support/service_peer.hpp"

namespace tessavon {
namespace {

using E = AudioSocketEvent;
constexpr auto kConnecting = StreamState::Connecting;
constexpr auto kLive = StreamState::Live;
constexpr auto kReconnecting = StreamState::Reconnecting;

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

// A line or a message longer than the program keeps is cut where it is read,
// on a character's boundary.
TEST(AudioSocketText, KeepsTheStartOfALongLineOrMessage) {
  const auto event = [](const nlohmann::json& message) {
    auto read = read_item(SocketText{message.dump()});
    EXPECT_EQ(read.events.size(), 1u);
    return read.events.empty() ? E{E::AfterCall{}} : read.events[0];
  };
  for (const auto& t : testing::long_texts(kServiceLineChars)) {
    SCOPED_TRACE(t.kept.substr(0, 8));
    const E final_text = event({{"event", "transcript_final"}, {"text", t.text()}});
    EXPECT_EQ(std::get<E::FinalText>(final_text.kind).text, t.cut());
  }
  for (const auto& t : testing::long_texts(kServiceMessageChars)) {
    SCOPED_TRACE(t.kept.substr(0, 8));
    const E error = event({{"event", "error"}, {"message", t.text()}});
    EXPECT_EQ(std::get<E::Warning>(error.kind).message, t.cut());
    const E took = event({{"event", "notetaker_took_over"}, {"message", t.text()}});
    EXPECT_EQ(std::get<E::NotetakerTookOver>(took.kind).message, t.cut());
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

// ---- the socket task against the stand-in service ---------------------------

using standin::SocketServer;
using std::chrono::milliseconds;
using Conn = SocketServer::Connection;
using steady = std::chrono::steady_clock;

// A frame whose bytes all follow from its number, so that the peer's copy
// shows the order, duplicates and any changed byte.
AudioFrame numbered_frame(std::uint32_t n) {
  AudioFrame frame;
  frame.bytes.resize(kFrameBytes);
  std::memcpy(frame.bytes.data(), &n, sizeof n);
  for (std::size_t i = sizeof n; i < frame.bytes.size(); ++i) {
    frame.bytes[i] = static_cast<std::uint8_t>((n * 31 + i * 7) & 0xff);
  }
  return frame;
}

// The numbers of a connection's binary messages, each checked byte for byte.
std::vector<std::uint32_t> frame_numbers(const Conn& c) {
  std::vector<std::uint32_t> out;
  for (const auto& m : c.messages) {
    if (m.text) continue;
    std::uint32_t n = 0;
    if (m.bytes.size() == kFrameBytes) std::memcpy(&n, m.bytes.data(), sizeof n);
    const auto expected = numbered_frame(n).bytes;
    EXPECT_EQ(m.bytes, std::string(expected.begin(), expected.end())) << "frame " << n;
    out.push_back(n);
  }
  return out;
}

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (auto n = from; n < to; ++n) out.push_back(n);
  return out;
}

std::vector<std::string> texts(const Conn& c) {
  std::vector<std::string> out;
  for (const auto& m : c.messages) {
    if (m.text) out.push_back(m.bytes);
  }
  return out;
}

const std::string kAuth = R"({"token":"tok","type":"auth"})";

// The task and its frame channel run on the audio loop's one thread, as in
// the program.
class AudioSocketTest : public ::testing::Test {
 protected:
  Runtime rt{2, 2};
  std::shared_ptr<FrameChannel> frames =
      std::make_shared<FrameChannel>(rt.audio_executor(), kFrameChannelCapacity);
  UnboundedReceiver<E> events = make_unbounded_channel<E>(rt.executor()).second;
  WatchSender<bool> stop{false};
  std::shared_ptr<std::atomic<std::uint64_t>> sent =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  tessavon::testing::LogCapture logs;
  TaskHandle task;
  // How long each connection lasted, stepped by the tests.
  tessavon::testing::FakeClock clock;
  AudioSocketOptions options;

  AudioSocketTest() {
    options.clock = &clock;
    options.peer.resolve = system_resolver(rt.blocking());
    options.peer.limits.handshake = milliseconds(2'000);
    options.peer.limits.send = milliseconds(2'000);
    options.waits.table = {milliseconds(10), milliseconds(20), milliseconds(40), milliseconds(80),
                           milliseconds(160)};
    options.final_connect = milliseconds(1'000);
  }

  void TearDown() override {
    task.abort();
    wait_done(milliseconds(20'000));
  }

  // Starts a task; only the task keeps a sender of its events.
  void start(const std::string& url, std::deque<AudioFrame> held = {}) {
    auto channel = make_unbounded_channel<E>(rt.executor());
    events = std::move(channel.second);
    task = spawn_task(rt.audio_executor(), "audio socket",
                      [url, held = std::move(held), frames = frames, sender = channel.first,
                       stop = stop.subscribe(), sent = sent, options = options]() mutable {
                        return run_audio_socket(url, "tok", std::move(held), std::move(frames),
                                                std::move(sender), std::move(stop), std::move(sent),
                                                std::move(options));
                      });
  }

  // Feeds frames [from, to), waiting for room as the pump never does, so
  // that every frame reaches the task.
  void feed(std::uint32_t from, std::uint32_t to) {
    for (auto n = from; n < to; ++n) {
      ASSERT_TRUE(testing::eventually([&] { return frames->try_send(numbered_frame(n)); },
                                      milliseconds(30'000), "room for frame " + std::to_string(n)));
    }
  }

  ::testing::AssertionResult wait_done(milliseconds limit = milliseconds(30'000)) {
    return testing::eventually([&] { return task.done(); }, limit, "the task's end");
  }

  // Waits until `n` log lines hold `text`.
  ::testing::AssertionResult wait_logged(const std::string& text, std::size_t n) {
    std::size_t count = 0;
    return testing::eventually(
        [&] {
          count = 0;
          for (const auto& line : logs.lines()) {
            if (line.find(text) != std::string::npos) ++count;
          }
          return count >= n;
        },
        milliseconds(30'000), fmt::format("{} log lines with \"{}\"", n, text),
        [&] { return fmt::format("{} lines", count); });
  }

  // The reconnect waits the task chose, in milliseconds, as it logged them.
  std::vector<long> chosen_waits() const {
    const std::string reconnects = "audio socket reconnects in ";
    std::vector<long> chosen;
    for (const auto& line : logs.lines()) {
      const auto at = line.find(reconnects);
      if (at != std::string::npos) chosen.push_back(std::stol(line.substr(at + reconnects.size())));
    }
    return chosen;
  }

  std::vector<E> take_events() {
    std::vector<E> out;
    while (auto e = events.try_receive()) out.push_back(std::move(*e));
    return out;
  }

  static std::vector<StreamState> states(const std::vector<E>& list) {
    std::vector<StreamState> out;
    for (const auto& e : list) {
      if (const auto* s = std::get_if<E::SocketState>(&e.kind)) out.push_back(s->state);
    }
    return out;
  }
};

// A stand-in that reads every message until the client closes (the default),
// or whose connection `index` drops after reading `messages` messages.
SocketServer::Script drop_after(std::size_t index, std::size_t messages,
                                std::function<void()> before_drop = {}) {
  return [=](SocketServer::Session& s, std::size_t i) {
    if (i == index) {
      for (std::size_t k = 0; k < messages; ++k) {
        if (!s.read()) return;
      }
      if (before_drop) before_drop();
      s.drop();
      return;
    }
    while (s.read()) {
    }
  };
}

TEST_F(AudioSocketTest, HeldFramesGoFirstAndOnlyTheFirstAttemptAnnouncesThem) {
  SocketServer ws;
  ws.set_script(drop_after(0, 1 + 10));
  std::deque<AudioFrame> held;
  for (std::uint32_t n = 0; n < 8; ++n) held.push_back(numbered_frame(n));
  feed(8, 10);
  const auto url = ws.url("/ws/s-1/audio-stream?channels=2");
  start(url, std::move(held));

  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 2; }));
  feed(10, 14);
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 2 && c[1].messages.size() == 5; }));
  stop.send(true);
  ASSERT_TRUE(wait_done());
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 2 && c[1].client_closed; }));

  auto c = ws.connections();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].target, "/ws/s-1/audio-stream?channels=2&held_ms=2500");
  EXPECT_EQ(c[1].target, "/ws/s-1/audio-stream?channels=2");
  EXPECT_EQ(frame_numbers(c[0]), range(0, 10));
  EXPECT_EQ(frame_numbers(c[1]), range(10, 14));
  EXPECT_EQ(texts(c[1]), (std::vector<std::string>{kAuth, std::string(kStopMessage)}));
  EXPECT_EQ(*sent, 14u);
  EXPECT_EQ(states(take_events()),
            (std::vector<StreamState>{kConnecting, kLive, kReconnecting, kLive}));

  // No frames handed in and none waiting: no attempt announces any.
  SocketServer plain;
  plain.set_script(drop_after(0, 1));
  stop.send(false);
  start(plain.url("/ws/s-2/audio-stream?channels=2"));
  ASSERT_TRUE(plain.wait_until([](auto& c) { return c.size() == 2; }));
  stop.send(true);
  ASSERT_TRUE(wait_done());
  for (const auto& conn : plain.connections()) {
    EXPECT_EQ(conn.target, "/ws/s-2/audio-stream?channels=2");
  }
}

TEST_F(AudioSocketTest, AnOutageBacksOffThenShipsTheNewestHeldFramesBeforeLiveOnes) {
  options.waits.table = {milliseconds(40), milliseconds(80), milliseconds(160), milliseconds(320),
                         milliseconds(640)};
  SocketServer ws;
  std::atomic<steady::time_point> dropped{};
  std::atomic<steady::time_point> dropped_again{};
  ws.set_script([&](SocketServer::Session& s, std::size_t i) {
    const std::size_t expect = i == 0 ? 1 + 5 : i == 7 ? 1 + 120 + 5 : 0;
    for (std::size_t k = 0; expect && k < expect; ++k) {
      if (!s.read()) return;
    }
    if (i == 0) {
      ws.set_mode(SocketServer::Mode::Refuse);
      dropped = steady::now();
      s.drop();
      return;
    }
    if (i == 7) {
      // This connection has stood long enough to start the waits again.
      clock.advance(std::chrono::duration_cast<milliseconds>(kSteadyConnection));
      dropped_again = steady::now();
      s.drop();
      return;
    }
    while (s.read()) {
    }
  });
  start(ws.url("/ws/s/audio-stream?channels=2"));
  feed(0, 5);
  // During the outage 200 frames come, more than the 120 that are held.
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() >= 2; }));
  feed(5, 205);
  // Six attempts refused (the sixth one's failure seen, so that it surely
  // met the refusing peer), then the peer accepts again.
  ASSERT_TRUE(wait_logged("audio socket connect failed", 6));
  ws.set_mode(SocketServer::Mode::Accept);
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 8 && c[7].messages.size() >= 121; }));
  feed(205, 210);
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 9; }));
  stop.send(true);
  ASSERT_TRUE(wait_done());
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 9 && c[8].client_closed; }));

  const auto c = ws.connections();
  ASSERT_EQ(c.size(), 9u);
  // The attempts follow the table, and a success starts it again: the waits
  // chosen are the ones logged, and each attempt came no sooner than its wait
  // (how much later depends on the machine's load, so that is not checked).
  EXPECT_EQ(chosen_waits(), (std::vector<long>{40, 80, 160, 320, 640, 640, 640, 40}));
  std::vector<steady::time_point> at{dropped.load()};
  for (std::size_t i = 1; i < 8; ++i) at.push_back(c[i].opened);
  const long expected[] = {40, 80, 160, 320, 640, 640, 640};
  for (std::size_t i = 0; i < 7; ++i) {
    const auto gap = std::chrono::duration_cast<milliseconds>(at[i + 1] - at[i]).count();
    EXPECT_GE(gap, expected[i] - 2) << "wait " << i;
  }
  const auto again =
      std::chrono::duration_cast<milliseconds>(c[8].opened - dropped_again.load()).count();
  EXPECT_GE(again, 38);

  EXPECT_EQ(frame_numbers(c[0]), range(0, 5));
  EXPECT_EQ(frame_numbers(c[7]), range(85, 210));  // the newest 120 held, then live ones
  // The peer dropped the connection once it had read the last frame: that
  // frame was written whole, so it does not come again.
  EXPECT_EQ(frame_numbers(c[8]), std::vector<std::uint32_t>{});
  EXPECT_EQ(texts(c[8]), (std::vector<std::string>{kAuth, std::string(kStopMessage)}));
  EXPECT_EQ(states(take_events()),
            (std::vector<StreamState>{kConnecting, kLive, kReconnecting, kReconnecting,
                                      kReconnecting, kReconnecting, kReconnecting, kReconnecting,
                                      kReconnecting, kLive, kReconnecting, kLive}));
}

TEST_F(AudioSocketTest, StopWhileConnectedSendsTheRestThenTheStopMessage) {
  SocketServer ws;
  start(ws.url("/ws/s/audio-stream?channels=2"));
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 1 && c[0].messages.size() == 1; }));
  feed(0, 30);
  stop.send(true);
  ASSERT_TRUE(wait_done());
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 1 && c[0].client_closed; }));
  const auto c = ws.connections()[0];
  EXPECT_EQ(frame_numbers(c), range(0, 30));
  ASSERT_EQ(c.messages.size(), 32u);
  EXPECT_TRUE(c.messages.back().text);
  EXPECT_EQ(c.messages.back().bytes, R"({"type":"stop"})");
  EXPECT_FALSE(c.close_code);
  EXPECT_EQ(*sent, 30u);
  // The task has ended: no attempt of it can still be under way.
  EXPECT_EQ(ws.connection_count(), 1u);

  // The pump's end says goodbye the same way.
  SocketServer second;
  stop.send(false);
  start(second.url("/ws/s/audio-stream?channels=2"));
  feed(30, 33);
  // (Closing an Asio channel discards what it still buffers: the pump's end
  // is only closed here once the frames have gone out.)
  ASSERT_TRUE(
      second.wait_until([](auto& c) { return c.size() == 1 && c[0].messages.size() == 4; }));
  frames->close();
  ASSERT_TRUE(wait_done());
  ASSERT_TRUE(second.wait_until([](auto& c) { return c.size() == 1 && c[0].client_closed; }));
  EXPECT_EQ(frame_numbers(second.connections()[0]), range(30, 33));
  EXPECT_EQ(texts(second.connections()[0]).back(), std::string(kStopMessage));
}

TEST_F(AudioSocketTest, ShipsFramesOverWssAsOverWs) {
  const auto& ca = tessavon::testing::test_ca();  // trusted by the program's TLS context
  auto server_tls = tessavon::testing::server_tls(ca.issue({"127.0.0.1"}));
  SocketServer wss(&server_tls);
  options.peer.tls = &net::tls_context();
  start(wss.url("/ws/s/audio-stream?channels=2"));
  feed(0, 5);
  ASSERT_TRUE(wss.wait_until([](auto& c) { return c.size() == 1 && c[0].messages.size() == 6; }));
  stop.send(true);
  ASSERT_TRUE(wait_done());
  ASSERT_TRUE(wss.wait_until([](auto& c) { return c.size() == 1 && c[0].client_closed; }));
  const auto c = wss.connections()[0];
  EXPECT_EQ(frame_numbers(c), range(0, 5));
  EXPECT_EQ(texts(c), (std::vector<std::string>{kAuth, std::string(kStopMessage)}));
}

TEST_F(AudioSocketTest, AStopSenderGoneWhileFalseCountsAsStop) {
  SocketServer ws;
  start(ws.url("/ws/s/audio-stream?channels=2"));
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 1 && c[0].messages.size() == 1; }));
  feed(0, 2);
  stop = WatchSender<bool>(false);  // the recorder's sender is dropped, never set
  ASSERT_TRUE(wait_done());
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 1 && c[0].client_closed; }));
  EXPECT_EQ(frame_numbers(ws.connections()[0]), range(0, 2));
  EXPECT_EQ(texts(ws.connections()[0]).back(), std::string(kStopMessage));
}

TEST_F(AudioSocketTest, AnAbortEndsTheTaskConnectedOrWaiting) {
  // The recorder aborts a task that does not end after its stop: connected,
  // and in a long reconnect wait, the task ends at once.
  options.waits.table = {milliseconds(60'000)};
  for (bool connected : {true, false}) {
    SCOPED_TRACE(connected);
    SocketServer ws;
    if (!connected) ws.set_mode(SocketServer::Mode::Refuse);
    start(ws.url("/ws/s/audio-stream?channels=2"));
    ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 1; }));
    if (connected) {
      ASSERT_TRUE(ws.wait_until([](auto& c) { return c[0].messages.size() == 1; }));
    } else {
      ASSERT_TRUE(wait_logged("audio socket connect failed", 1));
    }
    task.abort();
    ASSERT_TRUE(wait_done(milliseconds(2'000)));
  }
}

TEST_F(AudioSocketTest, StopDuringAWaitMakesOneLastConnection) {
  // The wait and a handshake take a minute, so a task that sat either out
  // would not end within the bound.
  options.waits.table = {milliseconds(60'000)};
  options.peer.limits.handshake = milliseconds(60'000);
  struct Case {
    SocketServer::Mode last;
    std::uint32_t frames;
    std::string connect_error;
  } cases[] = {
      {SocketServer::Mode::Accept, 3, ""},
      {SocketServer::Mode::Refuse, 3, "audio socket connect failed: "},
      {SocketServer::Mode::Silent, 2, "audio socket connect failed: no answer in time"},
      {SocketServer::Mode::Accept, 0, ""},
  };
  options.final_connect = milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.last));
    SCOPED_TRACE(c.frames);
    tessavon::testing::LogCapture lines;
    SocketServer ws;
    ws.set_mode(SocketServer::Mode::Refuse);
    stop.send(false);
    start(ws.url("/ws/s/audio-stream?channels=2"));
    ASSERT_TRUE(ws.wait_until([](auto& conns) { return conns.size() == 1; }));
    feed(0, c.frames);
    ws.set_mode(c.last);
    const auto stopped = steady::now();
    stop.send(true);
    ASSERT_TRUE(wait_done(milliseconds(30'000)));
    if (c.last == SocketServer::Mode::Silent) {
      EXPECT_GE(steady::now() - stopped, options.final_connect) << "the last connection's time";
    }

    const auto conns = ws.connections();
    if (c.frames == 0) {
      EXPECT_EQ(conns.size(), 1u);  // nothing held: no last connection
      continue;
    }
    ASSERT_EQ(conns.size(), 2u);
    const std::string held = std::to_string(c.frames);
    if (c.connect_error.empty()) {
      ASSERT_TRUE(ws.wait_until([](auto& cs) { return cs[1].client_closed; }));
      const auto last = ws.connections()[1];
      EXPECT_EQ(frame_numbers(last), range(0, c.frames));
      EXPECT_EQ(texts(last), (std::vector<std::string>{kAuth, std::string(kStopMessage)}));
      EXPECT_TRUE(lines.contains("the recording ended with " + held +
                                 " audio frames held; one last connection ships them"));
    } else {
      std::size_t failed = 0;
      for (const auto& line : lines.lines()) {
        if (line.find(c.connect_error) != std::string::npos) ++failed;
      }
      // The first attempt's and the last connection's.
      EXPECT_EQ(failed, c.last == SocketServer::Mode::Refuse ? 2u : 1u);
      EXPECT_TRUE(
          lines.contains(held + " audio frames could not be sent before the recording ended"));
    }
  }
}

TEST_F(AudioSocketTest, EndingCloseCodesEndWithoutStopAndOthersReconnect) {
  SocketServer ws;
  ws.set_script([](SocketServer::Session& s, std::size_t i) {
    if (!s.read()) return;
    if (i == 0) return s.close(1011, "");
    if (i == 1) return s.close(4003, "meeting_deleted");
    while (s.read()) {
    }
  });
  start(ws.url("/ws/s/audio-stream?channels=2"));
  ASSERT_TRUE(wait_done());  // the task has ended: no further connection comes
  const auto c = ws.connections();
  ASSERT_EQ(c.size(), 2u);
  for (const auto& conn : c) EXPECT_EQ(texts(conn), std::vector<std::string>{kAuth});
  const auto list = take_events();
  EXPECT_EQ(states(list), (std::vector<StreamState>{kConnecting, kLive, kReconnecting, kLive}));
  ASSERT_FALSE(list.empty());
  const auto* closed = std::get_if<E::Closed>(&list.back().kind);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 4003);
  EXPECT_EQ(closed->message, "This meeting was deleted, so the recording stopped.");
}

TEST_F(AudioSocketTest, ConnectionsTheServiceEndsAtOnceDoNotStartTheWaitsAgain) {
  // The service closes connections 0 to 2 cleanly as soon as they are signed
  // in; connection 3 stands as long as a steady one (on the stepped clock,
  // once a frame came over it) before the same close; connection 4 is cut
  // at once; connection 5 is kept.
  SocketServer ws;
  ws.set_script([this](SocketServer::Session& s, std::size_t i) {
    if (!s.read()) return;
    if (i == 3) {
      if (!s.read()) return;
      clock.advance(std::chrono::duration_cast<milliseconds>(kSteadyConnection));
    }
    if (i == 4) return s.drop();
    if (i < 4) return s.close(1000, "");
    while (s.read()) {
    }
  });
  start(ws.url("/ws/s/audio-stream?channels=2"));
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() >= 4; }));
  feed(0, 1);
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 6 && c[5].messages.size() == 1; }));
  stop.send(true);
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(chosen_waits(), (std::vector<long>{10, 20, 40, 10, 20}));
  EXPECT_EQ(frame_numbers(ws.connections()[3]), range(0, 1));
}

TEST_F(AudioSocketTest, APeerThatStopsReadingCostsASendLimitNotTheTask) {
  options.peer.limits.send = milliseconds(200);
  options.final_connect = milliseconds(500);
  SocketServer ws;
  ws.set_mode(SocketServer::Mode::NoRead);
  start(ws.url("/ws/s/audio-stream?channels=2"));
  // Frames keep coming until the full window makes a send time out and the
  // task reconnects.
  std::uint32_t fed = 0;
  ASSERT_TRUE(testing::eventually(
      [&] {
        if (ws.connection_count() >= 2) return true;
        feed(fed, fed + 1);
        ++fed;
        return false;
      },
      milliseconds(30'000), "a second connection after a send timed out",
      [&] { return std::to_string(fed) + " frames fed"; }));
  // A peer that never reads holds no send longer than its limit: the stop
  // ends the task (a send limit, one last connection and its sends) although
  // the peer never reads again.
  stop.send(true);
  ASSERT_TRUE(wait_done());
  EXPECT_GT(*sent, 0u);
  EXPECT_LE(*sent, fed);
  const auto seen = states(take_events());
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector<StreamState>(seen.begin(), seen.begin() + 4),
            (std::vector<StreamState>{kConnecting, kLive, kReconnecting, kLive}));
}

// A peer that reads `frames` frames on each connection and then stops
// reading, the connection left open. Its receive buffer is small, so that
// its system takes little more than it reads: what it did not read is what
// a connection left behind.
void reads_then_stalls(SocketServer& ws, std::function<std::size_t(std::size_t)> frames) {
  ws.set_receive_buffer(4'096);
  ws.set_script([frames = std::move(frames)](SocketServer::Session& s, std::size_t i) {
    // The sign-in message, then the frames.
    const std::size_t n = frames(i);
    for (std::size_t k = 0; k <= n; ++k) {
      if (!s.read()) return;
    }
    s.stop_reading();
  });
}

TEST_F(AudioSocketTest, APeerThatStopsTakingFramesIsLeftAndWhatItDidNotTakeGoesAgain) {
  // The peer's system and this one's take these frames without a write ever
  // waiting, so only what the peer did not take can tell.
  options.peer.limits.send = milliseconds(60'000);
  options.stall = milliseconds(2'000);
  SocketServer ws;
  reads_then_stalls(ws, [](std::size_t i) { return i == 0 ? 3 : SIZE_MAX; });
  start(ws.url("/ws/s/audio-stream?channels=2"));
  feed(0, 3);
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 1 && c[0].messages.size() == 4; }));
  feed(3, 12);
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 2; }));
  feed(12, 15);
  stop.send(true);
  ASSERT_TRUE(wait_done());
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 2 && c[1].client_closed; }));

  const auto c = ws.connections();
  EXPECT_EQ(frame_numbers(c[0]), range(0, 3));
  EXPECT_EQ(frame_numbers(c[1]), range(3, 15));
  EXPECT_EQ(texts(c[1]), (std::vector<std::string>{kAuth, std::string(kStopMessage)}));
  EXPECT_EQ(*sent, 15u);
  EXPECT_TRUE(logs.contains("the service took no audio for 2000 ms with 9 frames not taken"));
  EXPECT_TRUE(logs.contains("9 audio frames the service had not taken are held"));
  EXPECT_EQ(states(take_events()),
            (std::vector<StreamState>{kConnecting, kLive, kReconnecting, kLive}));
}

TEST_F(AudioSocketTest, AtTheEndOnlyFramesThePeerTookCountAsSent) {
  options.stall = milliseconds(2'000);
  SocketServer ws;
  // Each connection takes two frames; the first one's stall is seen after
  // the stop, and the last connection stalls too.
  reads_then_stalls(ws, [](std::size_t) { return 2; });
  start(ws.url("/ws/s/audio-stream?channels=2"));
  feed(0, 10);
  // The stop comes once the first connection stands and has read its two.
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 1 && c[0].messages.size() == 3; }));
  stop.send(true);
  ASSERT_TRUE(wait_done());

  const auto c = ws.connections();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(frame_numbers(c[0]), range(0, 2));
  EXPECT_EQ(frame_numbers(c[1]), range(2, 4));
  EXPECT_EQ(*sent, 4u);
  EXPECT_TRUE(logs.contains("the recording ended with 8 audio frames held"));
  EXPECT_TRUE(logs.contains("6 audio frames could not be sent before the recording ended"));
}

TEST_F(AudioSocketTest, APeerThatNeverAnswersTheHandshakeIsGivenUp) {
  options.peer.limits.handshake = milliseconds(200);
  SocketServer ws;
  ws.set_mode(SocketServer::Mode::Silent);
  start(ws.url("/ws/s/audio-stream?channels=2"));
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() >= 2; }));
  EXPECT_TRUE(
      logs.contains("audio socket connect failed: the WebSocket handshake did not finish in time"));
  // Given up at its limit, not at once. The server notes each connection
  // when its thread gets to it, so a busy machine can note the first one late
  // and bring the two closer than the limit: half of it still tells a wait
  // from none.
  const auto c = ws.connections();
  EXPECT_GE(c[1].opened - c[0].opened, milliseconds(100));
  stop.send(true);
  ASSERT_TRUE(wait_done());
}

// ---- the pump's frames through lost connections --------------------------------

// The pump's frame n carries the sample n + 1 on both sides throughout.
float pump_sample(std::uint32_t n) {
  return (static_cast<float>(n) + 1.5f) / 32'767.0f;
}

// The number of a frame the pump cut, or none when its samples are not all
// the one sample a frame of `pump_sample` carries.
std::optional<std::uint32_t> pump_frame_number(const std::string& bytes) {
  if (bytes.size() != kFrameBytes) return std::nullopt;
  auto sample = [&](std::size_t i) {
    return static_cast<std::int16_t>(
        static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                   (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8)));
  };
  const std::int16_t first = sample(0);
  for (std::size_t i = 1; i < kFrameBytes / 2; ++i) {
    if (sample(i) != first) return std::nullopt;
  }
  if (first < 1) return std::nullopt;
  return static_cast<std::uint32_t>(first - 1);
}

TEST_F(AudioSocketTest, EveryFrameOfThePumpReachesTheServiceThroughLostConnections) {
  // A handshake that the peer holds is waited for, however long.
  options.peer.limits.handshake = milliseconds(60'000);
  using Mode = SocketServer::Mode;
  // After the connection drops, the next attempts meet `mode` while the
  // pump cuts `during` frames; then the peer answers, and `after` frames
  // follow before the next drop (or the stop).
  struct Outage {
    Mode mode;
    std::uint32_t during;
    std::uint32_t after;
  };
  struct Case {
    const char* what;
    std::uint32_t first;
    std::vector<Outage> outages;
  } cases[] = {
      {"a handshake held over 8 s of audio", 4, {{Mode::Held, 32, 4}}},
      {"a close every 5 s, each with a handshake held over 1 s",
       20,
       {{Mode::Held, 4, 16}, {Mode::Held, 4, 16}, {Mode::Held, 4, 16}}},
      {"a refused connection", 4, {{Mode::Refuse, 8, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    frames = std::make_shared<FrameChannel>(rt.audio_executor(), kFrameChannelCapacity);
    *sent = 0;
    stop.send(false);
    tessavon::testing::LogCapture lines;
    auto rings = std::make_shared<audio::AudioShared>();
    PumpHandle pump = spawn_pump(rt.audio_executor(), rings, std::make_shared<EngineFeed>(),
                                 frame_sender(frames));
    std::uint32_t cut = 0;
    // One frame at a time, each taken by the pump before the next comes.
    auto record = [&](std::uint32_t count) {
      for (std::uint32_t i = 0; i < count; ++i, ++cut) {
        {
          std::lock_guard guard(rings->lock);
          const std::vector<float> samples(kFramePairs, pump_sample(cut));
          audio::ring_push(rings->mic, samples);
          audio::ring_push(rings->meeting, samples);
        }
        ASSERT_TRUE(testing::eventually(
            [&] {
              std::lock_guard guard(rings->lock);
              return rings->mic.size() == 0 && rings->meeting.size() == 0;
            },
            milliseconds(30'000), "the pump's cut of frame " + std::to_string(cut)));
      }
    };

    // The peer drops the connection once it has seen `drops.front()` frames
    // in all, and meets the next attempts with its mode.
    std::mutex lock;
    std::set<std::uint32_t> seen;
    std::deque<std::pair<std::size_t, Mode>> drops;
    std::size_t total = c.first;
    for (const auto& outage : c.outages) {
      drops.emplace_back(total, outage.mode);
      total += outage.during + outage.after;
    }
    SocketServer ws;
    ws.set_script([&](SocketServer::Session& session, std::size_t) {
      while (auto message = session.read()) {
        if (message->text) continue;
        std::lock_guard guard(lock);
        if (auto n = pump_frame_number(message->bytes)) seen.insert(*n);
        if (!drops.empty() && seen.size() >= drops.front().first) {
          ws.set_mode(drops.front().second);
          drops.pop_front();
          session.drop();
          return;
        }
      }
    });
    auto failed_connects = [&] {
      std::size_t count = 0;
      for (const auto& line : lines.lines()) {
        if (line.find("audio socket connect failed") != std::string::npos) ++count;
      }
      return count;
    };

    start(ws.url("/ws/s/audio-stream?channels=2"));
    record(c.first);
    std::size_t until = c.first;
    for (const auto& outage : c.outages) {
      ASSERT_TRUE(testing::eventually(
          [&] {
            std::lock_guard guard(lock);
            return seen.size() >= until;
          },
          milliseconds(30'000), "the frames before the drop"));
      if (outage.mode == Mode::Held) {
        ASSERT_TRUE(ws.wait_until([](auto& conns) {
          return !conns.back().target.empty() && conns.back().messages.empty();
        }));
        ws.set_mode(Mode::Accept);
        record(outage.during);
        ws.release_held();
      } else {
        const auto before = failed_connects();
        ASSERT_TRUE(testing::eventually([&] { return failed_connects() > before; },
                                        milliseconds(30'000), "a refused attempt"));
        record(outage.during);
        ws.set_mode(Mode::Accept);
      }
      record(outage.after);
      until += outage.during + outage.after;
    }
    stop_pump_thread(pump);
    stop.send(true);
    ASSERT_TRUE(wait_done());
    ASSERT_TRUE(ws.wait_until([](auto& conns) { return conns.back().client_closed; }));

    // Every frame once and in order: the peer drops a connection only after
    // it has read a whole frame, which therefore never comes again.
    std::vector<std::uint32_t> got;
    for (const auto& conn : ws.connections()) {
      for (const auto& m : conn.messages) {
        if (m.text) continue;
        const auto n = pump_frame_number(m.bytes);
        ASSERT_TRUE(n) << "a frame the pump did not cut";
        got.push_back(*n);
      }
    }
    EXPECT_EQ(got, range(0, cut));
    EXPECT_EQ(*sent, cut);
    EXPECT_FALSE(lines.contains("audio frames dropped"));
  }
}

// The one check of the running program's waits, in real time: at least the
// table's (which the socket's tests check step by step); a busy machine may
// only make them longer.
TEST_F(AudioSocketTest, RealBackoffWaitsHalfASecondThenDoubles) {
  options.waits = ReconnectWaits{};
  SocketServer ws;
  ws.set_mode(SocketServer::Mode::Refuse);
  start(ws.url("/ws/s/audio-stream?channels=2"));
  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 4; }, milliseconds(10'000)));
  stop.send(true);
  ASSERT_TRUE(wait_done());
  const auto c = ws.connections();
  const long expected[] = {500, 1'000, 2'000};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto gap = std::chrono::duration_cast<milliseconds>(c[i + 1].opened - c[i].opened);
    EXPECT_GE(gap.count(), expected[i] - 5) << i;
  }
}

}  // namespace
}  // namespace tessavon
