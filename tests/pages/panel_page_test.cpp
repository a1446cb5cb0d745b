// The recorder panel in real WebKitGTK: its start, what each snapshot draws,
// the tab it remembers, the live transcript's turns and its follow, the
// settings it sends and their order, and the exceptions' Add rule, against a
// stand-in for the program.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "page_stage.hpp"
#include "recorder_api/call_app.hpp"
#include "state/settings.hpp"

namespace tessavon::testing {
namespace {

using nlohmann::json;

// What the panel shows, read from the page. An element counts as hidden when
// it or a parent inside its view is.
constexpr const char* kPanelShown = R"((() => {
  const $ = (id) => document.getElementById(id);
  const hidden = (id) => {
    for (let n = $(id); n && n.tagName !== "SECTION"; n = n.parentElement) {
      if (n.classList.contains("hidden")) return true;
    }
    return false;
  };
  const button = (id) => (hidden(id) ? "hidden" : $(id).disabled ? "disabled" : "shown") +
    ($(id).classList.contains("on") ? " on" : "");
  const empty = document.querySelector("#transcript .empty");
  return {
    tab: $("viewSettings").classList.contains("hidden") ? "recorder" : "settings",
    who: $("who").textContent,
    main: $("statusMain").textContent,
    sub: $("statusSub").textContent,
    start: button("startBtn"),
    check: button("checkBtn"),
    mute: button("muteBtn"),
    pause: button("pauseBtn"),
    stop: button("stopBtn"),
    capture: button("captureBtn"),
    coach: button("coachBtn"),
    why: hidden("startWhy") ? null : $("startWhy").textContent,
    consent: !hidden("consent"),
    meters: hidden("meters") ? null : [$("meterMic").style.width, $("meterCall").style.width],
    timer: hidden("timer") ? null : $("timer").textContent + ($("timer").classList.contains("paused") ? " paused" : ""),
    notice: hidden("notice") ? null : $("noticeText").textContent,
    kind: $("notice").className,
    link: hidden("notice") || hidden("noticeLink") ? null : $("noticeLink").textContent,
    signOut: !hidden("signOut") && !hidden("signOutAll"),
    version: $("version").textContent,
    launch: $("launchLabel").textContent,
    macNote: !hidden("macNote"),
    updates: !hidden("updatesCard"),
    lobby: !hidden("lobbyRow"),
    resume: !hidden("resumeCard"),
    shortcut: $("shortcutState").textContent,
    chip: $("liveChipText").textContent,
    empty: empty ? empty.textContent : null,
  };
})())";

// The transcript as turns: "speaker[.you]: text | ~interim~".
constexpr const char* kTurns = R"([...document.querySelectorAll("#transcript .turn")].map((t) =>
  t.querySelector(".speaker").textContent + (t.classList.contains("you") ? ".you" : "") + ": " +
  [...t.querySelectorAll("p")].map((p) => (p.classList.contains("interim") ? "~" + p.textContent + "~" : p.textContent)).join(" | ")))";

json idle_for_panel() {
  return {{"phase", "idle"},           {"signed_in", true},       {"email", "ana@example.com"},
          {"auto_record", true},       {"calls", json::array()},  {"live", "off"},
          {"platform", "linux"},       {"version", "0.0.0-test"}, {"shortcut", "ok"},
          {"capture_key", "ok"},       {"notice", nullptr},       {"last_report_url", nullptr},
          {"update_pressed", nullptr}, {"note_pressed", nullptr}};
}

json recording_for_panel() {
  return with(idle_for_panel(), {{"phase", "recording"},
                                 {"title", "Sync"},
                                 {"started_at", kNow - 5000},
                                 {"session_id", "s1"},
                                 {"live", "on"},
                                 {"levels", {{"mic", 0.2}, {"meeting", 0.5}}}});
}

// The settings the program sends, as it writes them.
json program_settings(const Settings& settings = default_settings()) {
  return json::parse(settings_to_json(settings).value());
}

json line(const std::string& speaker, const std::string& text) {
  return {{"speaker", speaker}, {"text", text}};
}

class PanelPage : public PageTest {
 protected:
  void TearDown() override {
    if (auto* view = platform::page_host().find_view("main", "panel")) {
      (void)value(view, "(() => { try { localStorage.clear(); } catch (_) {} return 1; })()");
    }
  }

  // The panel, started on `snapshot`, `settings` and `transcript`.
  platform::WebView* panel(const json& snapshot = idle_for_panel(),
                           const json& settings = program_settings(),
                           const json& transcript = {{"session_id", nullptr},
                                                     {"lines", json::array()},
                                                     {"interim", nullptr}}) {
    stage().answers["get_settings"] = resolves(settings.dump());
    stage().answers["get_state"] = resolves(snapshot.dump());
    stage().answers["get_transcript"] = resolves(transcript.dump());
    stage().answers["list_microphones"] = resolves(R"(["Built-in Audio", "USB Headset"])");
    return reopen();
  }
  platform::WebView* reopen() {
    const auto before = stage().args_of("get_transcript").size();
    auto* view = stage().view("panel");
    EXPECT_TRUE(stage().open(view, "/panel.html"));
    // Started once the transcript is asked for, or once the start failed.
    EXPECT_TRUE(spin_until([&] {
      return stage().args_of("get_transcript").size() > before ||
             value(view, "document.getElementById('statusMain').textContent") ==
                 "\"The recorder did not answer.\"";
    }));
    (void)value(view, "1");
    return view;
  }
  // The panel recording with `lines` in its transcript, in a box of a known
  // height whatever the window's size.
  platform::WebView* panel_with_lines(const json& lines) {
    auto* view = panel(recording_for_panel(), program_settings(),
                       {{"session_id", "s1"}, {"lines", lines}, {"interim", nullptr}});
    (void)value(view,
                "(() => { const t = document.getElementById('transcript'); "
                "t.style.cssText = 'flex:none;height:200px'; return 1; })()");
    return view;
  }
  static json shown(platform::WebView* view) { return json::parse(value(view, kPanelShown)); }
  static json turns(platform::WebView* view) { return json::parse(value(view, kTurns)); }
  // Sets field `id` to `text` as typing would, then leaves it (change).
  static void type(platform::WebView* view, const std::string& id, const std::string& text) {
    (void)value(view, "(() => { const f = document.getElementById('" + id +
                          "'); f.value = " + json(text).dump() +
                          "; f.dispatchEvent(new Event('input')); "
                          "f.dispatchEvent(new Event('change')); return 1; })()");
  }
};

