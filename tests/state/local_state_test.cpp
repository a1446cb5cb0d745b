#include "state/local_state.hpp"

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "state/app_state.hpp"
#include "state/notify.hpp"
#include "support/captured_notices.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::int64_t kMarch1 = 1'772'357'400'000;  // 2026-03-01T09:30:00Z

LocalState full_state() {
  LocalState s;
  s.held_app = "zoom";
  s.pending_ends = {{"s-1", "https://notes.example", kMarch1 - 5},
                    {"s-2", "https://ö.example", -7}};
  s.note_seen = true;
  s.active_call = ActiveCall{"s-3",     "https://notes.example", "meet", "abc-defg-hij",
                             "Firefox", "2026-03-01T09:30:00Z",  kMarch1};
  s.notified_version = "9.8.8";
  s.toasted_reports = {};
  s.update_from = UpdateFrom{"9.8.6", "9.8.7", true};
  return s;
}

TEST(LocalState, JsonIsGolden) {
  auto text = local_state_to_json(full_state());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "held_app": "zoom",
  "pending_ends": [
    {
      "session_id": "s-1",
      "origin": "https://notes.example",
      "since": 1772357399995
    },
    {
      "session_id": "s-2",
      "origin": "https://ö.example",
      "since": -7
    }
  ],
  "note_seen": true,
  "active_call": {
    "session_id": "s-3",
    "origin": "https://notes.example",
    "app": "meet",
    "meet_code": "abc-defg-hij",
    "browser": "Firefox",
    "call_started_at": "2026-03-01T09:30:00Z",
    "seen_at": 1772357400000
  },
  "notified_version": "9.8.8",
  "toasted_reports": [],
  "update_from": {
    "version": "9.8.6",
    "to": "9.8.7",
    "after_call": true
  }
})");

  auto empty = local_state_to_json(LocalState{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({
  "held_app": null,
  "pending_ends": [],
  "note_seen": false,
  "active_call": null,
  "notified_version": null,
  "toasted_reports": [],
  "update_from": null
})");
}

TEST(LocalState, ReadingFollowsTheFileRules) {
  LocalState call_without_extras;
  call_without_extras.active_call =
      ActiveCall{"s", "https://o.example", "zoom", std::nullopt, std::nullopt, "t", 5};
  LocalState update_defaults;
  update_defaults.update_from = UpdateFrom{};

  struct Case {
    const char* name;
    std::string text;
    LocalState expected;
  };
  const LocalState empty;
  const std::string call =
      R"("session_id":"s","origin":"https://o.example","app":"zoom","call_started_at":"t")";
  const std::vector<Case> cases = {
      {"golden text", *local_state_to_json(full_state()), full_state()},
      {"empty object", "{}", empty},
      {"nulls",
       R"({"held_app":null,"active_call":null,"notified_version":null,"update_from":null})", empty},
      {"pending end without since",
       R"({"note_seen":true,"pending_ends":[{"session_id":"a","origin":"o"}]})", empty},
      {"since past 64 bits",
       R"({"note_seen":true,"pending_ends":[{"session_id":"a","origin":"o","since":9223372036854775808}]})",
       empty},
      {"call without code and browser", "{\"active_call\":{" + call + ",\"seen_at\":5}}",
       call_without_extras},
      {"call with null code", "{\"active_call\":{" + call + ",\"seen_at\":5,\"meet_code\":null}}",
       call_without_extras},
      {"call without seen_at", "{\"note_seen\":true,\"active_call\":{" + call + "}}", empty},
      {"update_from empty", R"({"update_from":{}})", update_defaults},
      {"update_from null text", R"({"note_seen":true,"update_from":{"version":null}})", empty},
      {"null list", R"({"note_seen":true,"pending_ends":null})", empty},
      {"null boolean", R"({"held_app":"zoom","note_seen":null})", empty},
      {"duplicate key", R"({"note_seen":true,"note_seen":true})", empty},
      {"trailing text", R"({"note_seen":true}])", empty},
      {"number in reports", R"({"note_seen":true,"toasted_reports":[1]})", empty},
      {"unknown keys skipped", R"({"x":[{}],"pending_ends":[{"session_id":"a","origin":"o",
        "since":1,"extra":null}]})",
       LocalState{std::nullopt, {{"a", "o", 1}}, false, {}, {}, {}, {}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "state.json", c.text);
    EXPECT_EQ(read_local_state(dir / "state.json"), c.expected) << c.name;
  }
}

TEST(LocalState, AnAbsentFileGivesTheEmptyStateAndIsNotCreated) {
  TempDir dir;
  EXPECT_EQ(read_local_state(dir / "state.json"), LocalState{});
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
  EXPECT_EQ(read_local_state(dir.path()), LocalState{}) << "a folder in its place";
}

