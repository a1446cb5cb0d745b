// The pages' look in real WebKitGTK: the dark flag, "theme-changed" and the
// answer of get_theme, in the order they arrive.

#include <gtest/gtest.h>

#include "page_stage.hpp"

namespace tessavon::testing {
namespace {

constexpr const char* kDark = "document.documentElement.getAttribute('data-theme') === 'dark'";

class Theme : public PageTest {
 protected:
  // The strip with its get_theme question held unanswered.
  platform::WebView* asked(const std::string& label, bool dark_flag = false) {
    stage().answers["get_theme"] = held();
    auto* view = stage().view(label, dark_flag);
    const auto before = stage().args_of("get_theme").size();
    EXPECT_TRUE(stage().open(view, "/status.html"));
    EXPECT_TRUE(spin_until([&] { return stage().args_of("get_theme").size() > before; }));
    settle(view);
    return view;
  }
  // One round trip through the page: what was sent to it before has run.
  static void settle(platform::WebView* view) { (void)value(view, "1"); }
};

TEST_F(Theme, TheAnswerPaintsUnlessAnEventCameFirst) {
  auto* view = asked("status");
  EXPECT_EQ(value(view, kDark), "false");
  ASSERT_TRUE(stage().answer("get_theme", resolves("true")));
  EXPECT_TRUE(until(view, kDark));

  // An event (light) before the answer (dark): the event's value stays.
  view = asked("status");
  view->emit("theme-changed", "false");
  settle(view);
  ASSERT_TRUE(stage().answer("get_theme", resolves("true")));
  settle(view);
  EXPECT_EQ(value(view, kDark), "false");
}

TEST_F(Theme, OnlyTheBooleanTruePaintsDark) {
  auto* view = asked("status");
  const struct {
    const char* payload;
    bool dark;
  } events[] = {{"true", true}, {"\"dark\"", false}, {"true", true},
                {"1", false},   {"true", true},      {"null", false}};
  for (const auto& e : events) {
    view->emit("theme-changed", e.payload);
    settle(view);
    EXPECT_EQ(value(view, kDark), e.dark ? "true" : "false") << e.payload;
  }
}

TEST_F(Theme, APageMadeWhileTheWebsiteIsDarkStartsDark) {
  auto* view = asked("dressed", true);
  EXPECT_EQ(value(view, kDark), "true");
  // The strip's ground takes the dark token at once.
  EXPECT_EQ(value(view, "getComputedStyle(document.body).backgroundColor"), "\"rgb(17, 22, 19)\"");
  ASSERT_TRUE(stage().answer("get_theme", resolves("false")));
  EXPECT_TRUE(until(view, "!document.documentElement.hasAttribute('data-theme')"));
  EXPECT_EQ(value(view, "getComputedStyle(document.body).backgroundColor"),
            "\"rgb(251, 251, 249)\"");
}

}  // namespace
}  // namespace tessavon::testing