TEST_F(PanelPage, StartsInOrderAndSaysSoWhenTheRecorderDoesNotAnswer) {
  auto* view = panel();
  std::vector<std::string> order;
  for (const auto& c : stage().calls) {
    if (c.name == "get_settings" || c.name == "get_state" || c.name == "get_transcript" ||
        c.name == "list_microphones") {
      order.push_back(c.name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"get_settings", "get_state", "list_microphones",
                                             "get_transcript"}));
  EXPECT_EQ(stage().args_of("event:emit"),
            std::vector<json>{json({{"event", "panel-changed"}, {"payload", true}})});
  EXPECT_EQ(shown(view)["main"], "Watching for calls");

  for (const char* failing : {"get_settings", "get_state", "get_transcript"}) {
    stage().answers[failing] = rejects("The recorder is not running.");
    view = reopen();
    EXPECT_EQ(shown(view)["main"], "The recorder did not answer.") << failing;
    EXPECT_EQ(shown(view)["sub"], "The recorder is not running.") << failing;
    send(view, "recorder-state", idle_for_panel());
    EXPECT_EQ(shown(view)["main"], "Watching for calls") << failing;
    stage().answers[failing] = resolves(std::string(failing) == "get_settings" ? "{}" : "null");
  }
}

// Until the program's state comes, nothing of a state shows: the page's own
// placeholders would read as "Not signed in" and "Starting up" with Start
// recording while the user is signed in and recording.
TEST_F(PanelPage, ItShowsNoStateBeforeTheProgramsFirstOne) {
  stage().answers["get_settings"] = resolves(program_settings().dump());
  stage().answers["get_state"] = held();
  stage().answers["get_transcript"] = resolves(R"({"session_id":"s1","lines":[],"interim":null})");
  stage().answers["list_microphones"] = resolves("[]");
  auto* view = stage().view("panel");
  ASSERT_TRUE(stage().open(view, "/panel.html"));
  ASSERT_TRUE(spin_until([] { return !stage().held_calls.empty(); }));
  const std::string seen =
      "['who', 'statusMain', 'startBtn', 'stopBtn'].map((id) => "
      "getComputedStyle(document.getElementById(id)).visibility)";
  EXPECT_EQ(json::parse(value(view, seen)), json({"hidden", "hidden", "hidden", "hidden"}));

  ASSERT_TRUE(stage().answer("get_state", resolves(recording_for_panel().dump())));
  ASSERT_TRUE(until(view, "document.getElementById('who').textContent === 'ana@example.com'"));
  EXPECT_EQ(json::parse(value(view, seen)), json({"visible", "visible", "visible", "visible"}));
  const json now = shown(view);
  EXPECT_EQ(now["stop"], "shown");
  EXPECT_EQ(now["start"], "hidden");
}

TEST_F(PanelPage, EachSnapshotDrawsItsButtonsMetersAndPlatform) {
  struct Case {
    const char* name;
    json snapshot;
    json expected;  // the fields of kPanelShown that the case is about
  };
  const std::vector<Case> cases = {
      {"idle, signed in on Linux",
       idle_for_panel(),
       {{"who", "ana@example.com"},
        {"start", "shown"},
        {"check", "shown"},
        {"why", nullptr},
        {"consent", true},
        {"mute", "hidden"},
        {"meters", nullptr},
        {"timer", nullptr},
        {"signOut", true},
        {"version", "Tessavon 0.0.0-test for Linux"},
        {"launch", "Start when I log in"},
        {"macNote", false},
        {"updates", false},
        {"lobby", false},
        {"resume", true},
        {"empty", "When a call is recorded, what is said appears here as it is said."}}},
      {"signed out",
       with(idle_for_panel(), {{"signed_in", false}, {"email", nullptr}}),
       {{"who", "Not signed in"},
        {"start", "disabled"},
        {"why", "Sign in to Tessavon to record."},
        {"signOut", false}}},
      {"signed in without an address",
       with(idle_for_panel(), {{"email", nullptr}}),
       {{"who", "Signed in"}}},
      {"automatic recording off",
       with(idle_for_panel(), {{"auto_record", false}}),
       {{"check", "hidden"}}},
      {"starting",
       with(idle_for_panel(), {{"phase", "starting"}}),
       {{"start", "hidden"},
        {"mute", "disabled"},
        {"pause", "disabled"},
        {"stop", "disabled"},
        {"why", nullptr},
        {"consent", false},
        {"empty", "Starting the recording."}}},
      {"recording",
       recording_for_panel(),
       {{"mute", "shown"},
        {"pause", "shown"},
        {"stop", "shown"},
        {"capture", "shown"},
        {"coach", "shown"},
        {"meters", {"50%", "100%"}},
        {"timer", "00:05"},
        {"chip", "Live"},
        {"empty", "Listening. Words appear here as people speak."}}},
      {"recording, paused and muted",
       with(recording_for_panel(), {{"paused", true}, {"muted", true}}),
       {{"mute", "shown on"},
        {"pause", "shown on"},
        {"meters", nullptr},
        {"timer", "00:05 paused"},
        {"chip", "Paused"}}},
      {"stopping",
       with(idle_for_panel(), {{"phase", "stopping"}}),
       {{"stop", "disabled"}, {"capture", "hidden"}}},
      {"a notice with the report after the call",
       with(idle_for_panel(), {{"notice", {{"kind", "warn"}, {"text", "Saved <b>late</b>."}}},
                               {"last_report_url", "/r/1"}}),
       {{"notice", "Saved <b>late</b>."}, {"kind", "notice warn"}, {"link", "Open the report"}}},
      {"no report link while recording",
       with(recording_for_panel(),
            {{"notice", {{"kind", "info"}, {"text", "Hi"}}}, {"last_report_url", "/r/1"}}),
       {{"notice", "Hi"}, {"link", nullptr}}},
      {"shortcut taken",
       with(idle_for_panel(), {{"shortcut", "taken"}, {"capture_key", "taken"}}),
       {{"shortcut",
         "Another app is already using Ctrl+Alt+Shift+R, so pressing it does nothing in Tessavon. "
         "Close that app or change its shortcut, then switch this off and on again."}}},
      {"shortcut unavailable",
       with(idle_for_panel(), {{"shortcut", "unavailable"}}),
       {{"shortcut",
         "The shortcut could not be set up on this computer. The log folder says why."}}},
      {"capture key taken",
       with(idle_for_panel(), {{"capture_key", "taken"}}),
       {{"shortcut",
         "Another app is already using Ctrl+Alt+Shift+S, so it does nothing in Tessavon. The "
         "Capture buttons still capture the screen."}}},
      {"macos",
       with(idle_for_panel(), {{"platform", "macos"}}),
       {{"version", "Tessavon 0.0.0-test for Mac"},
        {"launch", "Start when I log in to this Mac"},
        {"macNote", true},
        {"updates", false},
        {"lobby", false},
        {"resume", false}}},
      {"windows",
       with(idle_for_panel(), {{"platform", "windows"}}),
       {{"version", "Tessavon 0.0.0-test for Windows"},
        {"launch", "Start with Windows"},
        {"macNote", false},
        {"updates", true},
        {"lobby", true},
        {"resume", true}}},
  };
  auto* view = panel();
  for (const auto& c : cases) {
    send(view, "recorder-state", c.snapshot);
    const json got = shown(view);
    for (const auto& [key, expected] : c.expected.items()) {
      EXPECT_EQ(got[key], expected) << c.name << ": " << key;
    }
  }
  // A redraw keeps one tick; the timer moves with the clock.
  for (int i = 0; i < 50; ++i) view->emit("recorder-state", recording_for_panel().dump());
  (void)value(view, "window.__clock.advance(1000)");
  EXPECT_EQ(shown(view)["timer"], "00:06");
}

