#include "recorder/live_lines.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/page_events.hpp"
#include "recorder/recording.hpp"
#include "state/app_state.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_recorder_windows.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using Forwarder =
    std::function<asio::awaitable<void>(std::string, UnboundedReceiver<LiveItem>, CommandSender)>;

struct Named {
  const char* name;
  Forwarder forward;
};

const Named kForwarders[] = {{"socket", forward_live_socket_lines},
                             {"engine", forward_engine_lines}};

TEST(LiveLines, ItemsReachTheRecorderInOrderWithTheSessionId) {
  for (const auto& [name, forward] : kForwarders) {
    SCOPED_TRACE(name);
    asio::io_context io;
    auto [items, item_receiver] = make_unbounded_channel<LiveItem>(io.get_executor());
    auto [recorder, inbox] = make_command_channel(io.get_executor());
    // More items than the command channel holds: the forwarder waits for room.
    const std::size_t count = kCommandCapacity + 6;
    ASSERT_TRUE(items.send(LiveItem{LiveItem::Reset{{{"A", "so far"}}}}));
    for (std::size_t i = 1; i < count; ++i) {
      ASSERT_TRUE(items.send(LiveItem{LiveItem::Final{{"", std::to_string(i)}}}));
    }
    items = UnboundedSender<LiveItem>(nullptr);  // the socket task has ended

    bool ended = false;
    asio::co_spawn(io, forward("s-1", std::move(item_receiver), recorder),
                   [&](std::exception_ptr) { ended = true; });
    recorder = CommandSender(nullptr);
    std::vector<std::string> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (auto command = co_await inbox.receive()) {
            auto& line = std::get<RecorderCommand::LiveLine>(command->kind);
            EXPECT_EQ(line.session_id, "s-1");
            if (const auto* reset = std::get_if<LiveItem::Reset>(&line.item->kind)) {
              seen.push_back("reset " + reset->lines.at(0).text);
            } else {
              seen.push_back(std::get<LiveItem::Final>(line.item->kind).line.text);
            }
          }
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    EXPECT_TRUE(ended);
    ASSERT_EQ(seen.size(), count);
    EXPECT_EQ(seen.front(), "reset so far");
    for (std::size_t i = 1; i < count; ++i) EXPECT_EQ(seen[i], std::to_string(i));
  }
}

TEST(LiveLines, TheForwarderEndsWhenTheRecorderHasEnded) {
  for (const auto& [name, forward] : kForwarders) {
    SCOPED_TRACE(name);
    asio::io_context io;
    auto [items, item_receiver] = make_unbounded_channel<LiveItem>(io.get_executor());
    auto [recorder, inbox] = make_command_channel(io.get_executor());
    std::optional<CommandReceiver> loop(std::move(inbox));
    loop.reset();  // the recorder loop has ended
    ASSERT_TRUE(items.send(LiveItem{LiveItem::Interim{std::nullopt}}));
    bool ended = false;
    asio::co_spawn(io, forward("s-1", std::move(item_receiver), std::move(recorder)),
                   [&](std::exception_ptr) { ended = true; });
    io.run();
    EXPECT_TRUE(ended);  // while the socket task still holds its sender
    EXPECT_FALSE(items.send(LiveItem{LiveItem::Interim{std::nullopt}}));
  }
}

// ---- the recorder's live transcript ------------------------------------------

// The events the pages were sent, in order.
class FakePageEvents final : public platform::PageEvents {
 public:
  Status emit(std::string_view name, std::string_view payload) override {
    events.emplace_back(std::string(name), std::string(payload));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events;
};

using Event = std::pair<std::string, std::string>;

LiveItem final_item(std::string speaker, std::string text) {
  return LiveItem{LiveItem::Final{{std::move(speaker), std::move(text)}}};
}

std::vector<TranscriptLine> numbered(std::size_t count, const std::string& prefix) {
  std::vector<TranscriptLine> lines;
  for (std::size_t i = 0; i < count; ++i) lines.push_back({"A", prefix + std::to_string(i)});
  return lines;
}

class LiveTranscriptTest : public ::testing::Test {
 protected:
  LiveTranscriptTest() { live_.transcript.session_id = "s-1"; }

