// Window "capture"'s page in real WebKitGTK against a stand-in for the
// program: the moment shown and fitted, the drag that chooses a part, the
// marks, Save and its failures, Cancel and Escape, a moment that is gone,
// and a preview of several megabytes crossing the bridge.

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <random>

#include <nlohmann/json.hpp>

#include "page_stage.hpp"
#include "screen/capture.hpp"
#include "screen/moment_picture.hpp"

namespace tessavon::testing {
namespace {

using nlohmann::json;

// A 1 x 1 PNG, enough for a picture the page fits by the view's size.
constexpr const char* kTinyPng =
    "data:image/"
    "png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGNgYPgPAAEDAQAIicLsAAAAAElFTkSuQmCC";

json view_of(int width, int height, json title = "Weekly sync") {
  return {{"preview", kTinyPng},
          {"title", std::move(title)},
          {"captured_at_ms", kNow},
          {"width", width},
          {"height", height}};
}

// Whether `sel` names the part {left, top, width, height} to within a
// pixel's rounding.
::testing::AssertionResult names(const json& sel, double left, double top, double width,
                                 double height) {
  const std::pair<const char*, double> want[] = {
      {"left", left}, {"top", top}, {"width", width}, {"height", height}};
  if (!sel.is_object() || sel.size() != 4) return ::testing::AssertionFailure() << sel.dump();
  for (const auto& [key, v] : want) {
    if (!sel.contains(key) || !sel[key].is_number() ||
        std::abs(sel[key].get<double>() - v) > 0.005) {
      return ::testing::AssertionFailure() << sel.dump();
    }
  }
  return ::testing::AssertionSuccess();
}

class CapturePage : public PageTest {
 protected:
  platform::WebView* page(const json& first) {
    stage().answers["capture_get"] = resolves(first.dump());
    stage().answers["capture_close"] = resolves("null");
    auto* view = stage().view("capture");
    // Each moment's window is new in the program: nothing kept by the page
    // of an earlier test's moment is read.
    (void)value(view, "sessionStorage.clear()");
    platform::page_host().show_window("main", false);
    EXPECT_TRUE(stage().open(view, "/capture.html"));
    return view;
  }
  // The stage made `w` x `h` CSS pixels, and the page told of it.
  static void stage_of(platform::WebView* view, int w, int h) {
    (void)value(view, "(document.getElementById('stage').style.cssText = 'flex:none;width:" +
                          std::to_string(w) + "px;height:" + std::to_string(h) +
                          "px', window.dispatchEvent(new Event('resize')))");
  }
  // A drag over the frame from (x0, y0) to (x1, y1), in CSS pixels from its
  // top-left corner.
  static void drag(platform::WebView* view, double x0, double y0, double x1, double y1) {
    const std::string script =
        "const f = document.getElementById('frame'); const r = f.getBoundingClientRect();"
        "const at = (type, x, y) => f.dispatchEvent(new PointerEvent(type, {bubbles: true,"
        " pointerId: 1, button: 0, clientX: r.left + x, clientY: r.top + y}));"
        "at('pointerdown', " +
        std::to_string(x0) + ", " + std::to_string(y0) + "); at('pointermove', " +
        std::to_string(x1) + ", " + std::to_string(y1) + "); at('pointerup', " +
        std::to_string(x1) + ", " + std::to_string(y1) + "); return 1;";
    (void)js(view, script);
  }
  static std::string text(platform::WebView* view, const std::string& id) {
    return json::parse(value(view, "document.getElementById('" + id + "').textContent"))
        .get<std::string>();
  }
  // Saves and gives the arguments of the save.
  static json saved(platform::WebView* view, std::size_t count) {
    click(view, "save");
    const auto calls = calls_of("capture_save", count);
    return calls.size() >= count ? calls[count - 1] : json();
  }
};

TEST_F(CapturePage, AMomentIsShownFittedToTheStageWithItsTitleAndTime) {
  auto* view = page(view_of(3840, 2160));
  ASSERT_TRUE(until(view, "!document.getElementById('frame').hidden"));
  stage_of(view, 900, 500);
  EXPECT_EQ(value(view, "document.getElementById('frame').style.width"), R"("888px")");
  EXPECT_EQ(value(view, "document.getElementById('frame').style.height"), R"("500px")");
  // A small picture is never enlarged.
  stage().reset();
  view = page(view_of(320, 200, nullptr));
  ASSERT_TRUE(until(view, "!document.getElementById('frame').hidden"));
  stage_of(view, 900, 500);
  EXPECT_EQ(value(view, "document.getElementById('frame').style.width"), R"("320px")");
  const std::string time =
      json::parse(value(view, "(() => { const d = new Date(" + std::to_string(kNow) +
                                  "); return String(d.getHours()).padStart(2,'0') "
                                  "+ ':' + String(d.getMinutes()).padStart(2,'0'); "
                                  "})()"))
          .get<std::string>();
  EXPECT_EQ(text(view, "sub"), time);
  EXPECT_EQ(value(view, "document.activeElement.id"), R"("note")");
  EXPECT_EQ(value(view, "document.getElementById('save').disabled"), "false");
}

TEST_F(CapturePage, ATitleIsTextNeverMarkup) {
  auto* view = page(view_of(800, 600, "<b>Board</b>"));
  ASSERT_TRUE(until(view, "!document.getElementById('frame').hidden"));
  EXPECT_TRUE(text(view, "sub").starts_with("<b>Board</b> · ")) << text(view, "sub");
  EXPECT_EQ(value(view, "document.querySelector('#sub b') === null"), "true");
}

TEST_F(CapturePage, ADragChoosesAnAreaAndAClickOrASmallDragKeepsTheWholePicture) {
  auto* view = page(view_of(800, 600));
  ASSERT_TRUE(until(view, "!document.getElementById('frame').hidden"));
  stage_of(view, 400, 300);  // the frame is 400 x 300
  stage().answers["capture_save"] = rejects("again");

  drag(view, 100, 75, 300, 225);
  EXPECT_EQ(value(view, "document.getElementById('all').disabled"), "false");
  EXPECT_TRUE(names(saved(view, 1)["sel"], 0.25, 0.25, 0.5, 0.5));
  // From the lower right to the upper left: the same part.
  ASSERT_TRUE(until(view, "document.getElementById('save').disabled === false"));
  drag(view, 300, 225, 100, 75);
  EXPECT_TRUE(names(saved(view, 2)["sel"], 0.25, 0.25, 0.5, 0.5));
  // Beyond the frame's edges: held to the picture.
  ASSERT_TRUE(until(view, "document.getElementById('save').disabled === false"));
  drag(view, 200, 150, 900, -100);
  EXPECT_TRUE(names(saved(view, 3)["sel"], 0.5, 0, 0.5, 0.5));
  // Seven pixels across: the whole picture.
  ASSERT_TRUE(until(view, "document.getElementById('save').disabled === false"));
  drag(view, 10, 10, 17, 200);
  EXPECT_EQ(value(view, "document.getElementById('sel').hidden"), "true");
  EXPECT_TRUE(names(saved(view, 4)["sel"], 0, 0, 1, 1));
  // "Keep it all" after a drag.
  ASSERT_TRUE(until(view, "document.getElementById('save').disabled === false"));
  drag(view, 0, 0, 200, 200);
  click(view, "all");
  EXPECT_TRUE(names(saved(view, 5)["sel"], 0, 0, 1, 1));
}

TEST_F(CapturePage, AMarkTogglesAndSaveSendsTheNoteAsTyped) {
  auto* view = page(view_of(800, 600));
  ASSERT_TRUE(until(view, "!document.getElementById('frame').hidden"));
  stage().answers["capture_save"] = held();
  const std::string task = "document.querySelector('[data-mark=task]').click()";
  const std::string decision = "document.querySelector('[data-mark=decision]').click()";
  const std::string pressed = "document.querySelectorAll('[aria-pressed=true]').length";
  (void)value(view, task);
  EXPECT_EQ(value(view, pressed), "1");
  (void)value(view, task);  // pressed again: no mark
  EXPECT_EQ(value(view, pressed), "0");
  (void)value(view, task);
  (void)value(view, decision);
  EXPECT_EQ(value(view, pressed), "1");
  EXPECT_EQ(
      value(view, "document.querySelector('[data-mark=decision]').getAttribute('aria-pressed')"),
      R"("true")");
  (void)value(view, "document.getElementById('note').value = '  what we chose  '");
  // Return in the note submits the form.
  (void)value(view, "document.getElementById('form').requestSubmit()");
  const auto args = calls_of("capture_save", 1);
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0]["note"], "  what we chose  ");
  EXPECT_EQ(args[0]["mark"], "decision");
  EXPECT_EQ(text(view, "save"), "Saving…");
  EXPECT_EQ(value(view, "document.getElementById('note').disabled"), "true");
  // While it saves: no second save, and Escape and Cancel do nothing.
  (void)value(view, "document.getElementById('form').requestSubmit()");
  (void)value(
      view, "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))");
  click(view, "cancel");
  (void)value(view, "1");
  EXPECT_EQ(stage().args_of("capture_save").size(), 1u);
  EXPECT_EQ(stage().args_of("capture_close").size(), 0u);
  // Saved: the page stays as it is until the program closes the window.
  ASSERT_TRUE(stage().answer("capture_save", resolves("null")));
  (void)value(view, "1");
  EXPECT_EQ(text(view, "save"), "Saving…");
}