// The panel's recording dots (its status dot and the live chip's) are not
// animated while it shows a recording: they beat with its clock, larger in
// every other second, and stand still once the recording is over.
TEST_F(PanelPage, WhileRecordingItsDotsBeatWithTheClockWithoutAnAnimation) {
  auto* view = panel(recording_for_panel());
  const std::string dots =
      "[document.getElementById('dot'), document.querySelector('#liveChip .chip-dot')]";
  const std::string animated = dots + ".map((d) => d.getAnimations().length)";
  const std::string beating = dots + ".map((d) => d.hasAttribute('data-beat'))";
  EXPECT_EQ(value(view, animated), "[0,0]");
  EXPECT_EQ(value(view, beating), "[true,true]");  // 00:05
  (void)value(view, "window.__clock.advance(1000)");
  EXPECT_EQ(value(view, beating), "[false,false]");
  (void)value(view, "window.__clock.advance(1000)");
  EXPECT_EQ(value(view, beating), "[true,true]");
  EXPECT_EQ(value(view, animated), "[0,0]");
  send(view, "recorder-state", idle_for_panel());
  EXPECT_EQ(value(view, beating), "[false,false]");
}

TEST_F(PanelPage, TheTabIsRememberedAndARecordingTurnsToItOnce) {
  auto* view = panel();
  EXPECT_EQ(shown(view)["tab"], "recorder");
  click(view, "tabSettings");
  EXPECT_EQ(value(view, "localStorage.getItem('panel.tab')"), "\"settings\"");
  view = reopen();
  ASSERT_EQ(shown(view)["tab"], "settings");

  const json pressed = with(idle_for_panel(), {{"update_pressed", kNow - 1000}});
  const struct {
    const char* step;
    json snapshot;  // null: a click on the Settings tab
    const char* tab;
  } steps[] = {
      {"starting turns to the recorder", with(idle_for_panel(), {{"phase", "starting"}}),
       "recorder"},
      {"", nullptr, "settings"},
      {"recording after starting turns again", recording_for_panel(), "recorder"},
      {"", nullptr, "settings"},
      {"a recording that goes on stays", with(recording_for_panel(), {{"paused", true}}),
       "settings"},
      {"stopping stays", with(idle_for_panel(), {{"phase", "stopping"}}), "settings"},
      {"idle stays", idle_for_panel(), "settings"},
      {"Update now pressed a second ago", pressed, "recorder"},
      {"", nullptr, "settings"},
      {"the same press again stays", pressed, "settings"},
      {"a press over a minute old stays",
       with(idle_for_panel(), {{"update_pressed", kNow - 61000}}), "settings"},
  };
  for (const auto& s : steps) {
    if (s.snapshot.is_null())
      click(view, "tabSettings");
    else
      send(view, "recorder-state", s.snapshot);
    EXPECT_EQ(shown(view)["tab"], s.tab) << s.step;
    EXPECT_EQ(json::parse(value(view, "localStorage.getItem('panel.tab')")), s.tab) << s.step;
  }
}

// The first Record outside the panel opens it so that its note is read:
// the panel shows the Recorder tab with the note and Start recording, also
// when it was left on Settings, whether it loads now or was loaded before.
TEST_F(PanelPage, TheRecordThatOpensThePanelForItsNoteShowsTheNote) {
  auto* view = panel();
  click(view, "tabSettings");
  const json pressed = with(idle_for_panel(), {{"note_pressed", kNow - 800}});
  stage().answers["get_state"] = resolves(pressed.dump());
  view = reopen();
  json got = shown(view);
  EXPECT_EQ(got["tab"], "recorder") << "a panel loaded for the note";
  EXPECT_EQ(got["consent"], true);
  EXPECT_EQ(got["start"], "shown");
  EXPECT_EQ(json::parse(value(view, "localStorage.getItem('panel.tab')")), "recorder");

  const struct {
    const char* step;
    json snapshot;
    const char* tab;
  } steps[] = {
      {"the same press again stays", pressed, "settings"},
      {"a later press turns to the note", with(idle_for_panel(), {{"note_pressed", kNow - 100}}),
       "recorder"},
      {"a press over a minute old stays", with(idle_for_panel(), {{"note_pressed", kNow - 61000}}),
       "settings"},
  };
  for (const auto& s : steps) {
    click(view, "tabSettings");
    send(view, "recorder-state", s.snapshot);
    got = shown(view);
    EXPECT_EQ(got["tab"], s.tab) << s.step;
    if (std::string(s.tab) == "recorder") {
      EXPECT_EQ(got["consent"], true) << s.step;
      EXPECT_EQ(got["start"], "shown") << s.step;
    }
  }
}