  bool take(const LiveItem& item, const std::string& session = "s-1") {
    return apply_live_item(live_, session, item, &pages_, &heard_);
  }
  std::vector<TranscriptLine>& lines() { return live_.transcript.lines; }

  LiveShared live_;
  FakePageEvents pages_;
  std::atomic<bool> heard_{false};
};

TEST_F(LiveTranscriptTest, AFinalLineRepeatedAmongTheNewestThreeIsDropped) {
  const std::vector<TranscriptLine> held = {
      {"A", "one"}, {"B", "two"}, {"A", "three"}, {"B", "four"}};
  struct Row {
    TranscriptLine line;
    bool kept;
  };
  const Row rows[] = {
      {{"B", "four"}, false},  // the newest line
      {{"B", "two"}, false},   // the line before the previous one
      {{"A", "two"}, true},    // the same text from the other speaker
      {{"A", "one"}, true},    // the fourth newest line
      {{"B", "Four"}, true},   // not the same bytes
      {{"B", "four "}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line.speaker + ": " + row.line.text);
    lines() = held;
    live_.transcript.interim = TranscriptLine{"B", "fo"};
    pages_.events.clear();
    EXPECT_TRUE(take(LiveItem{LiveItem::Final{row.line}}));
    if (row.kept) {
      ASSERT_EQ(lines().size(), 5u);
      EXPECT_EQ(lines().back(), row.line);
      EXPECT_FALSE(live_.transcript.interim);
      EXPECT_EQ(pages_.events, (std::vector<Event>{{"live-line", transcript_line_json(row.line)}}));
    } else {
      EXPECT_EQ(lines(), held);
      EXPECT_TRUE(live_.transcript.interim);
      EXPECT_TRUE(pages_.events.empty());
    }
  }
}

TEST_F(LiveTranscriptTest, TheCapKeepsTheNewest2000LinesAndLowersTheMark) {
  live_.mark = 5;
  for (std::size_t i = 0; i <= kLiveLineCap; ++i) {
    ASSERT_TRUE(take(final_item("A", "line " + std::to_string(i))));
  }
  ASSERT_EQ(lines().size(), kLiveLineCap);
  EXPECT_EQ(lines().front().text, "line 1");
  EXPECT_EQ(lines().back().text, "line 2000");
  EXPECT_EQ(live_.mark, 4u);
  EXPECT_EQ(pages_.events.size(), kLiveLineCap + 1);

  // A reload past the cap: the mark does not go below nothing.
  EXPECT_TRUE(take(LiveItem{LiveItem::Reset{numbered(kLiveLineCap + 10, "r")}}));
  ASSERT_EQ(lines().size(), kLiveLineCap);
  EXPECT_EQ(lines().front().text, "r10");  // the 4 kept lines went first
  EXPECT_EQ(live_.mark, 0u);
}

TEST_F(LiveTranscriptTest, AReloadReplacesTheLinesAfterTheMarkButNeverShortens) {
  lines() = numbered(30, "held ");
  live_.mark = 5;
  const auto before = lines();

  // 5 + 10 is less than 30.
  EXPECT_TRUE(take(LiveItem{LiveItem::Reset{numbered(10, "new ")}}));
  EXPECT_EQ(lines(), before);
  EXPECT_TRUE(pages_.events.empty());

  const auto reload = numbered(40, "new ");
  EXPECT_TRUE(take(LiveItem{LiveItem::Reset{reload}}));
  ASSERT_EQ(lines().size(), 45u);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 5, lines().begin()));
  EXPECT_TRUE(std::equal(reload.begin(), reload.end(), lines().begin() + 5));
  EXPECT_EQ(pages_.events,
            (std::vector<Event>{{"live-reset", live_transcript_json(live_.transcript)}}));

  // A reload exactly as long as what it replaces is taken.
  pages_.events.clear();
  EXPECT_TRUE(take(LiveItem{LiveItem::Reset{numbered(40, "again ")}}));
  EXPECT_EQ(lines().size(), 45u);
  EXPECT_EQ(lines()[5].text, "again 0");
  EXPECT_EQ(pages_.events.size(), 1u);
}

