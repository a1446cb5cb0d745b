// The status strip in real WebKitGTK: its start, what each snapshot shows,
// the transcript line, the notice chip, Back, and the commands its buttons
// send, against a stand-in for the program.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "page_stage.hpp"

namespace tessavon::testing {
namespace {

using nlohmann::json;

// What the strip shows, read from the page.
constexpr const char* kStripShown = R"((() => {
  const $ = (id) => document.getElementById(id);
  const hidden = (id) => $(id).classList.contains("hidden");
  const button = (id) => (hidden(id) ? "hidden" : $(id).disabled ? "disabled" : "shown");
  return {
    main: $("main").textContent,
    sub: $("sub").textContent,
    tone: $("dot").className,
    record: button("recordBtn"),
    stop: button("stopBtn"),
    capture: button("captureBtn"),
    pause: hidden("pauseBtn") ? "hidden" : $("pauseBtn").classList.contains("on") ? "resume" : "pause",
    chip: hidden("chip") ? null : $("chipText").textContent,
    report: hidden("chip") || hidden("reportLink") ? null : $("reportLink").textContent,
    timer: hidden("timer") ? null : $("timer").textContent,
  };
})())";

json idle_for_strip() {
  return {{"phase", "idle"},
          {"signed_in", true},
          {"auto_record", true},
          {"calls", json::array()},
          {"live", "off"}};
}

json recording_for_strip() {
  return with(idle_for_strip(), {{"phase", "recording"},
                                 {"title", "Sync"},
                                 {"started_at", kNow - 5000},
                                 {"session_id", "s1"}});
}

class StatusStrip : public PageTest {
 protected:
  // The strip, started on `snapshot`.
  platform::WebView* strip(const json& snapshot = idle_for_strip()) {
    stage().answers["get_settings"] = resolves(R"({"watch":["zoom"]})");
    stage().answers["get_state"] = resolves(snapshot.dump());
    auto* view = stage().view("status");
    EXPECT_TRUE(stage().open(view, "/status.html"));
    EXPECT_TRUE(until(view, "document.getElementById('main').textContent !== 'Starting up'"));
    return view;
  }
  static json shown(platform::WebView* view) { return json::parse(value(view, kStripShown)); }
};

TEST_F(StatusStrip, EachSnapshotShowsItsButtonsAndWords) {
  struct Case {
    const char* name;
    json snapshot;
    json expected;  // the fields of kStripShown that the case is about
  };
  const std::vector<Case> cases = {
      {"idle, signed in",
       idle_for_strip(),
       {{"main", "Watching for calls"},
        {"sub", "A call in Zoom is recorded by itself."},
        {"record", "shown"},
        {"stop", "hidden"},
        {"capture", "hidden"},
        {"pause", "hidden"},
        {"timer", nullptr}}},
      {"signed out: Record shows but is disabled",
       with(idle_for_strip(), {{"signed_in", false}}),
       {{"record", "disabled"}, {"stop", "hidden"}}},
      {"recording",
       recording_for_strip(),
       {{"main", "Recording"},
        {"sub", "Sync"},
        {"tone", "dot rec"},
        {"record", "hidden"},
        {"stop", "shown"},
        {"capture", "shown"},
        {"pause", "pause"},
        {"timer", "00:05"}}},
      {"paused",
       with(recording_for_strip(), {{"paused", true}}),
       {{"main", "Paused"}, {"sub", "Nothing is recorded until you resume."}, {"pause", "resume"}}},
      {"paused with the live minutes used up",
       with(recording_for_strip(), {{"paused", true}, {"live", "used_up"}}),
       {{"main", "Paused"},
        {"sub", "Sync \u00b7 live minutes used up, the transcript comes after the call"}}},
      {"used up without a title",
       with(recording_for_strip(), {{"title", nullptr}, {"live", "used_up"}}),
       {{"sub", "Call \u00b7 live minutes used up, the transcript comes after the call"}}},
      {"starting hides Record, Stop and the notice",
       with(idle_for_strip(),
            {{"phase", "starting"}, {"notice", {{"kind", "info"}, {"text", "A"}}}}),
       {{"record", "hidden"}, {"stop", "hidden"}, {"chip", nullptr}, {"timer", nullptr}}},
      {"stopping shows Stop disabled",
       with(idle_for_strip(), {{"phase", "stopping"}}),
       {{"record", "hidden"}, {"stop", "disabled"}, {"pause", "hidden"}}},
      {"a notice with the link to the meetings",
       with(idle_for_strip(), {{"notice", {{"kind", "warn"}, {"text", "Saved."}}},
                               {"last_report_url", "https://x/history"}}),
       {{"chip", "Saved."}, {"report", "Open Meetings"}}},
      {"the report ready, with its link",
       with(idle_for_strip(),
            {{"notice", {{"kind", "info"}, {"text", "Saved. Your meeting report is ready."}}},
             {"last_report_url", "https://x/post-meeting/s1"}}),
       {{"chip", "Saved. Your meeting report is ready."}, {"report", "Open the report"}}},
      {"no link while a call waits to be seen",
       with(idle_for_strip(), {{"phase", "detected"},
                               {"app", "zoom"},
                               {"notice", {{"kind", "info"}, {"text", "Saved."}}},
                               {"last_report_url", "https://x/r/1"}}),
       {{"chip", "Saved."}, {"report", nullptr}}},
  };
  auto* view = strip();
  for (const auto& c : cases) {
    send(view, "recorder-state", c.snapshot);
    const json got = shown(view);
    for (const auto& [key, expected] : c.expected.items()) {
      EXPECT_EQ(got[key], expected) << c.name << ": " << key;
    }
  }
}