TEST_F(CapturePage, AFailedSaveSaysWhyAndKeepsWhatWasChosen) {
  auto* view = page(view_of(800, 600));
  ASSERT_TRUE(until(view, "!document.getElementById('frame').hidden"));
  (void)value(view, "document.getElementById('note').value = 'mine'");
  (void)value(view, "document.querySelector('[data-mark=question]').click()");
  stage().answers["capture_save"] = rejects("   ");
  click(view, "save");
  ASSERT_TRUE(until(view, "document.getElementById('err').textContent !== ''"));
  EXPECT_EQ(text(view, "err"), "The screen moment could not be saved. Try again.");
  stage().answers["capture_save"] =
      rejects("Tessavon could not be reached: no connection to the server");
  click(view, "save");
  ASSERT_TRUE(until(view, "document.getElementById('err').textContent.startsWith('Tessavon')"));
  EXPECT_EQ(value(view, "document.getElementById('note').value"), R"("mine")");
  EXPECT_EQ(value(view, "document.getElementById('save').disabled"), "false");
  EXPECT_EQ(calls_of("capture_save", 2)[1]["mark"], "question");
  // Escape closes once nothing saves.
  (void)value(
      view, "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))");
  EXPECT_EQ(calls_of("capture_close", 1).size(), 1u);
}