TEST_F(PanelPage, LinesMakeTurnsAndTheInterimLineIsReplaced) {
  auto* view = panel(recording_for_panel());
  const struct {
    const char* event;
    json payload;
    std::vector<std::string> turns;
  } steps[] = {
      {"live-interim", line("Ana", "hel"), {"Ana: ~hel~"}},
      {"live-interim", line("Ana", "hello"), {"Ana: ~hello~"}},
      {"live-line", line("Ana", "Hello all."), {"Ana: Hello all."}},
      {"live-line", line("Ana", "Second."), {"Ana: Hello all. | Second."}},
      {"live-interim", line("Bo", "wa"), {"Ana: Hello all. | Second.", "Bo: ~wa~"}},
      {"live-line", line("Ana", "Third."), {"Ana: Hello all. | Second. | Third."}},
      {"live-line",
       line("You", "<b>Mine</b>"),
       {"Ana: Hello all. | Second. | Third.", "You.you: <b>Mine</b>"}},
      {"live-interim",
       line("You", "mo"),
       {"Ana: Hello all. | Second. | Third.", "You.you: <b>Mine</b> | ~mo~"}},
      {"live-line",
       line("Ana", "Back."),
       {"Ana: Hello all. | Second. | Third.", "You.you: <b>Mine</b>", "Ana: Back."}},
      {"live-interim",
       nullptr,
       {"Ana: Hello all. | Second. | Third.", "You.you: <b>Mine</b>", "Ana: Back."}},
      {"live-line",
       line("", "Who?"),
       {"Ana: Hello all. | Second. | Third.", "You.you: <b>Mine</b>", "Ana: Back.",
        "Speaker: Who?"}},
      {"live-reset",
       {{"session_id", "s2"},
        {"lines", {line("Bo", "One"), line("Bo", "Two")}},
        {"interim", line("Bo", "th")}},
       {"Bo: One | Two | ~th~"}},
      {"live-reset", {{"session_id", "s3"}, {"lines", nullptr}, {"interim", nullptr}}, {}},
  };
  for (const auto& s : steps) {
    send(view, s.event, s.payload);
    EXPECT_EQ(turns(view), json(s.turns)) << s.event << " " << s.payload;
  }
  // Outside text is text, isolated by its own direction.
  send(view, "live-line", line("You", "<img src=x onerror=alert(1)>"));
  EXPECT_EQ(value(view, "document.querySelector('#transcript img') === null"), "true");
  EXPECT_EQ(value(view, "document.querySelector('#transcript p').dir"), "\"auto\"");
  send(view, "recorder-state", idle_for_panel());
  EXPECT_EQ(shown(view)["chip"], "Last recording");
}

// A long meeting's turns keep their order and their spacing past the
// hundreds, and an interim line on a turn of its own comes and goes there.
TEST_F(PanelPage, ALongTranscriptKeepsItsTurnsInOrder) {
  auto* view = panel(recording_for_panel());
  json lines = json::array();
  for (int i = 0; i < 250; ++i) lines.push_back(line(i % 2 ? "Bo" : "Ana", std::to_string(i)));
  send(view, "live-reset", {{"session_id", "s1"}, {"lines", lines}, {"interim", nullptr}});
  send(view, "live-line", line("Bo", "250"));
  send(view, "live-interim", line("Ana", "so"));
  json turns_now = turns(view);
  ASSERT_EQ(turns_now.size(), 251u);
  EXPECT_EQ(turns_now[0], "Ana: 0");
  EXPECT_EQ(turns_now[100], "Ana: 100");
  EXPECT_EQ(turns_now[249], "Bo: 249 | 250");
  EXPECT_EQ(turns_now[250], "Ana: ~so~");
  send(view, "live-interim", nullptr);
  turns_now = turns(view);
  ASSERT_EQ(turns_now.size(), 250u);
  EXPECT_EQ(turns_now[249], "Bo: 249 | 250");
  // A turn at the head of its block stands as far from the one before as any.
  EXPECT_EQ(value(view,
                  "(() => { const t = document.querySelectorAll('#transcript .turn');"
                  " const gap = (i) => t[i].getBoundingClientRect().top -"
                  " t[i - 1].getBoundingClientRect().bottom;"
                  " return gap(100) === gap(99) && gap(200) === gap(99) && gap(99) > 0; })()"),
            "true");
}

TEST_F(PanelPage, TheTranscriptFollowsOnlyWithin48PixelsOfItsBottom) {
  json lines = json::array();
  for (int i = 0; i < 60; ++i)
    lines.push_back(line(i % 2 ? "Ana" : "Bo", "Line " + std::to_string(i)));
  auto* view = panel_with_lines(lines);
  const std::string box = "document.getElementById('transcript')";
  const std::string gap =
      "(" + box + ".scrollHeight - " + box + ".clientHeight - " + box + ".scrollTop)";
  ASSERT_GT(std::stoi(value(view, box + ".scrollHeight")), 1000);
  const struct {
    int up;  // pixels above the bottom before the line
    const char* event;
    bool follows;
  } cases[] = {
      {0, "live-line", true},   {40, "live-line", true},      {47, "live-interim", true},
      {60, "live-line", false}, {200, "live-interim", false},
  };
  for (const auto& c : cases) {
    (void)value(view, "(() => { const t = " + box +
                          "; t.scrollTop = t.scrollHeight - t.clientHeight - " +
                          std::to_string(c.up) + "; return 1; })()");
    const std::string before = value(view, box + ".scrollTop");
    send(view, c.event, line("Cy", "A new line that comes in now"));
    if (c.follows) {
      EXPECT_EQ(value(view, gap + " <= 1"), "true") << c.up << " " << c.event;
    } else {
      EXPECT_EQ(value(view, box + ".scrollTop"), before) << c.up << " " << c.event;
    }
  }
}