TEST_F(LiveTranscriptTest, TheInterimLineIsSetAndCleared) {
  const TranscriptLine heard{"B", "so we"};
  EXPECT_TRUE(take(LiveItem{LiveItem::Interim{heard}}));
  EXPECT_EQ(live_.transcript.interim, heard);
  EXPECT_TRUE(take(LiveItem{LiveItem::Interim{std::nullopt}}));
  EXPECT_FALSE(live_.transcript.interim);
  EXPECT_EQ(pages_.events, (std::vector<Event>{{"live-interim", transcript_line_json(heard)},
                                               {"live-interim", "null"}}));
}

TEST_F(LiveTranscriptTest, ItemsOfAnotherSessionAreDroppedWithoutAnEvent) {
  lines() = numbered(3, "held ");
  const LiveItem items[] = {LiveItem{LiveItem::Reset{numbered(10, "new ")}},
                            final_item("A", "look at this"),
                            LiveItem{LiveItem::Interim{TranscriptLine{"A", "x"}}}};
  for (const auto& item : items) {
    EXPECT_FALSE(take(item, "s-2"));
    live_.transcript.session_id.reset();  // no recording has started one
    EXPECT_FALSE(take(item, "s-1"));
    live_.transcript.session_id = "s-1";
  }
  EXPECT_EQ(lines(), numbered(3, "held "));
  EXPECT_FALSE(live_.transcript.interim);
  EXPECT_TRUE(pages_.events.empty());
  EXPECT_FALSE(heard_);
}

TEST(CuePhrases, AreFoundAsWholeWordsInAnyCaseAndPunctuation) {
  const std::pair<const char*, bool> rows[] = {
      {"please, look at this, everyone", true},
      {"please, lookout at this, everyone", false},
      {"LOOK AT THIS", true},
      {"Let me show you.", true},
      {"It's on\tmy   screen-share", true},
      {"as you can seeing", false},
      {"the next slides", false},
      {"look at this2", false},  // a digit is part of the word
      {"look at thisé", false},  // so is any letter
      {"Schau: this slide, bitte", true},
      {"\xff look at this \xfe", true},  // broken bytes only separate
      {"", false},
  };
  for (const auto& [text, cue] : rows) {
    EXPECT_EQ(holds_cue_phrase(text), cue) << text;
  }
}

TEST_F(LiveTranscriptTest, OnlyAnAppendedFinalLineWithACueSetsTheHeardFlag) {
  EXPECT_TRUE(take(final_item("A", "lookout at this, everyone")));
  EXPECT_FALSE(heard_);
  EXPECT_TRUE(take(LiveItem{LiveItem::Interim{TranscriptLine{"A", "look at this"}}}));
  EXPECT_FALSE(heard_);
  EXPECT_TRUE(take(final_item("A", "please, look at this, everyone")));
  EXPECT_TRUE(heard_);
  heard_ = false;
  EXPECT_TRUE(take(final_item("A", "please, look at this, everyone")));  // a repeat
  EXPECT_FALSE(heard_);
}

class RecorderLiveLineTest : public ::testing::Test {
 protected:
  RecorderLiveLineTest()
      : shared_(AppState::load(dir_.path(), dir_.path() / "models", io_.get_executor())),
        recorder_(*shared_, clock_, StatusOutlets{}, setup()) {
    std::lock_guard guard(shared_->live.lock);
    shared_->live.transcript.session_id = "s-1";
    shared_->live.transcript.lines = {{"A", "held"}};
  }

