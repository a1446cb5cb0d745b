#include "service/live.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "service/http_client.hpp"
#include "standin/sockets.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/long_texts.hpp"
#include "support/no_proxies.hpp"
#include "support/service_peer.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using standin::Reply;
using standin::SocketServer;

TEST(LiveTranscriptJson, WritesTheMembersInTheirOrderWithoutSpaces) {
  LiveTranscript transcript;
  transcript.lines.push_back({"A", "hi"});
  EXPECT_EQ(live_transcript_json(transcript),
            R"({"session_id":null,"lines":[{"speaker":"A","text":"hi"}],"interim":null})");

  transcript.session_id = "s-1";
  transcript.lines.push_back({"", "a \"quote\""});
  transcript.interim = TranscriptLine{"B", "typing"};
  EXPECT_EQ(live_transcript_json(transcript),
            R"({"session_id":"s-1","lines":[{"speaker":"A","text":"hi"},)"
            R"({"speaker":"","text":"a \"quote\""}],"interim":{"speaker":"B","text":"typing"}})");
  EXPECT_EQ(transcript_line_json({"A", "hi"}), R"({"speaker":"A","text":"hi"})");
}

TEST(LiveTranscriptJson, ReplacesInvalidUtf8AndEscapesForScripts) {
  LiveTranscript transcript;
  transcript.lines.push_back({"\xff", "caf\xc3"});
  EXPECT_EQ(live_transcript_json(transcript),
            "{\"session_id\":null,\"lines\":[{\"speaker\":\"\xef\xbf\xbd\",\"text\":"
            "\"caf\xef\xbf\xbd\"}],"
            "\"interim\":null}");
  // A line separator would end a script's string literal: escaped for pages.
  EXPECT_EQ(transcript_line_json({"", "a\u2028b\u00e9"}, JsonText::Ascii),
            R"({"speaker":"","text":"a\u2028b\u00e9"})");
}

TEST(LiveMessage, ReadsTheEventTable) {
  using F = LiveItem::Final;
  using I = LiveItem::Interim;
  auto final_line = [](const std::string& text) -> std::optional<TranscriptLine> {
    auto item = read_live_message(text);
    if (!item) return std::nullopt;
    return std::get<F>(item->kind).line;
  };
  EXPECT_EQ(
      final_line(R"({"event":"chunk_received","data":{"speaker":" Ann ","content":" Hello "}})"),
      (TranscriptLine{"Ann", "Hello"}));
  EXPECT_EQ(final_line(R"({"event":"chunk_received","data":{"speaker":null,"content":"x"}})"),
            (TranscriptLine{"", "x"}));
  EXPECT_EQ(
      final_line(R"({"event":"chunk_received","data":{"chunk_type":"transcript","content":"x"}})"),
      (TranscriptLine{"", "x"}));
  EXPECT_EQ(final_line(R"({"event":"chunk_received","data":{"chunk_type":7,"content":"x"}})"),
            (TranscriptLine{"", "x"}));
  for (const char* none :
       {R"({"event":"chunk_received","data":{"chunk_type":"summary","content":"x"}})",
        R"({"event":"chunk_received","data":{"content":"  "}})",
        R"({"event":"chunk_received","data":{"content":3}})",
        R"({"event":"chunk_received","data":"x"})",
        R"({"event":"chunk_received","speaker":"A","content":"flat"})",
        R"({"event":"transcript_interim","data":[]})",
        R"({"event":"transcript_interim","data":{"text":5}})", R"({"event":"other","data":{}})",
        R"({"data":{}})", "nope"}) {
    EXPECT_FALSE(read_live_message(none)) << none;
  }

  auto interim =
      read_live_message(R"({"event":"transcript_interim","data":{"speaker":"B","text":" so "}})");
  ASSERT_TRUE(interim);
  EXPECT_EQ(std::get<I>(interim->kind).line, (TranscriptLine{"B", "so"}));
  for (const char* clears :
       {R"({"event":"transcript_interim","data":{"text":"  "}})", R"({"event":"transcript_final"})",
        R"({"event":"transcript_final","data":7})"}) {
    auto item = read_live_message(clears);
    ASSERT_TRUE(item) << clears;
    EXPECT_FALSE(std::get<I>(item->kind).line) << clears;
  }
}