TEST(PendingEnds, PushKeepsIdsUniqueAndAtMostTwenty) {
  std::vector<PendingEnd> ends;
  for (int i = 1; i <= 21; ++i) push_pending_end(ends, {"s" + std::to_string(i), "o", i});
  ASSERT_EQ(ends.size(), 20u);
  EXPECT_EQ(ends.front().session_id, "s2");
  EXPECT_EQ(ends.back().session_id, "s21");

  // An id already listed moves to the end, also when the list is full.
  push_pending_end(ends, {"s5", "o2", 99});
  ASSERT_EQ(ends.size(), 20u);
  EXPECT_EQ(ends.front().session_id, "s2");
  EXPECT_EQ(ends.back(), (PendingEnd{"s5", "o2", 99}));
  EXPECT_EQ(std::count_if(ends.begin(), ends.end(), [](auto& e) { return e.session_id == "s5"; }),
            1);
}

TEST(PendingEnds, PruneDropsEntriesFortyEightHoursOldWithoutOverflow) {
  const std::int64_t now = kMarch1;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<PendingEnd> ends = {
      {"exactly-48h", "o", now - 172'800'000},
      {"just-under", "o", now - 172'799'999},
      {"future", "o", now + 60'000},
      {"oldest-possible", "o", kMin},
      {"far-future", "o", kMax},
      {"now", "o", now},
  };
  prune_pending_ends(ends, now);
  std::vector<std::string> kept;
  for (const auto& e : ends) kept.push_back(e.session_id);
  EXPECT_EQ(kept, (std::vector<std::string>{"just-under", "future", "far-future", "now"}));

  // A clock far in the past does not overflow either.
  std::vector<PendingEnd> late = {{"a", "o", kMax}};
  prune_pending_ends(late, kMin);
  EXPECT_EQ(late.size(), 1u);
}

TEST(ToastedReports, TheFiftyFirstDropsTheOldest) {
  std::vector<std::string> reports;
  for (int i = 1; i <= 51; ++i) push_toasted_report(reports, "r" + std::to_string(i));
  ASSERT_EQ(reports.size(), 50u);
  EXPECT_EQ(reports.front(), "r2");
  EXPECT_EQ(reports.back(), "r51");
}

TEST(Rfc3339, WholeSecondsInUtc) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(milliseconds(kMarch1 + 999))),
            "2026-03-01T09:30:00Z");
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(milliseconds(0))), "1970-01-01T00:00:00Z");
}

class SharedState : public ::testing::Test {
 protected:
  SharedState()
      : shared(AppState::load(dir.path() / "config", dir.path() / "models", io.get_executor())) {}

  LocalState on_disk() { return read_local_state(dir.path() / "config/state.json"); }
  bool file_exists() { return std::filesystem::exists(dir.path() / "config/state.json"); }

  TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<AppState> shared;
  FakeClock clock;
};

TEST_F(SharedState, SaveLocalStateChangesMemoryAndFile) {
  auto copy = save_local_state(*shared, [](LocalState& s) { s.note_seen = true; });
  EXPECT_TRUE(copy.note_seen);
  EXPECT_TRUE(local_state_snapshot(*shared).note_seen);
  EXPECT_EQ(on_disk(), local_state_snapshot(*shared));
}

TEST_F(SharedState, AFailedWriteIsLoggedAndMemoryKeepsTheChange) {
  write_file(dir.path() / "config", "a file where the folder should be");
  testing::LogCapture logs;
  save_local_state(*shared, [](LocalState& s) { s.held_app = "teams"; });
  EXPECT_EQ(local_state_snapshot(*shared).held_app, "teams");
  EXPECT_TRUE(logs.contains("app state not saved to " +
                            (dir.path() / "config/state.json").string() + ": Not a directory"));
}

// The file cannot be written (here a file stands where its folder should
// be; a full disk fails the same way): the user hears of it once, however
// many writes fail, and again only after a write has worked in between.
TEST_F(SharedState, FailedWritesAreToldOnceUntilAWriteWorksAgain) {
  auto notices = std::make_unique<testing::CapturedNotices>();
  testing::CapturedNotices& said = *notices;
  install_notifier(std::move(notices));
  const auto folder = dir.path() / "config";
  const std::string told =
      "Tessavon cannot save its state / Writing " + (folder / "state.json").string() +
      " failed: Not a directory. Until it can be written, what Tessavon keeps for its next start "
      "(such as a meeting it still has to end) is lost when it quits. Free some space on the "
      "disk.";
  save_local_state(*shared, [](LocalState& s) { s.note_seen = true; });
  EXPECT_TRUE(said.all().empty());
  std::filesystem::remove_all(folder);
  write_file(folder, "a file where the folder should be");
  RecordingFacts recording{true, "s-1", RecordingFacts::Call{"zoom", {}, {}, clock.wall()}};
  std::optional<MonoTime> last_write;
  for (int i = 0; i < 5; ++i) {
    save_active_call(*shared, recording, true, last_write, clock);
    save_local_state(*shared, [i](LocalState& s) { s.note_seen = i % 2 == 0; });
  }
  EXPECT_EQ(said.all(), std::vector<std::string>{told});

  std::filesystem::remove(folder);
  save_local_state(*shared, [](LocalState& s) { s.active_call.reset(); });
  EXPECT_EQ(on_disk(), local_state_snapshot(*shared));
  EXPECT_EQ(said.all().size(), 1u) << "a write that works says nothing";

  std::filesystem::remove_all(folder);
  write_file(folder, "a file where the folder should be");
  save_local_state(*shared, [](LocalState& s) { s.held_app = "zoom"; });
  save_local_state(*shared, [](LocalState& s) { s.held_app = "meet"; });
  EXPECT_EQ(said.all(), (std::vector<std::string>{told, told}));
  install_notifier(nullptr);
}