// A flood of lines, faster than the page takes them: the panel holds no more
// lines than the program keeps (the newest), follows to the newest when it
// was at the bottom, and keeps a reader who scrolled up on the words read.
TEST_F(PanelPage, AFloodOfLinesKeepsTheNewestTwoThousand) {
  json lines = json::array();
  for (int i = 0; i < 1990; ++i) lines.push_back(line(i % 3 ? "Ana" : "Bo", std::to_string(i)));
  auto* view = panel_with_lines(lines);
  const std::string paragraphs = "[...document.querySelectorAll('#transcript p:not(.interim)')]";
  const std::string box = "document.getElementById('transcript')";
  const auto flood = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      view->emit("live-line", line(i % 3 ? "Ana" : "Bo", std::to_string(i)).dump());
    }
    view->emit("live-interim", line("Cy", "and").dump());
    EXPECT_TRUE(until(view, paragraphs + ".length > 0 && " + paragraphs +
                                ".at(-1).textContent === '" + std::to_string(to - 1) + "'"));
  };
  const struct {
    int from, to;
    bool scrolled_up;
  } rounds[] = {{1990, 6000, false}, {6000, 6100, true}, {6100, 6101, false}};
  for (const auto& r : rounds) {
    std::string read;  // the paragraph at the top of the box, for a reader scrolled up
    if (!r.scrolled_up) {
      (void)value(view,
                  "(() => { const t = " + box + "; t.scrollTop = t.scrollHeight; return 1; })()");
    } else {
      read = value(view,
                   "(() => { const t = " + box +
                       "; t.scrollTop = t.scrollHeight / 2; const top = "
                       "t.getBoundingClientRect().top; const p = " +
                       paragraphs +
                       ".find((p) => p.getBoundingClientRect().bottom > top); "
                       "return [p.textContent, Math.round(p.getBoundingClientRect().top)]; })()");
    }
    flood(r.from, r.to);
    EXPECT_EQ(value(view, paragraphs + ".length"), "2000") << r.to;
    EXPECT_EQ(value(view, paragraphs + "[0].textContent"), json(std::to_string(r.to - 2000)).dump())
        << r.to;
    EXPECT_EQ(value(view, "document.querySelectorAll('#transcript p.interim').length"), "1");
    json shown_turns = turns(view);
    EXPECT_EQ(shown_turns.back(), "Cy: ~and~") << r.to;
    if (r.scrolled_up) {
      const json was = json::parse(read);
      EXPECT_EQ(value(view, "(() => { const p = " + paragraphs +
                                ".find((p) => p.textContent === " + was[0].dump() +
                                "); return Math.round(p.getBoundingClientRect().top); })()"),
                was[1].dump())
          << "the words read stay where they were";
    } else {
      EXPECT_EQ(value(view, "(" + box + ".scrollHeight - " + box + ".clientHeight - " + box +
                                ".scrollTop) <= 1"),
                "true")
          << r.to;
    }
  }
}

// One speaker who talks on through a flood: every line shows, in order, in
// one turn under one name, and the box never holds more lines than the
// program keeps, not even while a batch is drawn.
TEST_F(PanelPage, OneSpeakersFloodShowsInOrderInOneTurnAndNeverOverTheCap) {
  const auto said = [](int i) { return line("Stand-in", "Line " + std::to_string(i)); };
  json lines = json::array();
  for (int i = 0; i < 1990; ++i) lines.push_back(said(i));
  auto* view = panel_with_lines(lines);
  // The most paragraphs the box held at any moment, counted from each
  // paragraph put in (each is put in on its own) or taken out (on its own,
  // or with what held it).
  (void)value(view, R"JS((() => {
    const box = document.getElementById("transcript");
    const inside = (n) => n.nodeName === "P" ? 1 : n.querySelectorAll ? n.querySelectorAll("p").length : 0;
    window.held = box.querySelectorAll("p").length;
    window.most = window.held;
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) if (n.nodeName === "P") window.held++;
        for (const n of r.removedNodes) window.held -= inside(n);
        window.most = Math.max(window.most, window.held);
      }
    }).observe(box, { childList: true, subtree: true });
    return 1;
  })())JS");
  const struct {
    int to;     // lines heard by then
    int shown;  // the first line the box shows after them
  } floods[] = {{2490, 490}, {2491, 491}, {5000, 3000}};
  int from = 1990;
  for (const auto& f : floods) {
    for (int i = from; i < f.to; ++i) view->emit("live-line", said(i).dump());
    from = f.to;
    ASSERT_TRUE(until(view,
                      "(() => { const p = document.querySelectorAll('#transcript p'); "
                      "return p.length > 0 && p[p.length - 1].textContent === 'Line " +
                          std::to_string(f.to - 1) + "'; })()"));
    json expected = json::array();
    for (int i = f.shown; i < f.to; ++i) expected.push_back("Line " + std::to_string(i));
    EXPECT_EQ(json::parse(value(view,
                                "[...document.querySelectorAll('#transcript p')]"
                                ".map((p) => p.textContent)")),
              expected)
        << f.to;
    EXPECT_EQ(value(view, "document.querySelectorAll('#transcript .turn').length"), "1") << f.to;
    EXPECT_EQ(value(view, "document.querySelectorAll('#transcript .speaker').length"), "1");
    EXPECT_EQ(value(view, "window.most"), "2000") << f.to;
  }
}