// A line longer than the program keeps is cut where it is read, on a
// character's boundary, from the socket and from the transcript's pages.
TEST(LiveMessage, KeepsTheStartOfALongLine) {
  const auto line_of = [](const std::string& name, const nlohmann::json& data) {
    auto item = read_live_message(nlohmann::json{{"event", name}, {"data", data}}.dump());
    EXPECT_TRUE(item) << name;
    if (!item) return TranscriptLine{};
    if (const auto* final_line = std::get_if<LiveItem::Final>(&item->kind)) return final_line->line;
    return std::get<LiveItem::Interim>(item->kind).line.value_or(TranscriptLine{});
  };
  const auto lines = testing::long_texts(kServiceLineChars);
  const auto speakers = testing::long_texts(kServiceMessageChars);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& t = lines[i];
    const auto& who = speakers[i];
    SCOPED_TRACE(i);
    const TranscriptLine cut{who.cut(), t.cut()};
    EXPECT_EQ(line_of("chunk_received", {{"speaker", who.text()}, {"content", t.text()}}), cut);
    EXPECT_EQ(line_of("transcript_interim", {{"speaker", who.text()}, {"text", t.text()}}), cut);
    EXPECT_EQ(transcript_from_rows({ChunkRow{t.text(), who.text(), "transcript", 1}}),
              std::vector<TranscriptLine>{cut});
  }
}

TEST(ChunkPage, ReadsStrictly) {
  auto page = read_chunk_page(
      R"({"total":3,"extra":1,"chunks":[{"content":"a","speaker":"S","chunk_type":"transcript","sequence_number":-2},)"
      R"({"speaker":null,"chunk_type":null},{}]})");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->total, 3u);
  ASSERT_EQ(page->chunks.size(), 3u);
  EXPECT_EQ(page->chunks[0].sequence_number, -2);
  EXPECT_EQ(page->chunks[0].speaker, "S");
  EXPECT_FALSE(page->chunks[1].speaker);
  EXPECT_EQ(page->chunks[2].content, "");

  auto empty = read_chunk_page("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total, 0u);
  EXPECT_TRUE(empty->chunks.empty());

  for (const char* bad :
       {"", "[]", "{\"chunks\":{}}", R"({"total":-1})", R"({"total":2.5})",
        R"({"chunks":[{"content":null}]})", R"({"chunks":[{"sequence_number":3.0}]})",
        R"({"chunks":[{"speaker":1}]})", R"({"chunks":[5]})", "{\"chunks\":[]} x"}) {
    EXPECT_FALSE(read_chunk_page(bad)) << bad;
  }
}

TEST(ChunkPaging, AsksForTheNextPageOnlyWhenFullAndShort) {
  EXPECT_EQ(chunks_path("abc", 2), "/v1/meeting-sessions/abc/chunks?page=2&page_size=200");
  // 450 rows, total 450: pages of 200, 200, 50.
  EXPECT_TRUE(wants_next_page(1, 200, 200, 450));
  EXPECT_TRUE(wants_next_page(2, 200, 400, 450));
  EXPECT_FALSE(wants_next_page(3, 50, 450, 450));
  EXPECT_FALSE(wants_next_page(1, 200, 200, 200));     // all there
  EXPECT_FALSE(wants_next_page(1, 200, 200, 0));       // no total
  EXPECT_FALSE(wants_next_page(10, 200, 2000, 5000));  // ten pages at most
  EXPECT_TRUE(wants_next_page(9, 200, 1800, 5000));
}

