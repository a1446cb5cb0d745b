// The floating bar's page in real WebKitGTK under a stepped clock (its
// animation frames too): the hover delays, tap and drag, the armed stop, the
// notetaker's Stop, the leave after a recording, and the mascot's faces,
// against a stand-in for the program.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "page_stage.hpp"
#include "shell/windows/bar_window.hpp"

namespace tessavon::testing {
namespace {

using nlohmann::json;

// Animation frames on the stepped clock: a frame every 16 ms of it. The
// view is not shown, so its window's width is the test's: a wide window
// unless a test narrows it (and widens it again with a resize).
constexpr const char* kSteppedFrames =
    "window.requestAnimationFrame = (fn) => setTimeout(() => fn(Date.now()), 16);"
    "window.innerWidth = 1000;";

json recording_for_bar() {
  return {{"phase", "recording"},
          {"title", "Weekly sync"},
          {"session_id", "s1"},
          {"started_at", kNow - 65000},
          {"muted", false},
          {"paused", false},
          {"levels", {{"mic", 0.1}, {"meeting", 0.02}}},
          {"stop_armed", nullptr},
          {"notetaker_bar", true},
          {"live_coaching", true}};
}

json idle_for_bar() {
  return with(recording_for_bar(),
              {{"phase", "idle"}, {"session_id", nullptr}, {"started_at", nullptr}});
}

class BarPage : public PageTest {
 protected:
  platform::WebView* bar(const json& snapshot, const char* seal = "false") {
    stage().answers["get_state"] = resolves(snapshot.dump());
    stage().answers["bar_seal"] = resolves(seal);
    stage().answers["bar_expand"] = resolves("null");
    stage().answers["bar_done"] = resolves("null");
    stage().answers["bar_dismiss"] = resolves("null");
    stage().answers["end_notetaker"] = resolves("null");
    stage().answers["window:outer_position"] = resolves(R"({"x": 1000, "y": 800, "scale": 1})");
    stage().answers["window:set_position"] = resolves("null");
    auto* view = stage().view("bar");
    static bool framed = false;
    if (!framed) view->add_init_script(kSteppedFrames);
    framed = true;
    EXPECT_TRUE(stage().open(view, "/bar.html"));
    EXPECT_TRUE(until(view, "document.getElementById('title').textContent !== ''"));
    return view;
  }
  static void advance(platform::WebView* view, int ms) {
    (void)value(view, "__clock.advance(" + std::to_string(ms) + ")");
  }
  static void hover(platform::WebView* view, const char* event) {
    (void)value(view, std::string("document.documentElement.dispatchEvent(new MouseEvent('") +
                          event + "'))");
  }
  static std::size_t expands() { return stage().args_of("bar_expand").size(); }
  // The leave fade starts `ms` from now, and `bar_done` follows 280 ms later.
  static void leaves_after(platform::WebView* view, int ms) {
    advance(view, ms - 1);
    EXPECT_EQ(value(view, "document.body.classList.contains('leaving')"), "false");
    advance(view, 1);
    EXPECT_EQ(value(view, "document.body.classList.contains('leaving')"), "true");
    advance(view, 279);
    (void)value(view, "1");
    EXPECT_TRUE(stage().args_of("bar_done").empty());
    advance(view, 1);
    EXPECT_EQ(calls_of("bar_done", 1).size(), 1u);
  }
  static std::string line(platform::WebView* view) {
    return json::parse(value(view, "document.getElementById('title').textContent"));
  }
  // The first button pressed on element `id`, as the engine reports a hand's
  // press (the click comes with the release).
  static void press_on(platform::WebView* view, const std::string& id) {
    (void)value(view, "document.getElementById('" + id +
                          "').dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, "
                          "pointerId: 9, button: 0}))");
  }
  // The press let go on element `id`: its release, then the click.
  static void release_on(platform::WebView* view, const std::string& id) {
    (void)value(view, "(() => { const e = document.getElementById('" + id +
                          "'); e.dispatchEvent(new PointerEvent('pointerup', {bubbles: true, "
                          "pointerId: 9, button: 0})); e.dispatchEvent(new MouseEvent('click', "
                          "{bubbles: true, button: 0, detail: 1})); })()");
  }
  static void tap(platform::WebView* view, const std::string& id) {
    press_on(view, id);
    release_on(view, id);
  }
  // Until the bar has opened and run its widening: its buttons take presses.
  static void stands_wide(platform::WebView* view) {
    EXPECT_TRUE(until(view, "(__clock.advance(16), document.body.classList.contains('open'))"));
    advance(view, 190);
  }
  // A pointer event of the first button on the orb at (x, y) on the screen.
  static void pointer(platform::WebView* view, const char* type, int x, int y) {
    (void)value(view, std::string("document.getElementById('orb').dispatchEvent(new "
                                  "PointerEvent('") +
                          type + "', {bubbles: true, pointerId: 7, button: 0, screenX: " +
                          std::to_string(x) + ", screenY: " + std::to_string(y) + "}))");
  }
};

TEST_F(BarPage, OpensAfter110MsUnderThePointerAndClosesAfter450MsAway) {
  auto* view = bar(recording_for_bar());
  // Its circle right of the screen's middle: it opens to the left.
  (void)value(view, "window.screenX = screen.availWidth - 80");
  hover(view, "mouseenter");
  advance(view, 100);
  hover(view, "mouseleave");
  advance(view, 1000);
  (void)value(view, "1");
  EXPECT_EQ(expands(), 0u) << "a pass of 100 ms opened it";

  hover(view, "mouseenter");
  advance(view, 109);
  EXPECT_EQ(expands(), 0u);
  advance(view, 1);
  auto opened = calls_of("bar_expand", 1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], (json{{"expanded", true}, {"left", true}}));
  EXPECT_TRUE(until(view, "(__clock.advance(16), document.body.classList.contains('open'))"));
  // A second native mouseenter a second later changes nothing.
  hover(view, "mouseenter");
  advance(view, 200);