// A refusal's sentence is often the service's own words (a refused
// upload's detail): a long word in them wraps inside the error line, the
// note stays as wide as it was and Save and Cancel stay inside the window,
// also with a direction mark in them. And the note, which
// lost the keyboard while it was disabled for the save, has it again, so
// that Return saves once more.
TEST_F(CapturePage, ARefusalsWordsStayInsideTheWindowAndTheNoteHasTheKeyboardAgain) {
  // [the error line's text from its left to its right edge, the line's box,
  // the note's width, the right edges of Save and Cancel, the page's width]
  constexpr const char* kPlaces = R"((() => {
    const $ = (id) => document.getElementById(id);
    const range = document.createRange();
    range.selectNodeContents($("err"));
    const boxes = [...range.getClientRects()];
    const box = $("err").getBoundingClientRect();
    return {
      text: [Math.min(...boxes.map((b) => b.left)), Math.max(...boxes.map((b) => b.right))],
      line: [box.left, box.right],
      note: $("note").getBoundingClientRect().width,
      buttons: [$("save").getBoundingClientRect().right, $("cancel").getBoundingClientRect().right],
      page: document.documentElement.clientWidth,
      scrolls: document.documentElement.scrollWidth > document.documentElement.clientWidth,
    };
  })())";
  const std::string long_word = "https://uploads.example/" + std::string(400, 'x');
  const std::string cases[] = {
      long_word,
      "The upload was refused: " + long_word,
      "The upload was refused: \u202e"
      "evil plan " +
          long_word,
  };
  auto* view = page(view_of(800, 600));
  ASSERT_TRUE(until(view, "!document.getElementById('frame').hidden"));
  ASSERT_EQ(value(view, "document.activeElement.id"), R"("note")");
  const json before = json::parse(value(view, kPlaces));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& sentence = cases[i];
    SCOPED_TRACE(sentence.substr(0, 40));
    stage().answers["capture_save"] = rejects(sentence);
    (void)value(view, "document.getElementById('form').requestSubmit()");
    ASSERT_EQ(calls_of("capture_save", i + 1).size(), i + 1);
    ASSERT_TRUE(until(view, "document.getElementById('save').disabled === false"));
    EXPECT_EQ(text(view, "err"), sentence);
    const json at = json::parse(value(view, kPlaces));
    EXPECT_GE(at["text"][0].get<double>(), at["line"][0].get<double>() - 0.5) << at.dump();
    EXPECT_LE(at["text"][1].get<double>(), at["line"][1].get<double>() + 0.5) << at.dump();
    EXPECT_LE(at["line"][1].get<double>(), at["page"].get<double>()) << at.dump();
    EXPECT_EQ(at["note"], before["note"]) << at.dump();
    EXPECT_EQ(at["buttons"], before["buttons"]) << at.dump();
    EXPECT_EQ(at["scrolls"], false) << at.dump();
    // Return in the note saves again.
    EXPECT_EQ(value(view, "document.activeElement.id"), R"("note")");
  }
}