TEST_F(StatusStrip, TheTranscriptLineTakesTheSubLineWhileRecording) {
  auto* view = strip(recording_for_strip());
  const std::string sub = "document.getElementById('sub')";
  // An empty speaker reads "Speaker"; the words stay text and are isolated.
  send(view, "live-line", {{"speaker", ""}, {"text", "\u05e9\u05dc\u05d5\u05dd <b>all</b>"}});
  EXPECT_EQ(json::parse(value(view, sub + ".textContent")),
            "Speaker:\u05e9\u05dc\u05d5\u05dd <b>all</b>");
  EXPECT_EQ(value(view, sub + ".querySelector('bdi.words').textContent"),
            json("\u05e9\u05dc\u05d5\u05dd <b>all</b>").dump());
  EXPECT_EQ(value(view, sub + ".querySelector('b') === null"), "true");
  // A null interim changes nothing; a reset takes its last line.
  send(view, "live-interim", nullptr);
  EXPECT_EQ(json::parse(value(view, sub + ".querySelector('.who').textContent")), "Speaker:");
  send(view, "live-reset",
       {{"session_id", "s1"},
        {"lines", {{{"speaker", "Ana"}, {"text", "First"}}, {{"speaker", "Bo"}, {"text", "Last"}}}},
        {"interim", nullptr}});
  EXPECT_EQ(json::parse(value(view, sub + ".textContent")), "Bo:Last");
  // Paused, the paused words come back; after the recording, describe's.
  send(view, "recorder-state", with(recording_for_strip(), {{"paused", true}}));
  EXPECT_EQ(json::parse(value(view, sub + ".textContent")),
            "Nothing is recorded until you resume.");
  send(view, "recorder-state", idle_for_strip());
  EXPECT_EQ(json::parse(value(view, sub + ".textContent")),
            "A call in Zoom is recorded by itself.");
}

// Lines that come together are drawn together: the sub line shows the newest
// once for each batch the page takes, not once for each line.
TEST_F(StatusStrip, AFloodOfLinesDrawsTheNewestOnceABatch) {
  auto* view = strip(recording_for_strip());
  (void)value(view, R"JS((() => {
    window.drawn = 0;
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n.nodeName === "BDI") window.drawn++;
    }).observe(document.getElementById("sub"), { childList: true });
    return 1;
  })())JS");
  // The first line goes to the page at once, the others wait for it and
  // follow as one batch.
  for (int i = 0; i < 50; ++i) {
    view->emit("live-line", json{{"speaker", "Ana"}, {"text", "Line " + std::to_string(i)}}.dump());
  }
  EXPECT_TRUE(until(view, "document.getElementById('sub').textContent === 'Ana:Line 49'"));
  EXPECT_EQ(value(view, "window.drawn"), "2");
}

TEST_F(StatusStrip, RedrawsKeepOneTimerAndTheSameButtons) {
  auto* view = strip(recording_for_strip());
  (void)value(view, "window.stop = document.getElementById('stopBtn')");
  for (int i = 0; i < 100; ++i) view->emit("recorder-state", recording_for_strip().dump());
  EXPECT_EQ(value(view, "window.__clock.pending"), "1");
  EXPECT_EQ(value(view, "document.getElementById('stopBtn') === window.stop"), "true");
  EXPECT_EQ(shown(view)["timer"], "00:05");
  (void)value(view, "window.__clock.advance(1000)");
  EXPECT_EQ(shown(view)["timer"], "00:06");
  send(view, "recorder-state", idle_for_strip());
  EXPECT_EQ(value(view, "window.__clock.pending"), "0");
  EXPECT_EQ(shown(view)["timer"], nullptr);
}