  hover(view, "mouseleave");
  advance(view, 449);
  EXPECT_TRUE(value(view, "document.body.classList.contains('open')") == "true");
  advance(view, 1);
  advance(view, 200);
  auto closed = calls_of("bar_expand", 2);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[1], (json{{"expanded", false}, {"left", false}}));

  // On the left half of the screen it opens to the right.
  (void)value(view, "window.screenX = 0");
  hover(view, "mouseenter");
  advance(view, 110);
  auto right = calls_of("bar_expand", 3);
  ASSERT_EQ(right.size(), 3u);
  EXPECT_EQ(right[2], (json{{"expanded", true}, {"left", false}}));
}

// Open at its window's open width, with every button a recording shows, the
// bar's own warnings are read whole (on a second line where one is not room
// enough), and a call's long title still ends in an ellipsis on one line.
TEST_F(BarPage, ItsWarningsAreReadWholeInTheOpenBar) {
  const std::string title(120, 'T');
  const struct {
    const char* name;
    json snapshot;
    std::string line;
    bool whole;
  } cases[] = {
      {"paused", with(recording_for_bar(), {{"paused", true}}), "Paused \u00b7 nothing is recorded",
       true},
      {"call over", with(recording_for_bar(), {{"ends_in", 600}}), "Call over? Saving in 600 s",
       true},
      {"reconnecting", with(recording_for_bar(), {{"stream", "reconnecting"}}),
       "Reconnecting\u2026 the audio is kept", true},
      {"stop armed",
       with(recording_for_bar(), {{"stop_armed", "Press Ctrl+Alt+Shift+R again to stop and save"}}),
       "Press Ctrl+Alt+Shift+R again to stop and save", true},
      {"long title", with(recording_for_bar(), {{"title", title}}), title, false},
  };
  auto* view = bar(recording_for_bar());
  hover(view, "mouseenter");
  stands_wide(view);
  // The page's width is its window's, 8 px of it on each side of the pill.
  // (at once: the widening's transition runs on the engine's own clock)
  (void)value(view,
              "(() => { const b = document.getElementById('bar'); b.style.transition = 'none'; "
              "b.style.width = '" +
                  std::to_string(shell::kBarOpenWidth - 16) + "px'; })()");
  for (const auto& c : cases) {
    send(view, "recorder-state", c.snapshot);
    EXPECT_EQ(line(view), c.line) << c.name;
    // [fits across, fits down, lines, coach, notes and stop shown]
    const json room = json::parse(value(
        view,
        "(() => { const t = document.getElementById('title'); "
        "const lineHeight = parseFloat(getComputedStyle(t).lineHeight) || 16; "
        "return [t.scrollWidth <= t.clientWidth, t.scrollHeight <= t.clientHeight, "
        "Math.round(t.clientHeight / lineHeight), "
        "...['coach', 'notes', 'stop'].map((id) => !document.getElementById(id).hidden)]; })()"));
    ASSERT_EQ(room.size(), 6u) << c.name;
    EXPECT_EQ(room[0] && room[1], c.whole) << c.name << ": " << room.dump();
    EXPECT_LE(room[2].get<int>(), c.whole ? 2 : 1) << c.name;
    EXPECT_EQ(room[3], true) << c.name;
    EXPECT_EQ(room[4], true) << c.name;
    EXPECT_EQ(room[5], true) << c.name;
  }
}