TEST(ChunkRows, SortStablyAndKeepTranscriptRowsWithText) {
  auto row = [](std::int64_t n, std::string content, std::optional<std::string> type = std::nullopt,
                std::optional<std::string> speaker = std::nullopt) {
    return ChunkRow{std::move(content), std::move(speaker), std::move(type), n};
  };
  auto lines = transcript_from_rows({
      row(3, "three"),
      row(1, " one ", "transcript", " A "),
      row(2, "two-a"),
      row(2, "two-b"),
      row(0, "summary", "summary"),
      row(-1, "   "),
  });
  EXPECT_EQ(lines, (std::vector<TranscriptLine>{
                       {"A", "one"}, {"", "two-a"}, {"", "two-b"}, {"", "three"}}));
}

// ---- the transcript so far and the socket task --------------------------------

const std::string kChunks = "/v1/meeting-sessions/s-1/chunks";

// A page of `count` rows numbered from `first`, with "total" when given.
std::string page_of(int first, int count, std::optional<int> total) {
  std::string rows;
  for (int i = first; i < first + count; ++i) {
    if (!rows.empty()) rows += ",";
    rows += fmt::format(R"({{"content":"line {}","speaker":"S","sequence_number":{}}})", i, i);
  }
  if (!total) return fmt::format(R"({{"chunks":[{}]}})", rows);
  return fmt::format(R"({{"chunks":[{}],"total":{}}})", rows, *total);
}

// An item in a short readable form: "reset 2", "final A: hi", "interim -".
std::string describe(const LiveItem& item) {
  if (const auto* reset = std::get_if<LiveItem::Reset>(&item.kind)) {
    return fmt::format("reset {}", reset->lines.size());
  }
  if (const auto* final_line = std::get_if<LiveItem::Final>(&item.kind)) {
    return fmt::format("final {}: {}", final_line->line.speaker, final_line->line.text);
  }
  const auto& interim = std::get<LiveItem::Interim>(item.kind).line;
  return interim ? fmt::format("interim {}: {}", interim->speaker, interim->text) : "interim -";
}

class LiveSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_ca();  // trusted by the program's TLS context, built after it
    http = testing::http_standin();
    ApiOptions api_options;
    api_options.proxies = std::make_shared<testing::NoProxies>();
    api_options.retry_waits = {1ms, 1ms, 1ms, 1ms};
    api.emplace(make_api(rt.blocking(), http->origin(), "tok-l", api_options));
    options.peer = SocketPeer{nullptr, system_resolver(rt.blocking()), {}};
    // The product's waits, ten times shorter.
    options.waits.table = {50ms, 100ms, 200ms, 400ms, 800ms};
  }

  void TearDown() override {
    stop.reset();
    EXPECT_TRUE(testing::eventually([&] { return task.done(); }, 30s, "the task's end"));
    rt.stop();
  }

  void start(const std::string& session_id = "s-1", std::optional<std::string> url = {}) {
    auto [item_sender, item_receiver] = make_unbounded_channel<LiveItem>(rt.executor());
    items.emplace(std::move(item_receiver));
    auto [stop_sender, stop_receiver] = make_watch(false);
    stop.emplace(std::move(stop_sender));
    task = spawn_task(
        rt.executor(), "live transcript",
        [url = url.value_or(sockets.url("/ws/meeting/" + session_id)), api = *api, session_id,
         sender = item_sender, receiver = stop_receiver, options = options] {
          return run_live_transcript(url, "tok-l", api, session_id, sender, receiver, options);
        });
  }

  std::optional<LiveItem> next_item(std::chrono::milliseconds limit = 30s) {
    std::optional<LiveItem> item;
    testing::eventually([&] { return (item = items->try_receive()).has_value(); }, limit,
                        "an item");
    return item;
  }

  std::vector<std::string> take_items(std::size_t count) {
    std::vector<std::string> out;
    while (out.size() < count) {
      auto item = next_item();
      if (!item) break;
      out.push_back(describe(*item));
    }
    return out;
  }

  // Sets the stop signal and gives how long the task took to end (or none).
  std::optional<std::chrono::milliseconds> stop_and_time() {
    const auto asked = std::chrono::steady_clock::now();
    stop->send(true);
    if (!testing::eventually([&] { return task.done(); }, 30s, "the task's end"))
      return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 asked);
  }

  Runtime rt;
  std::unique_ptr<standin::Server> http;
  SocketServer sockets;
  std::optional<Api> api;
  LiveSocketOptions options;
  std::optional<WatchSender<bool>> stop;
  std::optional<UnboundedReceiver<LiveItem>> items;
  TaskHandle task;
  testing::LogCapture log;
};