  RecorderSetup setup() {
    RecorderSetup setup;
    setup.ports.windows = &windows_;
    setup.ports.pages = &pages_;
    return setup;
  }
  void set_status(const std::string& live, const std::string& session) {
    shared_->status.change([&](RecorderSnapshot& b) {
      b.live = live;
      b.session_id = session;
    });
  }

  testing::TempDir dir_;
  asio::io_context io_;
  testing::FakeClock clock_;
  testing::FakeRecorderWindows windows_;
  FakePageEvents pages_;
  std::shared_ptr<AppState> shared_;
  Recorder recorder_;
  RecordingContext ctx_;
};

TEST_F(RecorderLiveLineTest, ALineOfTheSessionTurnsAWaitingLiveTranscriptOn) {
  struct Row {
    const char* live;
    const char* status_session;
    const char* item_session;
    LiveItem item;
    const char* after;
  };
  const Row rows[] = {
      {"waiting", "s-1", "s-1", final_item("B", "hello"), "on"},
      {"after_call", "s-1", "s-1", final_item("B", "hello"), "on"},
      {"waiting", "s-1", "s-1", final_item("A", "held"), "on"},  // dropped as a repeat
      {"waiting", "s-1", "s-1", LiveItem{LiveItem::Interim{std::nullopt}}, "on"},
      {"used_up", "s-1", "s-1", final_item("B", "hello"), "used_up"},
      {"off", "s-1", "s-1", final_item("B", "hello"), "off"},
      {"waiting", "s-0", "s-1", final_item("B", "hello"), "waiting"},  // another recording's
      {"waiting", "s-9", "s-9", final_item("B", "hello"), "waiting"},  // not the transcript's
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.live) + " " + row.status_session + " " + row.item_session);
    set_status(row.live, row.status_session);
    // The pages have seen the state the line arrives in.
    recorder_.publish();
    windows_.events.clear();
    take_live_line(recorder_, row.item_session, row.item);
    const std::string after = shared_->status.get().live;
    EXPECT_EQ(after, row.after);
    EXPECT_EQ(windows_.events.size(), after == row.live ? 0u : 1u) << "published once on a change";
  }
}

TEST_F(RecorderLiveLineTest, ACueOfTheCurrentRecordingReachesItsSlideWatcher) {
  const auto heard = std::make_shared<std::atomic<bool>>(false);
  recorder_.recording.emplace();
  recorder_.recording->session_id = "s-0";
  recorder_.recording->slides_heard = heard;
  take_live_line(recorder_, "s-1", final_item("A", "as you can see"));
  EXPECT_FALSE(*heard) << "the line is not of the recording's session";

  recorder_.recording->session_id = "s-1";
  take_live_line(recorder_, "s-1", final_item("A", "as you can see here"));
  EXPECT_TRUE(*heard);

  recorder_.recording->slides_heard.reset();  // a call without a slide watcher
  take_live_line(recorder_, "s-1", final_item("A", "next slide"));
  EXPECT_EQ(shared_->live.transcript.lines.back().text, "next slide");
}

TEST_F(RecorderLiveLineTest, TheLiveLineCommandIsTakenOnTheRecordersLoop) {
  RecorderCommand command{RecorderCommand::LiveLine{
      "s-1", std::make_shared<const LiveItem>(final_item("B", "from the socket"))}};
  asio::co_spawn(io_, handle_command(recorder_, ctx_, std::move(command)),
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  io_.run();
  EXPECT_EQ(shared_->live.transcript.lines.back(), (TranscriptLine{"B", "from the socket"}));
  ASSERT_EQ(pages_.events.size(), 1u);
  EXPECT_EQ(pages_.events[0].first, "live-line");
}

}  // namespace
}  // namespace tessavon