TEST_F(BarPage, ThreePixelsIsATapAndFourADragThatMovesTheWindowOnly) {
  auto* view = bar(recording_for_bar());
  pointer(view, "pointerdown", 100, 100);
  ASSERT_EQ(calls_of("window:outer_position", 1).size(), 1u);
  pointer(view, "pointermove", 102, 101);
  pointer(view, "pointerup", 102, 101);
  ASSERT_EQ(calls_of("bar_expand", 1).size(), 1u) << "a 3-pixel tap opens it";
  EXPECT_TRUE(stage().args_of("window:set_position").empty());

  pointer(view, "pointerdown", 100, 100);
  ASSERT_EQ(calls_of("window:outer_position", 2).size(), 2u);
  pointer(view, "pointermove", 103, 101);
  pointer(view, "pointermove", 110, 120);
  advance(view, 16);
  auto moved = calls_of("window:set_position", 1);
  ASSERT_EQ(moved.size(), 1u) << "one position a frame";
  EXPECT_EQ(moved[0], (json{{"x", 1010}, {"y", 820}}));
  pointer(view, "pointerup", 110, 120);
  advance(view, 500);
  EXPECT_EQ(expands(), 1u) << "a drag toggled it";
}

// A press on the square may be a drag, which never opens the bar: the
// watch's repeated word that the pointer is over it waits for the press to
// end, and a bar dropped where the pointer rests opens only once the
// pointer has left it for as long as a leave takes to close it (the
// engine's own leave and enter at the release are not one) and come back.
// Something to say that came during the drag opens it at the drop.
TEST_F(BarPage, ADragNeverOpensItAndTheDroppedBarWaitsForTheNextHover) {
  auto* view = bar(recording_for_bar());
  (void)value(view, "window.screenX = screen.availWidth - 80");
  hover(view, "mouseenter");
  advance(view, 60);
  pointer(view, "pointerdown", 100, 100);
  ASSERT_EQ(calls_of("window:outer_position", 1).size(), 1u);
  advance(view, 200);
  pointer(view, "pointermove", 101, 100);
  advance(view, 1000);
  hover(view, "mouseenter");
  advance(view, 200);
  pointer(view, "pointermove", 140, 120);
  advance(view, 16);
  auto moved = calls_of("window:set_position", 1);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0], (json{{"x", 1040}, {"y", 820}}));
  hover(view, "mouseenter");
  advance(view, 100);
  pointer(view, "pointerup", 140, 120);
  // The engine's own leave and enter as the bar lets go of the pointer,
  // then the watch's word every second; and a leave too short to count.
  hover(view, "mouseleave");
  hover(view, "mouseenter");
  for (int i = 0; i < 3; ++i) {
    hover(view, "mouseenter");
    advance(view, 1000);
  }
  hover(view, "mouseleave");
  advance(view, 300);
  hover(view, "mouseenter");
  advance(view, 1000);
  (void)value(view, "1");
  EXPECT_EQ(expands(), 0u) << "the drag opened it";
  hover(view, "mouseleave");
  advance(view, 450);
  hover(view, "mouseenter");
  advance(view, 110);
  auto opened = calls_of("bar_expand", 1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], (json{{"expanded", true}, {"left", true}}));

  // Stop armed by the shortcut during a drag: open once it is dropped.
  stage().reset();
  view = bar(recording_for_bar());
  pointer(view, "pointerdown", 100, 100);
  ASSERT_EQ(calls_of("window:outer_position", 1).size(), 1u);
  pointer(view, "pointermove", 120, 100);
  send(
      view, "recorder-state",
      with(recording_for_bar(), {{"stop_armed", "Press Ctrl+Alt+Shift+R again to stop and save"}}));
  advance(view, 500);
  (void)value(view, "1");
  EXPECT_EQ(expands(), 0u) << "it opened during the drag";
  pointer(view, "pointerup", 120, 100);
  EXPECT_EQ(calls_of("bar_expand", 1).size(), 1u);
}