// While recording, snapshots come several times a second with only the
// levels changed, which the strip does not show: such a snapshot, and a
// line or snapshot that is already shown, change nothing in the page (each
// change has it lay out and paint again); the clock's tick changes only the
// clock.
TEST_F(StatusStrip, WhatIsAlreadyShownIsNotWrittenAgain) {
  const json recording =
      with(recording_for_strip(), {{"levels", {{"mic", 0.1}, {"meeting", 0.2}}},
                                   {"notice", {{"kind", "info"}, {"text", "Sync is recorded."}}},
                                   {"update", {{"version", "9.9.9"}, {"url", "u"}}}});
  auto* view = strip(recording);
  const json line = {{"speaker", "Ana"}, {"text", "Shall we begin?"}};
  send(view, "live-line", line);
  // The ids of the elements each change touched, since the last look.
  (void)value(view, R"((() => {
    let records = [];
    window.__seen = new MutationObserver((taken) => { records.push(...taken); });
    window.__seen.observe(document.body,
        { subtree: true, childList: true, characterData: true, attributes: true });
    window.__touched = () => {
      const all = records.concat(window.__seen.takeRecords());
      records = [];
      return [...new Set(all.map((r) => {
        const node = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
        return node.closest("[id]").id;
      }))];
    };
    return true;
  })())");
  const auto touched = [&] { return json::parse(value(view, "window.__touched()")); };

  struct Case {
    const char* name;
    const char* event;
    json payload;
    json expected;  // the ids touched
  };
  const std::vector<Case> cases = {
      {"new levels", "recorder-state",
       with(recording, {{"levels", {{"mic", 0.7}, {"meeting", 0.05}}}}), json::array()},
      {"the same snapshot", "recorder-state", recording, json::array()},
      {"the same line", "live-line", line, json::array()},
      {"the settings again", "settings-changed", {{"watch", {"zoom"}}}, json::array()},
  };
  for (const auto& c : cases) {
    send(view, c.event, c.payload);
    EXPECT_EQ(touched(), c.expected) << c.name;
  }
  // The clock's second touches the clock and the dot that beats with it alone.
  (void)value(view, "window.__clock.advance(1000)");
  EXPECT_EQ(touched(), json::array({"timer", "dot"}));
  EXPECT_EQ(shown(view)["timer"], "00:06");
  // What does change is drawn: a new line takes the sub line.
  send(view, "live-line", {{"speaker", "Bo"}, {"text", "Yes."}});
  EXPECT_FALSE(touched().empty());
  EXPECT_EQ(shown(view)["sub"], "Bo:Yes.");
}

// Nothing in the strip is animated while it shows a recording (WebKit
// would draw the page at the screen's rate for as long as it ran): the dot
// beats with the clock instead, changed in the clock's own tick, larger in
// every other second, and stands still once the recording is over.
TEST_F(StatusStrip, WhileRecordingTheDotBeatsWithTheClockAndNothingIsAnimated) {
  auto* view = strip(recording_for_strip());
  const std::string animations = "document.getAnimations().length";
  const std::string beat = "document.getElementById('dot').hasAttribute('data-beat')";
  const std::string look = "getComputedStyle(document.getElementById('dot')).boxShadow";
  EXPECT_EQ(value(view, animations), "0");
  // 00:05, an odd second: the larger dot.
  EXPECT_EQ(value(view, beat), "true");
  const std::string larger = value(view, look);
  (void)value(view, "window.__clock.advance(1000)");
  EXPECT_EQ(shown(view)["timer"], "00:06");
  EXPECT_EQ(value(view, beat), "false");
  const std::string smaller = value(view, look);
  EXPECT_NE(smaller, larger);
  (void)value(view, "window.__clock.advance(1000)");
  EXPECT_EQ(value(view, look), larger);
  EXPECT_EQ(value(view, animations), "0");
  send(view, "recorder-state", idle_for_strip());
  EXPECT_EQ(value(view, beat), "false");
  EXPECT_EQ(value(view, animations), "0");
}

TEST_F(StatusStrip, AFailedStartSaysSoUntilASnapshotArrives) {
  for (const char* failing : {"get_settings", "get_state"}) {
    stage().reset();
    auto* view = stage().view("status");
    stage().answers["get_settings"] = resolves("{}");
    stage().answers["get_state"] = resolves(idle_for_strip().dump());
    stage().answers[failing] = rejects("The recorder is not running.");
    ASSERT_TRUE(stage().open(view, "/status.html"));
    ASSERT_TRUE(until(view, "document.getElementById('main').textContent !== 'Starting up'"))
        << failing;
    EXPECT_EQ(shown(view)["main"], "The recorder did not answer.") << failing;
    EXPECT_EQ(shown(view)["sub"], "The recorder is not running.") << failing;
    send(view, "recorder-state", idle_for_strip());
    EXPECT_EQ(shown(view)["main"], "Watching for calls") << failing;
  }
}