using LoadedLines = ApiResult<std::vector<TranscriptLine>>;

TEST_F(LiveSocketTest, ReadsThePagesItNeedsAndNoMore) {
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    std::size_t asked;
    std::size_t lines;
  } cases[] = {
      {"450 of 450", {page_of(0, 200, 450), page_of(200, 200, 450), page_of(400, 50, 450)}, 3, 450},
      {"200 of 200", {page_of(0, 200, 200), page_of(200, 200, 400)}, 1, 200},
      {"200 without a total", {page_of(0, 200, std::nullopt), page_of(200, 200, 400)}, 1, 200},
      {"ten pages at most", {}, 10, 2000},
  };
  for (int p = 0; p < 11; ++p) cases[3].pages.push_back(page_of(p * 200, 200, 2400));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = testing::http_standin();
    for (const auto& page : c.pages) server->script("GET", kChunks, Reply::json(200, page));
    ApiOptions api_options;
    api_options.proxies = std::make_shared<testing::NoProxies>();
    auto loader = make_api(rt.blocking(), server->origin(), "tok-l", api_options);
    auto loaded = testing::run_task(rt, [&]() -> asio::awaitable<LoadedLines> {
      co_return co_await load_transcript_so_far(loader, "s-1");
    });
    ASSERT_TRUE(api_ok(loaded));
    const auto& lines = std::get<0>(loaded);
    ASSERT_EQ(lines.size(), c.lines);
    EXPECT_EQ(lines.front(), (TranscriptLine{"S", "line 0"}));
    EXPECT_EQ(lines.back().text, fmt::format("line {}", c.lines - 1));
    const auto asked = server->received(kChunks);
    ASSERT_EQ(asked.size(), c.asked);
    for (std::size_t i = 0; i < asked.size(); ++i) {
      EXPECT_EQ(asked[i].target, chunks_path("s-1", static_cast<std::uint32_t>(i + 1)));
    }
  }
}

TEST_F(LiveSocketTest, AFailedPageFailsTheWholeRead) {
  http->script("GET", kChunks, Reply::json(200, page_of(0, 200, 450)));
  http->script("GET", kChunks, Reply::json(503, R"({"detail":"busy"})"));
  auto loaded = testing::run_task(rt, [&]() -> asio::awaitable<LoadedLines> {
    co_return co_await load_transcript_so_far(*api, "s-1");
  });
  ASSERT_FALSE(api_ok(loaded));
  EXPECT_EQ(std::get<Refused>(std::get<ApiError>(loaded)).status, 503);

  for (const char* body : {"not json", R"({"chunks":[{"content":null}]})"}) {
    http->script("GET", kChunks, Reply::json(200, body));
    auto broken = testing::run_task(rt, [&]() -> asio::awaitable<LoadedLines> {
      co_return co_await load_transcript_so_far(*api, "s-1");
    });
    ASSERT_FALSE(api_ok(broken)) << body;
    const auto* unreachable = std::get_if<Unreachable>(&std::get<ApiError>(broken));
    ASSERT_TRUE(unreachable) << body;
    EXPECT_TRUE(unreachable->message.starts_with("unexpected answer from /chunks: "))
        << unreachable->message;
    EXPECT_TRUE(unreachable->unreadable) << body;
  }

  // An id that would change the request's path is never sent.
  const auto before = http->received().size();
  auto bad = testing::run_task(rt, [&]() -> asio::awaitable<LoadedLines> {
    co_return co_await load_transcript_so_far(*api, "../users/me?");
  });
  EXPECT_FALSE(api_ok(bad));
  EXPECT_EQ(http->received().size(), before);
}