// A press that comes while the bar is on its way open waits for the window
// to stand open, and the drag moves it from where it then stands.
TEST_F(BarPage, ADragBegunWhileTheBarOpensMovesItFromWhereItStandsOpen) {
  auto* view = bar(recording_for_bar());
  stage().answers["bar_expand"] = held();
  hover(view, "mouseenter");
  advance(view, 110);
  ASSERT_EQ(calls_of("bar_expand", 1).size(), 1u);
  pointer(view, "pointerdown", 100, 100);
  pointer(view, "pointermove", 110, 100);
  advance(view, 16);
  (void)value(view, "1");
  EXPECT_TRUE(stage().args_of("window:outer_position").empty());
  EXPECT_TRUE(stage().args_of("window:set_position").empty());
  stage().answers["window:outer_position"] = resolves(R"({"x": 414, "y": 800, "scale": 1})");
  ASSERT_TRUE(stage().answer("bar_expand", resolves("null")));
  ASSERT_EQ(calls_of("window:outer_position", 1).size(), 1u);
  pointer(view, "pointermove", 130, 100);
  advance(view, 16);
  auto moved = calls_of("window:set_position", 1);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0], (json{{"x", 434}, {"y", 800}}));
}

// The bar holds the pointer from the press on, so the release is the bar's
// own event, not the circle's: the press on the circle makes it a tap.
TEST_F(BarPage, AReleaseTheBarCapturedIsATapOfTheCircle) {
  auto* view = bar(recording_for_bar());
  pointer(view, "pointerdown", 100, 100);
  ASSERT_EQ(calls_of("window:outer_position", 1).size(), 1u);
  (void)value(view,
              "document.getElementById('bar').dispatchEvent(new PointerEvent('pointerup', "
              "{bubbles: true, pointerId: 7, button: 0, screenX: 101, screenY: 101}))");
  EXPECT_EQ(calls_of("bar_expand", 1).size(), 1u) << "a tap released on the bar did nothing";
}

