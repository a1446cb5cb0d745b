#include "recorder_api/snapshot.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"
#include "build_config.hpp"

namespace tessavon {
namespace {

const std::vector<std::string> kKeys = {"phase",
                                        "signed_in",
                                        "email",
                                        "account_language",
                                        "auto_record",
                                        "calls",
                                        "app",
                                        "via",
                                        "title",
                                        "session_id",
                                        "started_at",
                                        "starts_in",
                                        "ends_in",
                                        "stream",
                                        "levels",
                                        "lines",
                                        "live",
                                        "live_remaining",
                                        "live_local",
                                        "models",
                                        "notice",
                                        "after_call",
                                        "last_report_url",
                                        "held",
                                        "held_by_hand",
                                        "paused",
                                        "muted",
                                        "waiting",
                                        "update",
                                        "download",
                                        "auto_update",
                                        "update_pressed",
                                        "note_pressed",
                                        "shortcut",
                                        "capture_key",
                                        "notetaker_bar",
                                        "live_coaching",
                                        "notetaker",
                                        "stop_armed",
                                        "mic",
                                        "platform",
                                        "version",
                                        "origin"};

std::vector<std::string> keys_of(const std::string& json) {
  std::vector<std::string> keys;
  const auto parsed = nlohmann::ordered_json::parse(json);
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(RecorderSnapshotTest, TheInitialBlockIsWrittenExactly) {
  const std::string expected =
      R"({"phase":"idle","signed_in":false,"email":null,"account_language":null,)"
      R"("auto_record":true,"calls":[],"app":null,"via":null,"title":null,"session_id":null,)"
      R"("started_at":null,"starts_in":null,"ends_in":null,"stream":null,)"
      R"("levels":{"mic":0.0,"meeting":0.0},"lines":[],"live":"off","live_remaining":null,)"
      R"("live_local":false,"models":{"fast_ready":false,"accurate_ready":false,)"
      R"("downloading":null,"error":null,"unsupported":false},"notice":null,)"
      R"("after_call":false,"last_report_url":null,"held":false,"held_by_hand":false,)"
      R"("paused":false,"muted":false,)"
      R"("waiting":null,"update":null,"download":{"state":"none"},"auto_update":false,)"
      R"("update_pressed":null,"note_pressed":null,"shortcut":"off","capture_key":"off",)"
      R"("notetaker_bar":true,)"
      R"("live_coaching":true,"notetaker":null,"stop_armed":null,"mic":null,)"
      R"("platform":"linux","version":")" +
      std::string(build::kVersion) + R"(","origin":"https://app.example"})";
  EXPECT_EQ(write_recorder_snapshot(initial_snapshot("https://app.example")), expected);
}

RecorderSnapshot recording_block() {
  auto b = initial_snapshot("https://app.example");
  b.phase = RecorderPhase::Recording;
  b.signed_in = true;
  b.email = "ada@example.com";
  b.account_language = "en";
  b.calls = {{CallApp::Zoom, "microphone", std::nullopt},
             {CallApp::Browser, "window", std::string("Firefox")}};
  b.app = CallApp::Zoom;
  b.via = "microphone";
  b.title = "Weekly sync";
  b.session_id = "s-42";
  b.started_at = 1772357400000;
  b.ends_in = 12;
  b.stream = StreamState::Live;
  b.level_mic = 0.1f;
  b.level_meeting = 1.0f;
  b.lines = {"Hello", "Hi there"};
  b.live = "on";
  b.live_remaining = 3600;
  b.models.fast_ready = true;
  b.models.downloading = std::make_pair(std::uint64_t{1024}, std::uint64_t{4096});
  b.notice = RecorderNotice{RecorderNotice::Kind::Info,
                            "An audio device changed; the recording continues.", true};
  b.update = Latest{"0.1.25", "https://download.example/"};
  b.download.kind = DownloadState::Kind::AfterCall;
  b.download.version = "0.1.25";
  b.shortcut = ShortcutState::On;
  b.capture_key = ShortcutState::Taken;
  b.notetaker = NotetakerMeeting{"n-7", std::nullopt, std::nullopt};
  b.stop_armed = "Press Ctrl+Alt+Shift+R again to stop and save";
  b.mic = "Built-in Audio";
  return b;
}

TEST(RecorderSnapshotTest, ARecordingBlockIsWrittenExactly) {
  const std::string expected =
      R"({"phase":"recording","signed_in":true,"email":"ada@example.com",)"
      R"("account_language":"en","auto_record":true,)"
      R"("calls":[{"app":"zoom","via":"microphone"},)"
      R"({"app":"browser","via":"window","browser":"Firefox"}],)"
      R"("app":"zoom","via":"microphone","title":"Weekly sync","session_id":"s-42",)"
      R"("started_at":1772357400000,"starts_in":null,"ends_in":12,"stream":"live",)"
      R"("levels":{"mic":0.1,"meeting":1.0},"lines":["Hello","Hi there"],"live":"on",)"
      R"("live_remaining":3600,"live_local":false,"models":{"fast_ready":true,)"
      R"("accurate_ready":false,"downloading":[1024,4096],"error":null,"unsupported":false},)"
      R"("notice":{"kind":"info","text":"An audio device changed; the recording continues.",)"
      R"("bar":true},"after_call":false,"last_report_url":null,"held":false,"held_by_hand":false,)"
      R"("paused":false,)"
      R"("muted":false,"waiting":null,)"
      R"("update":{"version":"0.1.25","url":"https://download.example/"},)"
      R"("download":{"state":"after_call","version":"0.1.25"},"auto_update":false,)"
      R"("update_pressed":null,"note_pressed":null,"shortcut":"on","capture_key":"taken",)"
      R"("notetaker_bar":true,)"
      R"("live_coaching":true,"notetaker":{"session":"n-7","since":null,"title":null},)"
      R"("stop_armed":"Press Ctrl+Alt+Shift+R again to stop and save","mic":"Built-in Audio",)"
      R"("platform":"linux","version":")" +
      std::string(build::kVersion) + R"(","origin":"https://app.example"})";
  EXPECT_EQ(write_recorder_snapshot(recording_block()), expected);
}

