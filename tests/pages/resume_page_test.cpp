// The "Back to your work" card's page in real WebKitGTK against a stand-in
// for the program: its reads, the rows and their hint, the call part, late
// answers after Close, a single close, and the height it asks for.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "page_stage.hpp"

namespace tessavon::testing {
namespace {

using nlohmann::json;

json row(const char* app, const char* title, bool open = true, bool back = false) {
  return {{"app", app}, {"title", title}, {"now", nullptr}, {"open", open}, {"back", back}};
}

json card(json rows, json call = {{"state", "not_recorded"}}) {
  return {{"rows", std::move(rows)}, {"call", std::move(call)}};
}

json ready(int items, int more) {
  json list = json::array();
  for (int i = 0; i < items; ++i) {
    list.push_back({{"kind", "task"},
                    {"label", "To do"},
                    {"text", "<b>Item " + std::to_string(i) + "</b>"},
                    {"detail", nullptr},
                    {"quote", i == 0 ? json("said so") : json(nullptr)},
                    {"link", "/post-meeting/s-1?tab=transcript&line=42"}});
  }
  return {{"state", "ready"},
          {"link", "/post-meeting/s-1"},
          {"items", list},
          {"more", more},
          {"partial", false}};
}

class ResumePage : public PageTest {
 protected:
  platform::WebView* page(const json& first) {
    stage().answers["resume_get"] = resolves(first.dump());
    stage().answers["resume_fit"] = resolves("null");
    stage().answers["resume_close"] = resolves("null");
    auto* view = stage().view("resume");
    // Shown, so that its animation frames (which fit the card) run.
    platform::page_host().show_window("main", false);
    EXPECT_TRUE(stage().open(view, "/resume.html"));
    return view;
  }
  static std::string text(platform::WebView* view, const std::string& selector) {
    return json::parse(value(view, "document.querySelector('" + selector + "').textContent"))
        .get<std::string>();
  }
  static void tick(platform::WebView* view, int ms) {
    (void)value(view, "window.__clock.advance(" + std::to_string(ms) + ")");
  }
};

TEST_F(ResumePage, AFirstNullReadClosesOnceAndStaysBlank) {
  auto* view = page(nullptr);
  ASSERT_EQ(calls_of("resume_close", 1).size(), 1u);
  tick(view, 10000);
  EXPECT_EQ(stage().args_of("resume_close").size(), 1u);
  EXPECT_EQ(stage().args_of("resume_get").size(), 1u);
  EXPECT_EQ(value(view, "document.getElementById('content').hidden"), "true");
  EXPECT_EQ(value(view, "document.getElementById('loading').hidden"), "true");
}

TEST_F(ResumePage, RowsShowTheirStateAndAWindowLeftBehindGetsTheHint) {
  auto* view = page(card({row("gedit", "notes.txt"), row("xterm", ""), row("zim", "wiki", false)}));
  ASSERT_TRUE(until(view, "document.querySelectorAll('.work').length === 3"));
  EXPECT_EQ(text(view, ".work:nth-child(2) .work-title"), "xterm");
  EXPECT_EQ(value(view, "document.querySelector('.work .now').hidden"), "true");
  EXPECT_EQ(text(view, ".work:nth-child(3) button"), "Closed");
  EXPECT_EQ(value(view, "document.querySelector('.work:nth-child(3) button').disabled"), "true");

  // Bring all back: the open rows go; the second stays behind.
  stage().answers["resume_bring_back"] = resolves(
      card({row("gedit", "notes.txt", true, true), row("xterm", ""), row("zim", "wiki", false)})
          .dump());
  click(view, "bringAll");
  const auto asked = calls_of("resume_bring_back", 1);
  EXPECT_EQ(asked[0], json::parse(R"({"rows":[0,1]})"));
  ASSERT_TRUE(until(view, "document.querySelector('.work button').textContent === 'Brought back'"));
  EXPECT_EQ(text(view, ".work:nth-child(2) .work-note"),
            "This window stayed behind. Click it in the taskbar.");
  EXPECT_EQ(text(view, ".work:nth-child(1) .work-note"), "");
}

TEST_F(ResumePage, TheReportsItemsSayHowManyAreLeftOutAndKeepTheirButtonsAcrossReads) {
  auto* view = page(card(json::array(), ready(5, 3)));
  ASSERT_TRUE(until(view, "document.querySelectorAll('.call-item').length === 5"));
  EXPECT_EQ(text(view, "#more"), "Showing 5 of 8 follow-up items.");
  EXPECT_EQ(text(view, ".call-item .call-title"), "<b>Item 0</b>");
  EXPECT_EQ(text(view, "#noWindows"), "No work windows are available to bring back.");
  (void)value(view, "(window.__kept = document.querySelector('.source'), window.__kept.focus())");
  // The next read changes the rows only: the call part is not drawn again.
  stage().answers["resume_get"] = resolves(card({row("gedit", "notes.txt")}, ready(5, 3)).dump());
  tick(view, 2000);
  ASSERT_TRUE(until(view, "document.querySelectorAll('.work').length === 1"));
  EXPECT_EQ(value(view, "document.activeElement === window.__kept"), "true");

  stage().answers["resume_open"] = rejects("no");
  click(view, "report");
  EXPECT_EQ(calls_of("resume_open", 1)[0], json::parse(R"({"which":null})"));
  ASSERT_TRUE(until(view, "document.getElementById('error').textContent !== ''"));
  EXPECT_EQ(text(view, "#error"), "The source could not open. Try again.");
}

TEST_F(ResumePage, AReadAnsweredAfterCloseIsIgnoredAndCloseIsSentOnce) {
  auto* view = page(card({row("gedit", "notes.txt")}));
  ASSERT_TRUE(until(view, "document.querySelectorAll('.work').length === 1"));
  stage().answers["resume_get"] = held();
  tick(view, 2000);
  ASSERT_EQ(calls_of("resume_get", 2).size(), 2u);
  // Two presses while the first close is on its way send it once.
  stage().answers["resume_close"] = held();
  click(view, "close");
  click(view, "close");
  ASSERT_EQ(calls_of("resume_close", 1).size(), 1u);
  EXPECT_TRUE(stage().answer("resume_close", rejects("no")));
  ASSERT_TRUE(until(view, "document.getElementById('error').textContent !== ''"));
  EXPECT_EQ(text(view, "#error"), "This card could not close. Try Close again.");
  EXPECT_TRUE(stage().answer("resume_get", resolves(card({row("a", "b"), row("c", "d")}).dump())));
  EXPECT_EQ(value(view, "document.querySelectorAll('.work').length"), "0");
  stage().answers["resume_close"] = resolves("null");
  click(view, "close");
  EXPECT_EQ(calls_of("resume_close", 2).size(), 2u);
  click(view, "close");
  tick(view, 4000);
  EXPECT_EQ(stage().args_of("resume_close").size(), 2u);
  EXPECT_EQ(stage().args_of("resume_get").size(), 2u);
}

TEST_F(ResumePage, TallContentAsksFor640) {
  json rows = json::array();
  for (int i = 0; i < 6; ++i) rows.push_back(row("gedit", "a window with a title"));
  auto* view = page(card(rows, ready(5, 0)));
  ASSERT_TRUE(until(view, "document.querySelectorAll('.call-item').length === 5"));
  const auto fits = calls_of("resume_fit", 1);
  ASSERT_FALSE(fits.empty());
  EXPECT_EQ(fits.back(), json::parse(R"({"height":640})"));
}

// The card's body scrolls only when the card is shorter than what it holds:
// at the height it asked for, a body that fits hides its overflow, so no
// overlay scrollbar shows at the card's edge after a click; one taller than
// the tallest card scrolls.
TEST_F(ResumePage, OnlyABodyTallerThanTheCardScrolls) {
  const std::string overflow = "getComputedStyle(document.getElementById('content')).overflowY";
  // The window takes the height the card asks for, as the program's does.
  const auto fitted = [](platform::WebView* view) {
    const int height = calls_of("resume_fit", 1).back().at("height").get<int>();
    EXPECT_TRUE(platform::page_host().resize_window("main", 1000, height));
    return until(view, "window.innerHeight === " + std::to_string(height));
  };
  // One row and a call not recorded: taller than the stage's 300 pixels, so
  // its body scrolls until the window has the height asked for.
  auto* view = page(card(json::array({row("gedit", "notes.txt")})));
  ASSERT_TRUE(until(view, "document.querySelectorAll('#windows .work').length === 1"));
  ASSERT_TRUE(until(view, overflow + " === 'auto'"));
  ASSERT_TRUE(fitted(view));
  EXPECT_TRUE(until(view, overflow + " === 'hidden'"));

  json rows = json::array();
  for (int i = 0; i < 6; ++i) rows.push_back(row("gedit", "a window with a title"));
  stage().reset();
  view = page(card(rows, ready(5, 0)));
  ASSERT_TRUE(until(view, "document.querySelectorAll('.call-item').length === 5"));
  ASSERT_TRUE(spin_until([] {
    const auto fits = stage().args_of("resume_fit");
    return !fits.empty() && fits.back() == json{{"height", 640}};
  }));
  ASSERT_TRUE(fitted(view));
  EXPECT_TRUE(until(view, overflow + " === 'auto'"));
  EXPECT_TRUE(platform::page_host().resize_window("main", 1000, 300));
}

}  // namespace
}  // namespace tessavon::testing