// The hover widens the square to the left under a pointer that stays where
// the circle was, so the buttons slide beneath it; Hide ends at the spot the
// circle had. A press made before the bar stood wide acts on no button, and
// a press on the circle there is a tap that opens.
TEST_F(BarPage, AButtonActsOnlyOnAPressMadeOnItOnceTheBarStoodWide) {
  enum class When { OnTheSquare, WhileWidening, BeforeTheWindowWidened, Wide };
  struct Case {
    const char* name;
    When when;
    const char* pressed;
    const char* released;
    bool hides;
  };
  const Case cases[] = {
      {"pressed on the square, let go over Hide", When::OnTheSquare, "orb", "hide", false},
      {"pressed on Hide while it widens", When::WhileWidening, "hide", "hide", false},
      {"pressed on the circle while it widens, let go over Hide", When::WhileWidening, "orb",
       "hide", false},
      {"pressed on Hide before the window manager widened the window", When::BeforeTheWindowWidened,
       "hide", "hide", false},
      {"pressed on Hide once wide", When::Wide, "hide", "hide", true},
      {"pressed on Stop once wide, let go over Hide", When::Wide, "stop", "hide", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage().reset();
    auto* view = bar(recording_for_bar());
    (void)value(view, "window.screenX = screen.availWidth - 80");
    const bool late_window = c.when == When::BeforeTheWindowWidened;
    if (late_window) (void)value(view, "window.innerWidth = 64");
    const bool pressed_first = c.when == When::OnTheSquare;
    if (pressed_first) press_on(view, c.pressed);
    hover(view, "mouseenter");
    advance(view, 110);
    // A press on the square may be a drag: the hover waits for its end.
    if (pressed_first) {
      (void)value(view, "1");
      EXPECT_EQ(expands(), 0u) << "the hover opened it under a press";
    } else {
      ASSERT_EQ(calls_of("bar_expand", 1).size(), 1u);
      ASSERT_TRUE(until(view, "(__clock.advance(16), document.body.classList.contains('open'))"));
    }
    if (c.when == When::WhileWidening) press_on(view, c.pressed);
    if (late_window) {
      advance(view, 500);
      press_on(view, c.pressed);
      (void)value(view, "window.innerWidth = 582, window.dispatchEvent(new Event('resize'))");
    }
    advance(view, 190);
    if (c.when == When::Wide) press_on(view, c.pressed);
    release_on(view, c.released);
    advance(view, 1000);
    (void)value(view, "1");
    EXPECT_EQ(stage().args_of("bar_dismiss").size(), c.hides ? 1u : 0u);
    EXPECT_TRUE(stage().args_of("stop_recording").empty());
    if (!c.hides) {
      EXPECT_EQ(expands(), 1u) << "the press closed it";
      EXPECT_EQ(value(view, "document.body.classList.contains('open')"), "true");
    }
  }
}

// The circle's tap toggles the bar as it stood at the press: a tap made on
// the square, or while the hover widens it, opens it; once it stood wide, a
// tap closes it.
TEST_F(BarPage, ATapClosesTheBarOnlyWhenItStoodWideAtThePress) {
  enum class When { OnTheSquare, JustBeforeTheHoverOpensIt, WhileWidening, Wide };
  struct Case {
    const char* name;
    When when;
    bool closes;
  };
  const Case cases[] = {
      {"a tap on the square", When::OnTheSquare, false},
      {"a tap just before the hover opens it", When::JustBeforeTheHoverOpensIt, false},
      {"a tap while the hover widens it", When::WhileWidening, false},
      {"a tap after the hover opened it", When::Wide, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage().reset();
    auto* view = bar(recording_for_bar());
    auto tap_begins = [&] {
      pointer(view, "pointerdown", 100, 100);
      ASSERT_EQ(calls_of("window:outer_position", 1).size(), 1u);
    };
    if (c.when == When::OnTheSquare) tap_begins();
    hover(view, "mouseenter");
    advance(view, 100);
    if (c.when == When::JustBeforeTheHoverOpensIt) tap_begins();
    advance(view, 10);
    // A press on the square may be a drag: the hover waits for its end,
    // and the tap opens it.
    if (c.when == When::OnTheSquare || c.when == When::JustBeforeTheHoverOpensIt) {
      (void)value(view, "1");
      EXPECT_EQ(expands(), 0u) << "the hover opened it under a press";
    } else {
      ASSERT_EQ(calls_of("bar_expand", 1).size(), 1u);
      ASSERT_TRUE(until(view, "(__clock.advance(16), document.body.classList.contains('open'))"));
    }
    if (c.when == When::WhileWidening) tap_begins();
    advance(view, 190);
    if (c.when == When::Wide) tap_begins();
    pointer(view, "pointerup", 100, 100);
    advance(view, 200);
    const auto all = calls_of("bar_expand", c.closes ? 2 : 1);
    ASSERT_GE(all.size(), 1u);
    EXPECT_EQ(all[0]["expanded"], true);
    EXPECT_EQ(all.size(), c.closes ? 2u : 1u);
    if (c.closes && all.size() == 2) {
      EXPECT_EQ(all[1]["expanded"], false);
    }
  }
}

TEST_F(BarPage, AnArmedStopOpensItInAmberUntilTheTextGoes) {
  const std::string armed = "Press Ctrl+Alt+Shift+R again to stop and save";
  auto* view = bar(recording_for_bar());
  send(view, "recorder-state", with(recording_for_bar(), {{"stop_armed", armed}}));
  auto opened = calls_of("bar_expand", 1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["expanded"], true);
  EXPECT_EQ(line(view), armed);
  EXPECT_EQ(value(view, "document.getElementById('title').classList.contains('warn')"), "true");
  advance(view, 5000);  // held open while armed
  EXPECT_EQ(expands(), 1u);

  send(view, "recorder-state", recording_for_bar());
  advance(view, 200);
  auto closed = calls_of("bar_expand", 2);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[1]["expanded"], false);
  EXPECT_EQ(line(view), "Weekly sync");
}

TEST_F(BarPage, TheNotetakersStopWantsASecondPressNotADoubleClick) {
  const json notetaker =
      with(idle_for_bar(), {{"notetaker", {{"session", "n-1"}, {"since", kNow - 1000}}}});
  auto* view = bar(notetaker);
  EXPECT_EQ(line(view), "Your notetaker is recording");
  stands_wide(view);
  tap(view, "stop");
  EXPECT_EQ(line(view), "Press Stop again to stop your notetaker. It leaves the call.");
  advance(view, 400);
  tap(view, "stop");
  (void)value(view, "1");
  EXPECT_TRUE(stage().args_of("end_notetaker").empty()) << "400 ms apart ended it";
  advance(view, 600);
  tap(view, "stop");
  auto ended = calls_of("end_notetaker", 1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], (json{{"session", "n-1"}}));

  // The notetaker's next state; then a failure is shown for six seconds.
  send(view, "recorder-state", notetaker);
  stage().answers["end_notetaker"] = rejects("The notetaker could not be reached.");
  tap(view, "stop");
  advance(view, 1000);
  tap(view, "stop");
  EXPECT_TRUE(until(view, "document.getElementById('title').classList.contains('warn')"));
  EXPECT_EQ(line(view), "The notetaker could not be reached.");
  advance(view, 6000);
  EXPECT_EQ(line(view), "Your notetaker is recording");
}