TEST_F(PanelPage, CommandFailuresAndTheCallCheckShowUntilTheNextSnapshot) {
  auto* view =
      panel(with(idle_for_panel(), {{"notice", {{"kind", "info"}, {"text", "Own notice"}}}}));
  const struct {
    const char* button;
    const char* command;
    Scripted answer;
    json args;
    const char* notice;
    const char* kind;
  } cases[] = {
      {"startBtn",
       "start_recording",
       rejects("Tessavon could not open your microphone."),
       {{"title", nullptr}},
       "Tessavon could not open your microphone.",
       "notice error"},
      {"checkBtn", "probe_calls", resolves("[]"), json::object(),
       "No call is on right now in the apps chosen in Settings.", "notice info"},
      {"checkBtn", "probe_calls",
       resolves(R"([{"app":"zoom","via":"<i>zoom</i>"},{"app":"slack","via":"Slack huddle"}])"),
       json::object(), "Zoom: <i>zoom</i>. Slack calls: Slack huddle", "notice info"},
      {"checkBtn", "probe_calls", rejects("The recorder is not running."), json::object(),
       "The recorder is not running.", "notice error"},
  };
  for (const auto& c : cases) {
    stage().answers[c.command] = c.answer;
    const auto before = stage().args_of(c.command).size();
    click(view, c.button);
    ASSERT_TRUE(until(
        view, "document.getElementById('noticeText').textContent === " + json(c.notice).dump()))
        << c.command;
    EXPECT_EQ(shown(view)["kind"], c.kind);
    EXPECT_EQ(stage().args_of(c.command).size(), before + 1);
    EXPECT_EQ(stage().args_of(c.command).back(), c.args);
    send(view, "recorder-state",
         with(idle_for_panel(), {{"notice", {{"kind", "info"}, {"text", "Own notice"}}}}));
    EXPECT_EQ(shown(view)["notice"], "Own notice") << c.command;
  }
  // The call row's buttons send what the snapshot asks for.
  send(view, "recorder-state", with(recording_for_panel(), {{"paused", true}}));
  for (const char* name : {"set_paused", "set_muted", "stop_recording", "set_panel"}) {
    stage().answers[name] = resolves("null");
  }
  click(view, "pauseBtn");
  click(view, "muteBtn");
  click(view, "stopBtn");
  click(view, "close");
  EXPECT_EQ(calls_of("set_paused", 1), std::vector<json>{json({{"paused", false}})});
  EXPECT_EQ(calls_of("set_muted", 1), std::vector<json>{json({{"muted", true}})});
  EXPECT_EQ(calls_of("stop_recording", 1).size(), 1u);
  EXPECT_EQ(calls_of("set_panel", 1), std::vector<json>{json({{"open", false}})});
}

TEST_F(PanelPage, SettingsGoOutWholeAndTheAnswerRefillsTheForm) {
  Settings chosen = default_settings();
  chosen.exceptions = {"ChatGPT"};
  chosen.microphone = "Old Mic";
  chosen.app_origin = "https://other.example:8443";
  auto* view = panel(idle_for_panel(), program_settings(chosen));
  click(view, "tabSettings");
  const std::string note = "document.getElementById('originNote')";
  EXPECT_EQ(json::parse(value(view, note + ".textContent")),
            "Connected to other.example:8443, not to Tessavon. Changing the address signs this "
            "computer out.");
  // The chosen microphone is unplugged: it stays, marked.
  EXPECT_EQ(value(view, "document.getElementById('microphone').value"), "\"Old Mic\"");
  EXPECT_EQ(value(view, "[...document.getElementById('microphone').options].map(o => o.title)"),
            json({"Same as the call", "Built-in Audio", "USB Headset", "Old Mic (not connected)"})
                .dump());
  EXPECT_EQ(json::parse(value(view, "document.getElementById('micState').textContent")),
            "Not connected, so the call's microphone is used.");

  const struct {
    const char* field;
    const char* typed;
    const char* key;
    json sent;
  } cases[] = {
      {"startAfter", "abc", "start_after_seconds", 3},
      {"startAfter", "-4", "start_after_seconds", 3},
      {"startAfter", "3.7", "start_after_seconds", 3},
      {"startAfter", "1e3", "start_after_seconds", 3},
      {"endAfter", "", "end_after_seconds", 15},
      {"quietEnd", "x", "quiet_end_minutes", 5},
      {"quietEnd", "0", "quiet_end_minutes", 0},
      {"startAfter", "500", "start_after_seconds", 500},
      {"origin", "  ", "app_origin", build::kDefaultOrigin},
      {"origin", " https://x.example ", "app_origin", "https://x.example"},
  };
  Settings answer = chosen;
  for (const auto& c : cases) {
    stage().answers["set_settings"] = resolves(json(program_settings(answer)).dump());
    const auto before = stage().args_of("set_settings").size();
    type(view, c.field, c.typed);
    const auto sent = calls_of("set_settings", before + 1);
    ASSERT_EQ(sent.size(), before + 1) << c.field << " " << c.typed;
    const json& object = sent.back()["settings"];
    EXPECT_EQ(object[c.key], c.sent) << c.field << " " << c.typed;
    // What the program reads: the whole object, of the right types.
    const auto read = settings_from_json(object);
    ASSERT_TRUE(read.has_value()) << object;
    EXPECT_EQ(read->exceptions, chosen.exceptions);
    EXPECT_EQ(read->microphone, "Old Mic");
    EXPECT_EQ(read->watch, chosen.watch);
  }
  // The program's answer refills the form: 500 comes back 120, and the
  // default address hides the note.
  answer.start_after_seconds = 120;
  answer.app_origin = build::kDefaultOrigin;
  stage().answers["set_settings"] = resolves(program_settings(answer).dump());
  type(view, "startAfter", "500");
  ASSERT_TRUE(until(view, "document.getElementById('startAfter').value === '120'"));
  EXPECT_EQ(value(view, note + ".classList.contains('hidden')"), "true");

  // Switches and apps: each change sends, in WATCHABLE's order.
  const auto before = stage().args_of("set_settings").size();
  (void)value(view, "document.querySelector('#apps input[data-key=\"browser\"]').click()");
  (void)value(view, "document.getElementById('autoRecord').click()");
  const auto sent = calls_of("set_settings", before + 2);
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before]["settings"]["watch"], json({"teams", "zoom", "meet", "webex", "browser"}));
  EXPECT_EQ(sent[before + 1]["settings"]["auto_record"], false);
}