TEST_F(LiveSocketTest, SendsTheTranscriptSoFarThenTheServicesLinesInOrder) {
  http->always(
      "GET", kChunks,
      Reply::json(200, R"({"chunks":[{"content":"b","sequence_number":2},)"
                       R"({"content":"a","speaker":"A","sequence_number":1}],"total":2})"));
  sockets.set_script([](SocketServer::Session& s, std::size_t) {
    s.read();  // the sign-in
    s.send_text(R"({"event":"chunk_received","data":{"speaker":" B ","content":" hello "}})");
    s.send_text(R"({"event":"summary_ready","data":{}})");
    s.send_text(R"({"event":"transcript_interim","data":{"speaker":"C","text":"so"}})");
    s.send_text("not json");
    s.send_text(R"({"event":"transcript_final","data":{}})");
    while (s.read()) {
    }
  });
  start();
  auto reset = next_item();
  ASSERT_TRUE(reset);
  EXPECT_EQ(std::get<LiveItem::Reset>(reset->kind).lines,
            (std::vector<TranscriptLine>{{"A", "a"}, {"", "b"}}));
  EXPECT_EQ(take_items(3),
            (std::vector<std::string>{"final B: hello", "interim C: so", "interim -"}));

  const auto opened = sockets.connections().at(0);
  EXPECT_EQ(opened.target, "/ws/meeting/s-1");
  ASSERT_FALSE(opened.messages.empty());
  EXPECT_EQ(opened.messages[0].bytes, R"({"token":"tok-l","type":"auth"})");
}

TEST_F(LiveSocketTest, ALostConnectionIsFollowedByANewOneAndAFreshReset) {
  http->always("GET", kChunks, Reply::json(200, page_of(0, 3, 3)));
  sockets.set_script([](SocketServer::Session& s, std::size_t index) {
    s.read();
    if (index == 0) {
      s.close(1001, "going away");
      return;
    }
    if (index == 1) {
      s.drop();  // no close frame: the stream just ends
      return;
    }
    s.send_text(R"({"event":"chunk_received","data":{"content":"again"}})");
    while (s.read()) {
    }
  });
  start();
  EXPECT_EQ(take_items(4),
            (std::vector<std::string>{"reset 3", "reset 3", "reset 3", "final : again"}));
  const auto connections = sockets.connections();
  ASSERT_EQ(connections.size(), 3u);
  // Each loss is followed by a wait; these connections ended at once, so
  // the waits grow.
  for (std::size_t i = 1; i < connections.size(); ++i) {
    EXPECT_GE(connections[i].opened - connections[i - 1].opened, 50ms);
  }
  EXPECT_EQ(http->received(kChunks).size(), 3u);
}

// The waits after each lost connection, as the task logged them.
std::vector<std::string> logged_waits(const testing::LogCapture& log) {
  std::vector<std::string> waits;
  const std::string mark = "live transcript socket: the next attempt in ";
  for (const auto& line : log.lines()) {
    auto at = line.find(mark);
    if (at != std::string::npos) waits.push_back(line.substr(at + mark.size()));
  }
  return waits;
}

// How the service ends each connection.
enum class Ending { MessageTooLarge, NormalClose, GoingAway, Cut };

std::string ending_name(const ::testing::TestParamInfo<Ending>& info) {
  switch (info.param) {
    case Ending::MessageTooLarge:
      return "MessageTooLarge";
    case Ending::NormalClose:
      return "NormalClose";
    case Ending::GoingAway:
      return "GoingAway";
    case Ending::Cut:
      return "Cut";
  }
  return "unknown";
}