// The native crossing events and the watch's pushes arrive side by side:
// two of each open and close it once.
TEST_F(BarPage, DoubledEntersAndLeavesOpenAndCloseItOnce) {
  auto* view = bar(recording_for_bar());
  hover(view, "mouseenter");
  advance(view, 60);
  hover(view, "mouseenter");
  advance(view, 109);
  EXPECT_EQ(expands(), 0u) << "the second enter did not start the 110 ms again";
  advance(view, 1);
  ASSERT_EQ(calls_of("bar_expand", 1).size(), 1u);
  advance(view, 16);
  hover(view, "mouseleave");
  advance(view, 100);
  hover(view, "mouseleave");
  advance(view, 2000);
  hover(view, "mouseenter");
  hover(view, "mouseleave");
  advance(view, 2000);
  (void)value(view, "1");
  const auto all = stage().args_of("bar_expand");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["expanded"], false);
}

// The pointer leaves while the program is still opening the bar: it closes
// once it has opened, as after any leave; a pointer still on it keeps it open.
TEST_F(BarPage, APointerThatLeftWhileItOpenedClosesItOnceItHasOpened) {
  for (const bool left : {true, false}) {
    auto* view = bar(recording_for_bar());
    stage().answers["bar_expand"] = held();
    hover(view, "mouseenter");
    advance(view, 110);
    ASSERT_EQ(calls_of("bar_expand", 1).size(), 1u);
    if (left) hover(view, "mouseleave");
    advance(view, 1000);
    stage().answers["bar_expand"] = resolves("null");
    ASSERT_TRUE(stage().answer("bar_expand", resolves("null")));
    EXPECT_TRUE(until(view, "(__clock.advance(16), document.body.classList.contains('open'))"));
    advance(view, 450 + 200);
    (void)value(view, "1");
    const auto all = stage().args_of("bar_expand");
    ASSERT_EQ(all.size(), left ? 2u : 1u) << (left ? "left" : "stayed");
    if (left) {
      EXPECT_EQ(all[1], (json{{"expanded", false}, {"left", false}}));
    }
    stage().reset();
  }
}

