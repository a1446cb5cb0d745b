#include "platform/notifier.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "private_bus.hpp"

namespace tessavon::platform {
namespace {

using namespace std::chrono_literals;
using testing::PrivateBus;
using testing::spin_for;
using testing::spin_until;

struct Notice {
  std::string app_name, icon, title, body;
  std::size_t actions = 0, hints = 0;
};

// A stand-in org.freedesktop.Notifications that records what it is asked to
// show; it can advertise body markup, or never answer at all.
class StandInServer {
 public:
  StandInServer(PrivateBus& bus, bool body_markup, bool answers)
      : body_markup_(body_markup), answers_(answers) {
    static const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/>"
        "<arg type='s'/><arg type='as'/><arg type='a{sv}'/><arg type='i'/>"
        "<arg type='u' direction='out'/></method></interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&StandInServer::call, nullptr, nullptr, {}};
    id_ = g_dbus_connection_register_object(bus.connection(), "/org/freedesktop/Notifications",
                                            info_->interfaces[0], &vtable, this, nullptr, nullptr);
    owned_ = bus.own("org.freedesktop.Notifications");
    connection_ = bus.connection();
  }
  ~StandInServer() {
    for (auto* invocation : unanswered_) g_object_unref(invocation);
    g_dbus_connection_unregister_object(connection_, id_);
    g_dbus_node_info_unref(info_);
  }

  bool owned() const { return owned_; }
  std::vector<Notice> notices;
  std::size_t calls = 0;

 private:
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInServer*>(data);
    ++self->calls;
    if (!self->answers_) {
      self->unanswered_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
      return;
    }
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      const gchar* caps_markup[] = {"body", "body-markup", nullptr};
      const gchar* caps_plain[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(^as)", self->body_markup_ ? caps_markup : caps_plain));
      return;
    }
    Notice n;
    const gchar *app, *icon, *title, *body;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter *actions, *hints;
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &title, &body,
                  &actions, &hints, &timeout);
    n = {app,
         icon,
         title,
         body,
         g_variant_iter_n_children(actions),
         g_variant_iter_n_children(hints)};
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    self->notices.push_back(n);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u)", static_cast<guint32>(self->notices.size())));
  }

  bool body_markup_;
  bool answers_;
  GDBusNodeInfo* info_ = nullptr;
  guint id_ = 0;
  bool owned_ = false;
  GDBusConnection* connection_ = nullptr;
  std::vector<GDBusMethodInvocation*> unanswered_;
};

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::in_desktop_session()) GTEST_SKIP() << "needs scripts/with-desktop";
  }
};

TEST_F(NotifierTest, EveryCallShowsOneNoticeWithExactlyTheTitleAndBody) {
  PrivateBus bus;
  StandInServer server(bus, /*body_markup=*/false, /*answers=*/true);
  ASSERT_TRUE(server.owned());
  auto notifier = make_notifier(bus.address());
  notifier->notify("Tessavon is updated to 0.1.24", "It waited for your call to end.");
  notifier->notify("Tessavon is updated to 0.1.24", "It waited for your call to end.");
  ASSERT_TRUE(spin_until([&] { return server.notices.size() == 2; }));
  for (const auto& n : server.notices) {
    EXPECT_EQ(n.app_name, "Tessavon");
    EXPECT_EQ(n.title, "Tessavon is updated to 0.1.24");
    EXPECT_EQ(n.body, "It waited for your call to end.");
    EXPECT_EQ(n.icon, "");
    EXPECT_EQ(n.actions, 0u);
    EXPECT_EQ(n.hints, 0u);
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