TEST_F(PanelPage, SavesRunOneAfterAnotherInOrder) {
  auto* view = panel();
  stage().answers["set_settings"] = held();
  (void)value(view, "document.getElementById('sendLogs').click()");
  (void)value(view, "document.getElementById('liveTranscript').click()");
  ASSERT_EQ(calls_of("set_settings", 1).size(), 1u);
  (void)value(view, "1");
  EXPECT_EQ(stage().args_of("set_settings").size(), 1u);  // the second waits
  Settings first = default_settings();
  first.send_logs = false;
  ASSERT_TRUE(stage().answer("set_settings", resolves(program_settings(first).dump())));
  const auto sent = calls_of("set_settings", 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["settings"]["send_logs"], false);
  EXPECT_EQ(sent[0]["settings"]["live_transcript"], true);
  EXPECT_EQ(sent[1]["settings"]["send_logs"], false);
  EXPECT_EQ(sent[1]["settings"]["live_transcript"], false);
  ASSERT_TRUE(
      stage().answer("set_settings", rejects("Your settings apply now but could not be "
                                             "saved, so they are lost when Tessavon quits.")));
  EXPECT_TRUE(
      until(view, "!document.getElementById('settingsNotice').classList.contains('hidden')"));
}

// A save the program refuses or cannot keep is told on the Settings tab,
// right below the part of the form the change was made in, and not on the
// Recorder tab; the next save that goes through takes it away.
TEST_F(PanelPage, ARefusedSaveIsToldWhereTheChangeWasMade) {
  auto* view = panel();
  click(view, "tabSettings");
  const std::string notice = "document.getElementById('settingsNotice')";
  const struct {
    const char* what;
    std::function<void()> change;
    const char* sentence;
    const char* below;  // the id of the form's part the notice follows, or its class
  } cases[] = {
      {"a refused address", [&] { type(view, "origin", "https://a..b"); },
       "The site in the Tessavon address has an empty part: two dots in a row, or a dot at its "
       "start or end.",
       "advanced"},
      {"a switch that could not be saved",
       [&] { (void)value(view, "document.getElementById('sendLogs').click()"); },
       "Your settings apply now but could not be saved, so they are lost when Tessavon quits.",
       "sendLogs"},
      {"an exception that could not be saved",
       [&] {
         type(view, "exceptionInput", "Figma");
         click(view, "exceptionAdd");
       },
       "Your settings apply now but could not be saved, so they are lost when Tessavon quits.",
       "exceptions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stage().answers["set_settings"] = rejects(c.sentence);
    const auto before = stage().args_of("set_settings").size();
    c.change();
    ASSERT_EQ(calls_of("set_settings", before + 1).size(), before + 1);
    ASSERT_TRUE(until(view, "!" + notice + ".classList.contains('hidden')"));
    EXPECT_EQ(json::parse(value(view, notice + ".textContent")), c.sentence);
    EXPECT_EQ(value(view, notice + ".closest('#viewSettings') !== null"), "true");
    const std::string below = c.below;
    EXPECT_EQ(value(view, "(() => { const p = " + notice +
                              ".previousElementSibling; return !!p && (p.classList.contains('" +
                              below + "') || !!p.querySelector('#" + below + "')); })()"),
              "true");
    EXPECT_EQ(shown(view)["notice"], nullptr) << "the Recorder tab says nothing";
  }
  stage().answers["set_settings"] = resolves(program_settings().dump());
  type(view, "quietEnd", "7");
  EXPECT_TRUE(until(view, notice + ".classList.contains('hidden')"));
}

// Text from outside the program (a window's title, what a call was seen
// by) may hold a right-to-left override: it never turns the program's own
// words around it.
TEST_F(PanelPage, AnOverrideInOutsideTextLeavesTheWordsAroundItInOrder) {
  // Where the first letters of `first` and `second` stand in element `id`,
  // from the left, with its words on one line (the page may be laid out
  // narrower than a word here, which would break its lines anywhere).
  const auto places = [](platform::WebView* view, const std::string& id, const std::string& first,
                         const std::string& second) {
    return json::parse(value(
        view, "(() => { const node = document.getElementById('" + id +
                  "'); node.style.whiteSpace = 'nowrap'; const at = (word) => { const w = "
                  "document.createTreeWalker(node, "
                  "NodeFilter.SHOW_TEXT); for (let t = w.nextNode(); t; t = w.nextNode()) { const "
                  "i = t.data.indexOf(word); if (i >= 0) { const r = document.createRange(); "
                  "r.setStart(t, i); r.setEnd(t, i + 1); const box = r.getBoundingClientRect(); "
                  "return [box.left, box.width]; } } return null; }; return [at(" +
                  json(first).dump() + "), at(" + json(second).dump() + ")]; })()"));
  };
  const auto in_order = [&](platform::WebView* view, const std::string& id,
                            const std::string& first, const std::string& second) {
    const json at = places(view, id, first, second);
    return at[0].is_array() && at[1].is_array() && at[0][1] > 0 && at[1][1] > 0 &&
                   at[0][0] < at[1][0]
               ? ::testing::AssertionSuccess()
               : ::testing::AssertionFailure() << id << ": " << at.dump();
  };
  const std::string turned =
      "\u202e"
      "Budget review";
  auto* view = panel(with(recording_for_panel(), {{"title", turned}, {"muted", true}}));
  ASSERT_TRUE(until(view, "document.getElementById('statusSub').textContent.includes('left out')"));
  EXPECT_TRUE(in_order(view, "statusSub", "microphone", "left"));

  stage().answers["probe_calls"] = resolves(
      json::array({{{"app", "zoom"}, {"via", turned}}, {{"app", "slack"}, {"via", "huddle"}}})
          .dump());
  send(view, "recorder-state", idle_for_panel());
  click(view, "checkBtn");
  ASSERT_TRUE(until(view, "document.getElementById('noticeText').textContent.includes('huddle')"));
  EXPECT_TRUE(in_order(view, "noticeText", "Slack", "calls"));
  EXPECT_EQ(shown(view)["notice"], "Zoom: " + turned + ". Slack calls: huddle");
}

// The notice may be the service's own words (a refused start's detail, an
// audio socket's error, a notetaker's message): a long word in them wraps
// inside the notice's box, and a right-to-left override in them turns
// nothing outside them (the report link after them stays after them).
TEST_F(PanelPage, TheServicesWordsInTheNoticeWrapAndKeepTheirDirection) {
  // The notice's text and link, each as [left, right] of its boxes, and
  // the notice's own box inside its padding.
  constexpr const char* kPlaces = R"((() => {
    const $ = (id) => document.getElementById(id);
    // As wide as the panel stands in window "main", whatever the stage's view.
    document.body.style.width = "380px";
    const span = (node) => {
      const boxes = [...node.getClientRects()];
      return [Math.min(...boxes.map((b) => b.left)), Math.max(...boxes.map((b) => b.right))];
    };
    const box = $("notice").getBoundingClientRect();
    const style = getComputedStyle($("notice"));
    return {
      text: span($("noticeText")),
      link: $("noticeLink").classList.contains("hidden") ? null : span($("noticeLink")),
      inside: [box.left + parseFloat(style.paddingLeft), box.right - parseFloat(style.paddingRight)],
      page: [$("notice").scrollWidth, $("notice").clientWidth],
    };
  })())";
  const std::string long_word = "https://notes.example/" + std::string(400, 'x');
  const struct {
    std::string text;
    bool report;
  } cases[] = {
      {long_word, false},
      {"The service refused the start: " + long_word, true},
      {"\u202e"
       "evil plan",
       true},
      {"Recording stopped: \u202e"
       "evil plan",
       true},
  };
  for (const auto& c : cases) {
    auto* view = panel(with(idle_for_panel(),
                            {{"notice", {{"kind", "error"}, {"text", c.text}}},
                             {"last_report_url", c.report ? json("/post-meeting/s1") : json()}}));
    ASSERT_TRUE(until(view, "!document.getElementById('notice').classList.contains('hidden')"));
    EXPECT_EQ(shown(view)["notice"], c.text);
    const json at = json::parse(value(view, kPlaces));
    const double left = at["inside"][0];
    const double right = at["inside"][1];
    EXPECT_GE(at["text"][0].get<double>(), left - 0.5) << c.text << " " << at.dump();
    EXPECT_LE(at["text"][1].get<double>(), right + 0.5) << c.text << " " << at.dump();
    EXPECT_LE(at["page"][0], at["page"][1]) << c.text;
    ASSERT_EQ(at["link"].is_array(), c.report) << c.text;
    if (c.report) {
      EXPECT_LE(at["link"][1].get<double>(), right + 0.5) << c.text << " " << at.dump();
      // On the text's last line, after it; or on a line of its own.
      const json last = json::parse(
          value(view,
                "(() => { const r = [...document.getElementById('noticeText').getClientRects()];"
                " const l = document.getElementById('noticeLink').getBoundingClientRect();"
                " const end = r[r.length - 1];"
                " return l.top >= end.bottom - 0.5 || l.left >= end.right - 0.5; })()"));
      EXPECT_EQ(last, true) << c.text << " " << at.dump();
    }
  }
}