// Stop armed lapses after 5 s; a notetaker that goes without the person's
// Stop leaves the bar 300 ms later, and its fade 280 ms after that.
TEST_F(BarPage, TheNotetakersArmedStopLapsesAfterFiveSecondsAndItsEndLeaves) {
  const json notetaker =
      with(idle_for_bar(), {{"notetaker", {{"session", "n-1"}, {"since", kNow - 1000}}}});
  auto* view = bar(notetaker);
  stands_wide(view);
  tap(view, "stop");
  const std::string armed = "Press Stop again to stop your notetaker. It leaves the call.";
  EXPECT_EQ(line(view), armed);
  EXPECT_EQ(value(view, "document.getElementById('stop').classList.contains('armed')"), "true");
  advance(view, 4999);
  EXPECT_EQ(line(view), armed);
  advance(view, 1);
  EXPECT_EQ(line(view), "Your notetaker is recording");
  EXPECT_EQ(value(view, "document.getElementById('stop').classList.contains('armed')"), "false");
  EXPECT_TRUE(stage().args_of("end_notetaker").empty());

  send(view, "recorder-state", idle_for_bar());
  leaves_after(view, 300);
}

TEST_F(BarPage, AfterARecordingItSaysSavedAndLeavesAfter2600And280Ms) {
  auto* view = bar(recording_for_bar());
  send(view, "recorder-state",
       with(idle_for_bar(), {{"notice", {{"kind", "info"}, {"text", "Saved."}, {"bar", false}}}}));
  EXPECT_EQ(line(view), "Saved · the report is on its way");
  leaves_after(view, 2600);
}

TEST_F(BarPage, AWarningAtTheEndHoldsItOpenForSevenSeconds) {
  auto* view = bar(recording_for_bar());
  send(view, "recorder-state",
       with(idle_for_bar(), {{"notice", {{"kind", "warn"}, {"text", "Nothing was heard."}}}}));
  EXPECT_EQ(line(view), "Nothing was heard.");
  EXPECT_EQ(calls_of("bar_expand", 1).size(), 1u);
  advance(view, 6999);
  EXPECT_EQ(value(view, "document.body.classList.contains('leaving')"), "false");
  advance(view, 1);
  EXPECT_EQ(value(view, "document.body.classList.contains('leaving')"), "true");
}

TEST_F(BarPage, TheMascotsFaceFollowsTheDot) {
  auto* view = bar(with(recording_for_bar(), {{"phase", "starting"}}), "true");
  ASSERT_TRUE(until(view, "document.body.classList.contains('has-seal')"));
  const std::string face = "document.querySelector('#seal img.shown').dataset.face";
  EXPECT_EQ(json::parse(value(view, face)), "thinking");
  EXPECT_EQ(value(view, "document.querySelectorAll('#seal img').length"), "5");
  send(view, "recorder-state", recording_for_bar());
  EXPECT_EQ(json::parse(value(view, face)), "listening");
  send(view, "recorder-state", with(recording_for_bar(), {{"paused", true}}));
  EXPECT_EQ(json::parse(value(view, face)), "sleepy");
  // The pictures are served.
  EXPECT_TRUE(until(view,
                    "[...document.querySelectorAll('#seal img')].every((i) => i.complete && "
                    "i.naturalWidth === 126)"));
}

TEST_F(BarPage, WithoutTheServicesYesTheDotStays) {
  auto* view = bar(recording_for_bar(), "\"true\"");
  (void)value(view, "1");
  EXPECT_EQ(value(view, "document.body.classList.contains('has-seal')"), "false");
}

}  // namespace
}  // namespace tessavon::testing