TEST_F(StatusStrip, BackShowsOnlyWhileThePortalIsAway) {
  auto* view = strip();
  const std::string back = "!document.getElementById('backBtn').classList.contains('hidden')";
  EXPECT_EQ(value(view, back), "false");
  const struct {
    json payload;
    bool shown;
  } events[] = {{true, true}, {false, false}, {true, true}, {"yes", false}, {1, false}};
  for (const auto& e : events) {
    send(view, "portal-away", e.payload);
    EXPECT_EQ(value(view, back), e.shown ? "true" : "false") << e.payload;
  }
  send(view, "portal-away", true);
  stage().answers["open_portal"] = resolves("null");
  click(view, "backBtn");
  EXPECT_EQ(calls_of("open_portal", 1), std::vector<json>{json({{"path", "/dashboard"}})});
}

TEST_F(StatusStrip, ADismissedNoticeStaysAwayUntilARecordingStarts) {
  const json a = with(idle_for_strip(), {{"notice", {{"kind", "info"}, {"text", "A"}}}});
  auto* view = strip(a);
  EXPECT_EQ(shown(view)["chip"], "A");
  click(view, "chipClose");
  EXPECT_EQ(shown(view)["chip"], nullptr);
  send(view, "recorder-state", a);
  EXPECT_EQ(shown(view)["chip"], nullptr);
  send(view, "recorder-state", with(a, {{"notice", {{"kind", "info"}, {"text", "B"}}}}));
  EXPECT_EQ(shown(view)["chip"], "B");
  send(view, "recorder-state", a);
  EXPECT_EQ(shown(view)["chip"], nullptr);
  send(view, "recorder-state", with(a, {{"phase", "starting"}}));
  send(view, "recorder-state", a);
  EXPECT_EQ(shown(view)["chip"], "A");
}

TEST_F(StatusStrip, ButtonsSendTheirCommandsAndRecordShowsItsFailure) {
  auto* view = strip();
  stage().answers["start_recording"] = rejects("Tessavon could not open your microphone.");
  click(view, "recordBtn");
  ASSERT_TRUE(until(view, "!document.getElementById('chip').classList.contains('hidden')"));
  EXPECT_EQ(shown(view)["chip"], "Tessavon could not open your microphone.");
  EXPECT_EQ(value(view, "document.getElementById('chip').classList.contains('error')"), "true");
  EXPECT_EQ(calls_of("start_recording", 1), std::vector<json>{json({{"title", nullptr}})});

  // The text block opens the panel only while recording.
  stage().answers["set_panel"] = resolves("true");
  click(view, "text");
  EXPECT_TRUE(stage().args_of("set_panel").empty());
  send(view, "recorder-state", recording_for_strip());
  click(view, "text");
  ASSERT_TRUE(until(view, "document.getElementById('panelBtn').classList.contains('on')"));
  send(view, "panel-changed", false);
  EXPECT_EQ(value(view, "document.getElementById('panelBtn').classList.contains('on')"), "false");
  click(view, "panelBtn");
  EXPECT_EQ(calls_of("set_panel", 2),
            (std::vector<json>{json({{"open", true}}), json({{"open", true}})}));

  stage().answers["set_paused"] = resolves("null");
  stage().answers["stop_recording"] = resolves("null");
  click(view, "pauseBtn");
  click(view, "stopBtn");
  EXPECT_EQ(calls_of("set_paused", 1), std::vector<json>{json({{"paused", true}})});
  EXPECT_EQ(calls_of("stop_recording", 1).size(), 1u);
  // The offer's chip: its button sends the offer's command, and "Not now"
  // puts the offer away.
  stage().answers["download_update"] = resolves("null");
  send(view, "recorder-state",
       with(idle_for_strip(), {{"update", {{"version", "9.9.9"}, {"url", "u"}}}}));
  EXPECT_EQ(value(view, "document.getElementById('updChip').classList.contains('hidden')"),
            "false");
  EXPECT_EQ(value(view, "document.getElementById('updText').textContent"),
            R"("A new version of Tessavon is available (9.9.9).")");
  click(view, "updBtn");
  EXPECT_EQ(calls_of("download_update", 1).size(), 1u);
  click(view, "updClose");
  EXPECT_TRUE(until(view, "document.getElementById('updChip').classList.contains('hidden')"));
}

}  // namespace
}  // namespace tessavon::testing