TEST_F(PanelPage, AddFollowsTheProgramsExceptionKey) {
  const std::vector<std::string> twenty = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 20; ++i) out.push_back("App number " + std::to_string(i));
    return out;
  }();
  std::string eighty;
  std::string eighty_one;
  for (int i = 0; i < 80; ++i) eighty += "\u00e9";
  eighty_one = eighty + "\u00e9";
  const struct {
    std::string text;
    std::vector<std::string> list;
    bool length_ok;  // at most 80 code points
  } cases[] = {
      {"https://www.zoom.us/j/123", {}, true},
      {"https://ab.example", {}, true},
      {"ab", {}, true},
      {"  Weekly Sync. Team  ", {}, true},
      {"\u00C9QUIPE caf\u00E9", {}, true},
      {"\u4F1A\u8BAE\u5BA4", {}, true},
      {"zoom.us", {"https://www.Zoom.us"}, true},
      {"Zoom meetings", {"zoom"}, true},
      {eighty, {}, true},
      {eighty_one, {}, false},
      {"chatgpt", twenty, true},
  };
  for (const auto& c : cases) {
    Settings s = default_settings();
    s.exceptions = c.list;
    stage().reset();
    auto* view = panel(idle_for_panel(), program_settings(s));
    type(view, "exceptionInput", c.text);
    const auto key = exception_key(c.text);
    bool repeated = false;
    for (const auto& entry : c.list) repeated = repeated || exception_key(entry) == key;
    const bool expected = c.length_ok && key.has_value() && !repeated && c.list.size() < 20;
    EXPECT_EQ(value(view, "!document.getElementById('exceptionAdd').disabled"),
              expected ? "true" : "false")
        << c.text;
    EXPECT_EQ(value(view, "document.getElementById('exceptionInput').disabled"),
              c.list.size() >= 20 ? "true" : "false")
        << c.text;
  }

  // Enter adds and clears the field; × removes.
  Settings s = default_settings();
  s.exceptions = {"ChatGPT"};
  stage().reset();
  auto* view = panel(idle_for_panel(), program_settings(s));
  stage().answers["set_settings"] = resolves(program_settings(s).dump());
  type(view, "exceptionInput", " Discord ");
  (void)value(view,
              "document.getElementById('exceptionInput').dispatchEvent("
              "new KeyboardEvent('keydown', {key: 'Enter', cancelable: true}))");
  auto sent = calls_of("set_settings", 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["settings"]["exceptions"], json({"ChatGPT", "Discord"}));
  EXPECT_EQ(value(view, "document.getElementById('exceptionInput').value"), "\"\"");
  ASSERT_TRUE(until(view, "document.querySelectorAll('#exceptionList .pill').length === 1"));
  (void)value(view, "document.querySelector('#exceptionList .pill button').click()");
  sent = calls_of("set_settings", 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["settings"]["exceptions"], json::array());
}

}  // namespace
}  // namespace tessavon::testing