// The page's web process ends (as by a crash) while the user has chosen a
// part, written a note and a mark: the page comes back with the moment and
// all three, says so, and saves them.
TEST_F(CapturePage, APageWhoseProcessEndsComesBackWithTheMomentAndWhatWasChosenAndSaysSo) {
  auto* view = page(view_of(800, 600));
  ASSERT_TRUE(until(view, "!document.getElementById('frame').hidden"));
  EXPECT_EQ(value(view, "document.getElementById('back').hidden"), "true");
  stage_of(view, 400, 300);
  drag(view, 100, 75, 300, 225);
  (void)value(view,
              "(document.getElementById('note').value = 'the budget',"
              " document.getElementById('note').dispatchEvent(new Event('input')))");
  (void)value(view, "document.querySelector('[data-mark=decision]').click()");

  for (long pid : web_processes()) ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(spin_until([&] { return stage().args_of("capture_get").size() == 2; }));
  ASSERT_TRUE(until(view, "!document.getElementById('back').hidden"));
  EXPECT_EQ(text(view, "back"),
            "This window stopped and was loaded again. Your screen moment, and the part, note "
            "and mark you chose, are kept.");
  EXPECT_EQ(value(view, "document.getElementById('frame').hidden"), "false");
  EXPECT_EQ(value(view, "document.getElementById('sel').hidden"), "false");
  EXPECT_EQ(value(view, "document.getElementById('note').value"), R"("the budget")");
  EXPECT_EQ(value(view, "document.querySelector('[aria-pressed=true]').dataset.mark"),
            R"("decision")");
  stage().answers["capture_save"] = held();
  const json sent = saved(view, 1);
  EXPECT_TRUE(names(sent["sel"], 0.25, 0.25, 0.5, 0.5));
  EXPECT_EQ(sent["note"], "the budget");
  EXPECT_EQ(sent["mark"], "decision");
}

TEST_F(CapturePage, AMomentThatIsGoneShowsOnlyThatAndCancelStillCloses) {
  auto* view = page(nullptr);
  ASSERT_TRUE(until(view, "!document.getElementById('gone').hidden"));
  EXPECT_EQ(text(view, "gone"), "This screen moment is gone. Capture the screen again.");
  EXPECT_EQ(value(view, "document.getElementById('frame').hidden"), "true");
  EXPECT_EQ(value(view, "document.getElementById('save').disabled"), "true");
  click(view, "cancel");
  EXPECT_EQ(calls_of("capture_close", 1).size(), 1u);
  // A failing read reads the same.
  stage().reset();
  stage().answers["capture_get"] = rejects("no");
  view = stage().view("capture");
  ASSERT_TRUE(stage().open(view, "/capture.html"));
  ASSERT_TRUE(until(view, "!document.getElementById('gone').hidden"));
}

TEST_F(CapturePage, APreviewOfSeveralMegabytesCrossesTheBridgeAndShows) {
  // Noise does not compress: a 1400 x 788 preview of it is over 3 MB.
  platform::ScreenPicture noise;
  noise.width = 1400;
  noise.height = 788;
  noise.pixels.resize(std::size_t{1400} * 788 * 4);
  std::mt19937 random(5);
  for (auto& b : noise.pixels) b = static_cast<std::uint8_t>(random());
  auto rgb = screen::crop_scale_picture(noise, {0, 0, 1400, 788}, 1400, 788);
  ASSERT_TRUE(rgb.ok());
  auto png = screen::encode_png(rgb.value(), 1400, 788, true);
  ASSERT_TRUE(png.ok());
  ASSERT_GT(png.value().size(), 3'000'000u);
  json big = view_of(1400, 788);
  big["preview"] = screen::png_data_url(png.value());
  auto* view = page(big);
  ASSERT_TRUE(until(view,
                    "document.getElementById('shot').complete && "
                    "document.getElementById('shot').naturalWidth === 1400"));
  EXPECT_EQ(value(view, "document.getElementById('shot').naturalHeight"), "788");
}

}  // namespace
}  // namespace tessavon::testing