// The service ends every connection, at once or after it has held for a
// while (on the task's stepped clock).
class EndingSocketTest : public LiveSocketTest, public ::testing::WithParamInterface<Ending> {
 protected:
  void SetUp() override {
    LiveSocketTest::SetUp();
    http->always("GET", kChunks, Reply::json(200, page_of(0, 1, 1)));
    options.clock = &clock;
    options.peer.limits.read_message_max = 1024;
    options.waits.table = {50ms, 1500ms, 60s};
    sockets.set_script([this](SocketServer::Session& s, std::size_t index) {
      s.read();
      // Once this connection's transcript so far has been read (it has
      // opened), it holds for as long as a steady one.
      (void)testing::eventually([&] { return !held || http->received(kChunks).size() > index; },
                                30s, "this connection's transcript so far");
      if (held) {
        clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(kSteadyConnection));
      }
      switch (GetParam()) {
        case Ending::MessageTooLarge:
          s.send_text(std::string(4096, 'x'));
          while (s.read()) {
          }
          return;
        case Ending::NormalClose:
          return s.close(1000, "");
        case Ending::GoingAway:
          return s.close(1001, "going away");
        case Ending::Cut:
          return s.drop();
      }
    });
  }

  testing::FakeClock clock;
  std::atomic<bool> held{false};
};

TEST_P(EndingSocketTest, AConnectionThatEndsAtOnceDoesNotResetTheWaits) {
  start();
  ASSERT_TRUE(sockets.wait_until([](const auto& c) { return c.size() >= 3; }));
  const auto c = sockets.connections();
  EXPECT_GE(c[2].opened - c[1].opened, 1500ms);
  const auto waits = logged_waits(log);
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 2),
            (std::vector<std::string>{"50 ms", "1500 ms"}));
}

TEST_P(EndingSocketTest, AConnectionThatHeldResetsTheWaits) {
  held = true;
  start();
  ASSERT_TRUE(sockets.wait_until([](const auto& c) { return c.size() >= 4; }));
  const auto waits = logged_waits(log);
  held = false;  // a connection still to come ends at once
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 3),
            (std::vector<std::string>{"50 ms", "50 ms", "50 ms"}));
}

INSTANTIATE_TEST_SUITE_P(HowItEnds, EndingSocketTest,
                         ::testing::Values(Ending::MessageTooLarge, Ending::NormalClose,
                                           Ending::GoingAway, Ending::Cut),
                         ending_name);

TEST_F(LiveSocketTest, FollowsAndReconnectsOverTls) {
  http->always("GET", kChunks, Reply::json(200, page_of(0, 1, 1)));
  auto tls = testing::server_tls(testing::test_ca().issue({"127.0.0.1"}));
  SocketServer secure(&tls);
  secure.set_script([](SocketServer::Session& s, std::size_t index) {
    s.read();
    s.send_text(fmt::format(R"({{"event":"chunk_received","data":{{"content":"{}"}}}})", index));
    if (index == 0) {
      s.close(1011, "restart");
      return;
    }
    while (s.read()) {
    }
  });
  options.peer.tls = &net::tls_context();
  start("s-1", secure.url("/ws/meeting/s-1"));
  EXPECT_EQ(take_items(4),
            (std::vector<std::string>{"reset 1", "final : 0", "reset 1", "final : 1"}));
  EXPECT_EQ(secure.connections().at(1).messages.at(0).bytes, R"({"token":"tok-l","type":"auth"})");
}

// The service closes the socket when the session ends; once the recording
// is ending, the task keeps what came and ends without connecting again.
TEST_F(LiveSocketTest, OnceTheRecordingIsEndingALostConnectionIsNotMadeAgain) {
  http->always("GET", kChunks, Reply::json(200, page_of(0, 1, 1)));
  auto ending = std::make_shared<std::atomic<bool>>(false);
  options.ending = ending;
  std::atomic<bool> session_over{false};
  sockets.set_script([&](SocketServer::Session& s, std::size_t) {
    s.read();
    (void)testing::eventually([&] { return session_over.load(); }, 30s, "the session's end");
    s.send_text(R"({"event":"chunk_received","data":{"content":"last"}})");
    s.close(1000, "session ended");
  });
  start();
  EXPECT_EQ(take_items(1), std::vector<std::string>{"reset 1"});
  ending->store(true);
  session_over = true;
  EXPECT_EQ(take_items(1), std::vector<std::string>{"final : last"});
  EXPECT_TRUE(testing::eventually([&] { return task.done(); }, 30s, "the task's end"))
      << "no stop was sent";
  EXPECT_EQ(sockets.connections().size(), 1u);
  EXPECT_TRUE(
      log.contains("the recording is ending, so the live transcript socket is not opened again"));
}

