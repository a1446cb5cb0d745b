#include "platform/notifier.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "notification_server.hpp"
#include "private_bus.hpp"

namespace tessavon::platform {
namespace {

using namespace std::chrono_literals;
using testing::PrivateBus;
using testing::spin_for;
using testing::spin_until;
using testing::StandInServer;

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::in_desktop_session()) GTEST_SKIP() << "needs scripts/with-desktop";
  }
};

TEST_F(NotifierTest, EveryCallShowsOneNoticeWithTheTitleTheBodyAndTheProgramsIcon) {
  PrivateBus bus;
  StandInServer server(bus, /*body_markup=*/false, /*answers=*/true);
  ASSERT_TRUE(server.owned());
  auto notifier = make_notifier(bus.address());
  const std::string title = std::string("Tessavon is updated to ") + build::kVersion;
  notifier->notify(title, "It waited for your call to end.");
  notifier->notify(title, "It waited for your call to end.");
  ASSERT_TRUE(spin_until([&] { return server.notices.size() == 2; }));
  for (const auto& n : server.notices) {
    EXPECT_EQ(n.app_name, "Tessavon");
    EXPECT_EQ(n.title, title);
    EXPECT_EQ(n.body, "It waited for your call to end.");
    // The program's icon, by the name its desktop entry installs.
    EXPECT_EQ(n.icon, "com.tessavon.Desktop");
    EXPECT_EQ(n.actions, 0u);
    EXPECT_EQ(n.hints, 1u);
    EXPECT_EQ(n.desktop_entry, "com.tessavon.Desktop");
  }
}

TEST_F(NotifierTest, TextsShowAsPlainTextWhereTheServerReadsMarkup) {
  PrivateBus bus;
  StandInServer server(bus, /*body_markup=*/true, /*answers=*/true);
  ASSERT_TRUE(server.owned());
  auto notifier = make_notifier(bus.address());
  notifier->notify("<b>Zoom</b> & co", "<i>meeting</i> & <a href='x'>link</a>");
  ASSERT_TRUE(spin_until([&] { return server.notices.size() == 1; }));
  EXPECT_EQ(server.notices[0].title, "<b>Zoom</b> & co");  // a title is never markup
  EXPECT_EQ(server.notices[0].body,
            "&lt;i&gt;meeting&lt;/i&gt; &amp; &lt;a href=&apos;x&apos;&gt;link&lt;/a&gt;");
}

TEST_F(NotifierTest, WithoutAServerTheNoticeIsDroppedAndTheLoopGoesOn) {
  PrivateBus bus;  // nobody owns the notification name
  auto notifier = make_notifier(bus.address());
  notifier->notify("title", "body");
  bool ticked = false;
  g_timeout_add(
      100,
      +[](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &ticked);
  EXPECT_TRUE(spin_until([&] { return ticked; }));
  // A later server gets the later notices.
  StandInServer server(bus, false, true);
  spin_for(200ms);
  notifier->notify("again", "body");
  EXPECT_TRUE(spin_until([&] { return server.notices.size() == 1; }));
}

TEST_F(NotifierTest, AServerThatNeverAnswersDoesNotHoldTheMainLoop) {
  PrivateBus bus;
  StandInServer server(bus, false, /*answers=*/false);
  ASSERT_TRUE(server.owned());
  auto notifier = make_notifier(bus.address());
  notifier->notify("title", "body");
  notifier->notify("title", "body");
  ASSERT_TRUE(spin_until([&] { return server.calls >= 1; }));
  int ticks = 0;
  g_timeout_add(
      20,
      +[](gpointer data) -> gboolean {
        return ++*static_cast<int*>(data) < 5 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      &ticks);
  EXPECT_TRUE(spin_until([&] { return ticks == 5; }));
}

}  // namespace
}  // namespace tessavon::platform
