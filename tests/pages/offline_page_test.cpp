// The offline cover in real WebKitGTK: its words, "Try again" once per
// three seconds, and the network coming back.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "page_stage.hpp"

namespace tessavon::testing {
namespace {

using nlohmann::json;

constexpr const char* kButton = R"((() => {
  const b = document.getElementById("retry");
  return [b.textContent, b.disabled];
})())";

class OfflinePage : public PageTest {
 protected:
  platform::WebView* cover() {
    stage().answers["retry_portal"] = resolves("null");
    auto* view = stage().view("offline");
    EXPECT_TRUE(stage().open(view, "/offline.html"));
    return view;
  }
  static json button(platform::WebView* view) { return json::parse(value(view, kButton)); }
  static void press(platform::WebView* view) {
    (void)value(view, "document.getElementById('retry').click()");
  }
};

TEST_F(OfflinePage, ShowsItsWordsWithoutTheTheme) {
  auto* view = cover();
  EXPECT_EQ(json::parse(value(view, "document.title")), "Tessavon can't connect");
  EXPECT_EQ(json::parse(value(view, "document.querySelector('h1').textContent")),
            "Tessavon can't connect");
  EXPECT_EQ(json::parse(value(view, "document.querySelector('p').textContent")),
            "Check that this computer is connected to the internet. Tessavon keeps trying, and "
            "this page goes away by itself once it connects.");
  EXPECT_EQ(button(view), json({"Try again", false}));
  EXPECT_TRUE(stage().args_of("get_theme").empty());
}

TEST_F(OfflinePage, PressesWithinThreeSecondsRetryOnce) {
  auto* view = cover();
  for (int i = 0; i < 3; ++i) press(view);
  EXPECT_EQ(button(view), json({"Trying again", true}));
  (void)value(view, "window.__clock.advance(2999)");
  press(view);
  EXPECT_EQ(button(view), json({"Trying again", true}));
  (void)value(view, "window.__clock.advance(1)");
  EXPECT_EQ(button(view), json({"Try again", false}));
  press(view);
  EXPECT_EQ(calls_of("retry_portal", 2),
            (std::vector<json>{json({{"byHand", true}}), json({{"byHand", true}})}));
}

TEST_F(OfflinePage, TheNetworkComingBackRetriesEvenWhileTheButtonWaits) {
  auto* view = cover();
  stage().answers["retry_portal"] = rejects("Not now.");  // a failure changes nothing
  press(view);
  (void)value(view, "window.dispatchEvent(new Event('online'))");
  EXPECT_EQ(button(view), json({"Trying again", true}));
  EXPECT_EQ(calls_of("retry_portal", 2),
            (std::vector<json>{json({{"byHand", true}}), json({{"byHand", false}})}));
  (void)value(view, "window.__clock.advance(3000)");
  EXPECT_EQ(button(view), json({"Try again", false}));
}

}  // namespace
}  // namespace tessavon::testing