TEST_F(LiveSocketTest, ARefusedSocketEndsTheTaskWithoutAReconnect) {
  for (std::uint16_t code : {4003, 4001}) {
    SCOPED_TRACE(code);
    SocketServer refusing;
    refusing.set_script([code](SocketServer::Session& s, std::size_t) {
      s.read();
      s.close(code, "no");
    });
    auto [item_sender, item_receiver] = make_unbounded_channel<LiveItem>(rt.executor());
    auto [stop_sender, stop_receiver] = make_watch(false);
    auto refused = spawn_task(rt.executor(), "live transcript",
                              [url = refusing.url("/ws/meeting/s-1"), api = *api,
                               sender = item_sender, receiver = stop_receiver, options = options] {
                                return run_live_transcript(url, "tok-l", api, "s-1", sender,
                                                           receiver, options);
                              });
    ASSERT_TRUE(testing::eventually([&] { return refused.done(); }, 30s, "the refused task's end"));
    EXPECT_TRUE(log.contains(fmt::format("the live transcript was refused ({})", code)));
    // The task has ended, so no attempt of it can still be under way.
    EXPECT_EQ(refusing.connection_count(), 1u);
  }
}

TEST_F(LiveSocketTest, PagesThatCannotBeReadLeaveTheSocketFollowed) {
  http->always("GET", kChunks, Reply::json(404, R"({"detail":"no such meeting"})"));
  sockets.set_script([](SocketServer::Session& s, std::size_t) {
    s.read();
    s.send_text(R"({"event":"chunk_received","data":{"content":"live"}})");
    while (s.read()) {
    }
  });
  start();
  EXPECT_EQ(take_items(1), (std::vector<std::string>{"final : live"}));
  EXPECT_TRUE(log.contains("tessavon_desktop_lib::live: info: live transcript so far not read: "));
}

TEST_F(LiveSocketTest, ConnectionsThatDoNotOpenAreLoggedAndTriedAgain) {
  sockets.set_mode(SocketServer::Mode::Refuse);
  start();
  EXPECT_TRUE(sockets.wait_until([](const auto& c) { return c.size() >= 3; }));
  EXPECT_TRUE(
      log.contains("tessavon_desktop_lib::live: info: live transcript socket did not open: "));
  EXPECT_TRUE(items->try_receive() == std::nullopt);
}

// Where the task is when the recording stops.
enum class Stage { Following, BackingOff, Handshake, PageLoad };