TEST(RecorderSnapshotTest, EveryPhaseGivesTheSame41KeysInTheSameOrder) {
  for (auto phase : {RecorderPhase::Idle, RecorderPhase::Detected, RecorderPhase::Waiting,
                     RecorderPhase::Starting, RecorderPhase::Recording, RecorderPhase::Stopping}) {
    auto b = phase == RecorderPhase::Idle ? initial_snapshot("o") : recording_block();
    b.phase = phase;
    if (phase == RecorderPhase::Waiting) {
      b.waiting = WaitingInfo{"meeting_in_progress", "Another recording runs.", 30, "n-1", true};
    }
    const auto json = write_recorder_snapshot(b);
    EXPECT_EQ(keys_of(json), kKeys) << phase_word(phase);
    EXPECT_EQ(nlohmann::json::parse(json)["phase"], phase_word(phase));
  }
}

TEST(RecorderSnapshotTest, EachDownloadStateHasItsOwnObject) {
  using Kind = DownloadState::Kind;
  struct Case {
    DownloadState state;
    std::string json;
  };
  auto state = [](Kind kind, std::optional<std::uint8_t> percent = std::nullopt,
                  std::string version = {}, bool opened = false, std::string reason = {}) {
    DownloadState d;
    d.kind = kind;
    d.percent = percent;
    d.version = std::move(version);
    d.opened = opened;
    d.reason = std::move(reason);
    return d;
  };
  const std::vector<Case> cases = {
      {state(Kind::None), R"({"state":"none"})"},
      {state(Kind::Checking), R"({"state":"checking"})"},
      {state(Kind::Downloading), R"({"state":"downloading","percent":null})"},
      {state(Kind::Downloading, 255), R"({"state":"downloading","percent":255})"},
      {state(Kind::Ready, {}, "0.2.0"), R"({"state":"ready","version":"0.2.0"})"},
      {state(Kind::AfterCall, {}, "0.2.0"), R"({"state":"after_call","version":"0.2.0"})"},
      {state(Kind::Installing, {}, "0.2.0"), R"({"state":"installing","version":"0.2.0"})"},
      {state(Kind::Website, {}, {}, true), R"({"state":"website","opened":true})"},
      {state(Kind::Failed, {}, {}, false, "The download broke off."),
       R"({"state":"failed","reason":"The download broke off."})"},
  };
  for (const auto& c : cases) {
    auto b = initial_snapshot("o");
    b.download = c.state;
    const auto json = write_recorder_snapshot(b);
    const auto at = json.find(R"("download":)");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(json.substr(at + 11, c.json.size() + 1), c.json + ",") << c.json;
  }
}

TEST(RecorderSnapshotTest, LevelsAreTheShortestDecimalThatReadsBackToTheSameFloat) {
  struct Case {
    float level;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0.0f, "0.0"},
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {0.01f, "0.01"},
      {0.33333334f, "0.33333334"},
      {1e-7f, "1e-07"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(level_text(c.level), c.text);
    if (std::isfinite(c.level)) {
      EXPECT_EQ(std::strtof(c.text.c_str(), nullptr), c.level) << c.text;
    }
  }
  auto b = initial_snapshot("o");
  b.level_mic = std::numeric_limits<float>::quiet_NaN();
  b.level_meeting = 0.5f;
  EXPECT_NE(write_recorder_snapshot(b).find(R"("levels":{"mic":null,"meeting":0.5})"),
            std::string::npos);
}

TEST(RecorderSnapshotTest, OutsideTextsStayValidJson) {
  auto b = initial_snapshot("o");
  b.title = std::string("a \"quoted\" \\ title \x01 \xF0\x9F\x8E\x89");
  b.via = std::string("bad \xC3\x28 byte");
  b.lines = {"line\nbreak\ttab"};
  const auto json = write_recorder_snapshot(b);
  auto parsed = parse_strict(json);
  ASSERT_TRUE(parsed) << json;
  EXPECT_EQ((*parsed)["title"], "a \"quoted\" \\ title \x01 \xF0\x9F\x8E\x89");
  EXPECT_EQ((*parsed)["via"], "bad \xEF\xBF\xBD( byte");
  EXPECT_EQ((*parsed)["lines"][0], "line\nbreak\ttab");
}

}  // namespace
}  // namespace tessavon