TEST_F(SharedState, SaveActiveCallWritesAtMostOnceAMinuteUnlessForced) {
  RecordingFacts recording;
  recording.recording = true;
  recording.session_id = "s-9";
  const auto started = clock.wall() - std::chrono::minutes(2);
  recording.call = RecordingFacts::Call{"meet", "abc-defg-hij", "Chromium", started};

  struct Step {
    std::chrono::milliseconds advance;
    bool force;
    bool writes;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"30 s apart", {{1s, false, true}, {30s, false, false}}},
      {"30 s apart, forced", {{1s, false, true}, {30s, true, true}}},
      {"59.999 s apart", {{1s, false, true}, {59'999ms, false, false}}},
      {"60 s apart", {{1s, false, true}, {60s, false, true}}},
      {"throttle counts from the forced write",
       {{1s, false, true}, {40s, true, true}, {30s, false, false}, {30s, false, true}}},
  };
  for (const auto& c : cases) {
    std::optional<MonoTime> last_write;
    for (const auto& step : c.steps) {
      clock.advance(step.advance);
      const auto before = local_state_snapshot(*shared).active_call;
      save_active_call(*shared, recording, step.force, last_write, clock);
      const auto after = local_state_snapshot(*shared).active_call;
      ASSERT_TRUE(after) << c.name;
      EXPECT_EQ(!before || before->seen_at != after->seen_at, step.writes) << c.name;
      EXPECT_EQ(after->seen_at, step.writes ? clock.wall_ms() : before->seen_at) << c.name;
    }
  }
  const auto call = *local_state_snapshot(*shared).active_call;
  EXPECT_EQ(call.session_id, "s-9");
  EXPECT_EQ(call.origin, build::kDefaultOrigin);
  EXPECT_EQ(call.app, "meet");
  EXPECT_EQ(call.meet_code, "abc-defg-hij");
  EXPECT_EQ(call.browser, "Chromium");
  EXPECT_EQ(call.call_started_at, rfc3339_utc(started));
  EXPECT_EQ(on_disk().active_call, call);
}

TEST_F(SharedState, SaveActiveCallKeepsARecordingWithoutACallAndIgnoresIdle) {
  std::optional<MonoTime> last_write;
  RecordingFacts idle;
  save_active_call(*shared, idle, true, last_write, clock);
  EXPECT_FALSE(last_write) << "nothing records: nothing happens";
  EXPECT_FALSE(file_exists());

  // A recording without a call takes the place of what was kept before, so
  // that a start after a crash finds its meeting.
  save_local_state(*shared, [](LocalState& s) { s.active_call = full_state().active_call; });
  RecordingFacts without_call;
  without_call.recording = true;
  without_call.session_id = "s-1";
  save_active_call(*shared, without_call, true, last_write, clock);
  const ActiveCall kept{"s-1",          build::kDefaultOrigin, "",
                        std::nullopt,   std::nullopt,          rfc3339_utc(clock.wall()),
                        clock.wall_ms()};
  EXPECT_EQ(local_state_snapshot(*shared).active_call, kept);
  EXPECT_EQ(on_disk().active_call, kept);
}

TEST_F(SharedState, ActiveCallTakesTheCheckedOrigin) {
  ASSERT_TRUE(
      change_settings(*shared, [](Settings& s) { s.app_origin = " https://notes.example/ "; }));
  RecordingFacts recording{true, "s", RecordingFacts::Call{"zoom", {}, {}, clock.wall()}};
  std::optional<MonoTime> last_write;
  save_active_call(*shared, recording, true, last_write, clock);
  EXPECT_EQ(local_state_snapshot(*shared).active_call->origin, "https://notes.example");
}

TEST_F(SharedState, ConcurrentWritersLeaveTheFilesEqualToMemory) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (i % 2 == 0) {
          save_local_state(*shared, [&](LocalState& s) {
            push_pending_end(s.pending_ends, {id, "o", i});
            push_toasted_report(s.toasted_reports, id);
          });
        } else {
          shared->settings.change([&](Settings& s) { s.exceptions.push_back(id); });
          EXPECT_TRUE(save_settings(shared->settings));
        }
        (void)local_state_snapshot(*shared);
        (void)settings_snapshot(*shared);
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(local_state_snapshot(*shared).toasted_reports.size(), 50u);
  EXPECT_EQ(on_disk(), local_state_snapshot(*shared));
  EXPECT_EQ(settings_snapshot(*shared).exceptions.size(), 8u * 20);
  EXPECT_EQ(read_settings(shared->settings.path()), settings_snapshot(*shared));
}

}  // namespace
}  // namespace tessavon