TEST_F(LiveSocketTest, AStopEndsTheTaskAtOnceWhereverItIs) {
  for (auto stage : {Stage::Following, Stage::BackingOff, Stage::Handshake, Stage::PageLoad}) {
    SCOPED_TRACE(static_cast<int>(stage));
    SocketServer peer;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    peer.set_script([closed](SocketServer::Session& s, std::size_t) {
      while (s.read()) {
      }
      *closed = true;  // the client dropped the connection
    });
    auto server = testing::http_standin();
    Reply pages = Reply::json(200, page_of(0, 2, 2));
    if (stage == Stage::PageLoad) pages.delay = 60s;
    server->always("GET", kChunks, pages);
    if (stage == Stage::BackingOff) peer.set_mode(SocketServer::Mode::Refuse);
    if (stage == Stage::Handshake) peer.set_mode(SocketServer::Mode::Silent);
    ApiOptions api_options;
    api_options.proxies = std::make_shared<testing::NoProxies>();
    auto slow_api = make_api(rt.blocking(), server->origin(), "tok-l", api_options);
    // Every wait of the task takes a minute (a page, the next attempt, a
    // handshake), so a stop that sat one out would not end within the bound.
    auto waits = options;
    waits.waits.table = {60s};
    waits.peer.limits.handshake = 60s;

    auto [item_sender, item_receiver] = make_unbounded_channel<LiveItem>(rt.executor());
    auto [stop_sender, stop_receiver] = make_watch(false);
    auto running = spawn_task(rt.executor(), "live transcript",
                              [url = peer.url("/ws/meeting/s-1"), slow_api, sender = item_sender,
                               receiver = stop_receiver, waits] {
                                return run_live_transcript(url, "tok-l", slow_api, "s-1", sender,
                                                           receiver, waits);
                              });
    switch (stage) {
      case Stage::Following:
        ASSERT_TRUE(testing::eventually([&] { return item_receiver.try_receive().has_value(); },
                                        30s, "an item"));
        break;
      case Stage::BackingOff:
        ASSERT_TRUE(testing::eventually([&] { return log.contains("did not open"); }, 30s,
                                        "\"did not open\" in the log"));
        break;
      case Stage::Handshake:
        ASSERT_TRUE(peer.wait_until([](const auto& c) { return !c.empty(); }));
        break;
      case Stage::PageLoad:
        ASSERT_TRUE(testing::eventually([&] { return !server->received(kChunks).empty(); }, 30s,
                                        "a request for the chunks"));
        break;
    }
    stop_sender.send(true);
    ASSERT_TRUE(testing::eventually([&] { return running.done(); }, 30s, "the task's end"));
    if (stage == Stage::Following || stage == Stage::PageLoad) {
      EXPECT_TRUE(testing::eventually([&] { return closed->load(); }, 30s,
                                      "the socket's close"));  // no socket outlives the task
    }
  }
}

TEST_F(LiveSocketTest, TheTaskEndsWhenTheStopSenderOrTheItemsReceiverIsGone) {
  http->always("GET", kChunks, Reply::json(200, page_of(0, 1, 1)));
  sockets.set_script([](SocketServer::Session& s, std::size_t) {
    while (s.read()) {
    }
  });
  start();
  ASSERT_TRUE(next_item());
  stop.reset();  // dropped without being set
  EXPECT_TRUE(testing::eventually([&] { return task.done(); }, 30s, "the task's end"));

  start();
  items.reset();  // the forwarder has gone: the Reset cannot be sent
  EXPECT_TRUE(testing::eventually([&] { return task.done(); }, 30s, "the task's end"));
}

TEST(LiveSocketTiming, WaitsHalfASecondThenASecondBetweenAttempts) {
  Runtime rt;
  SocketServer sockets;
  sockets.set_mode(SocketServer::Mode::Refuse);
  asio::ssl::context no_tls{asio::ssl::context::tls_client};
  LiveSocketOptions options;  // the product's waits
  options.peer = SocketPeer{&no_tls, system_resolver(rt.blocking()), {}};
  auto api = make_api(rt.blocking(), "http://127.0.0.1:1", "tok-l");
  auto [item_sender, item_receiver] = make_unbounded_channel<LiveItem>(rt.executor());
  auto [stop_sender, stop_receiver] = make_watch(false);
  auto task =
      spawn_task(rt.executor(), "live transcript",
                 [url = sockets.url("/ws/meeting/s-1"), api, sender = item_sender,
                  receiver = stop_receiver, options] {
                   return run_live_transcript(url, "tok-l", api, "s-1", sender, receiver, options);
                 });
  ASSERT_TRUE(sockets.wait_until([](const auto& c) { return c.size() >= 3; }, 10s));
  stop_sender.send(true);
  ASSERT_TRUE(testing::eventually([&] { return task.done(); }, 30s, "the task's end"));
  const auto c = sockets.connections();
  const auto first = c[1].opened - c[0].opened;
  const auto second = c[2].opened - c[1].opened;
  // At least the product's waits (their table is checked step by step with
  // the socket's tests); a busy machine may only make them longer.
  EXPECT_GE(first, 500ms);
  EXPECT_GE(second, 1000ms);
  rt.stop();
}

}  // namespace
}  // namespace tessavon
