#include "platform/tray.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "app/tray.hpp"
#include "private_bus.hpp"
#include "support/log_capture.hpp"

namespace tessavon::platform {
namespace {

using testing::PrivateBus;
using testing::spin_until;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::in_desktop_session()) GTEST_SKIP() << "needs scripts/with-desktop";
    // A private bus of this test's own becomes the session bus of the tray.
    bus_ = std::make_unique<PrivateBus>();
    g_setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), TRUE);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  Result<TrayState> build(std::vector<std::string>& clicks) {
    auto icons = build_start_icons();
    return build_tray(icons->window_icon,
                      [&clicks](const std::string& id) { clicks.push_back(id); });
  }

  std::unique_ptr<PrivateBus> bus_;
};

// Whether the tray library has put an item on this process's session bus
// connection, which it does once it holds that connection.
bool item_on_the_bus(PrivateBus& bus) {
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (session == nullptr) return false;
  const std::string unique = g_dbus_connection_get_unique_name(session);
  g_object_unref(session);
  GVariant* reply = testing::call_spinning(
      bus.connection(), unique.c_str(), "/org/ayatana/NotificationItem",
      "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"));
  if (reply == nullptr) return false;
  const gchar* xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  const bool found = std::string(xml).find("<node name=") != std::string::npos;
  g_variant_unref(reply);
  return found;
}

TEST_F(TrayTest, TheHostReadsOurMenuOverDbusMenuAndClicksReachTheHandler) {
  std::vector<std::string> clicks;
  auto state = build(clicks);
  ASSERT_TRUE(state) << state.error();
  // The host comes after the item is on the bus. The tray library asks for
  // its bus connection and watches for the host at once, and uses the
  // connection when the host shows up: a host already there can be seen
  // first, and the item then never registers (until the host restarts).
  ASSERT_TRUE(spin_until([&] { return item_on_the_bus(*bus_); }));
  testing::StandInWatcher watcher(*bus_);
  ASSERT_TRUE(watcher.owned());
  ASSERT_TRUE(spin_until([&] { return !watcher.sender.empty(); })) << "the item never registered";
  const auto menu_path =
      testing::item_menu_path(bus_->connection(), watcher.sender, watcher.item_path);
  ASSERT_FALSE(menu_path.empty());

  std::vector<testing::DbusMenuEntry> entries;
  ASSERT_TRUE(spin_until([&] {
    entries = testing::read_dbus_menu(bus_->connection(), watcher.sender, menu_path);
    return entries.size() == 9;
  }));
  const std::vector<std::string> labels = {"Watching for calls",         "", "Open Tessavon",
                                           "Recorder settings",          "", "Start recording",
                                           "Record calls automatically", "", "Quit Tessavon"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].label, labels[i]) << i;
    EXPECT_EQ(entries[i].type == "separator", labels[i].empty()) << i;
  }
  EXPECT_FALSE(entries[0].enabled);
  EXPECT_TRUE(entries[2].enabled);
  EXPECT_TRUE(entries[6].check);
  EXPECT_EQ(entries[6].toggle_state, 1);

  // The update entry goes in below the status and out again.
  state->tray->insert_entry("update", 1);
  ASSERT_TRUE(spin_until([&] {
    entries = testing::read_dbus_menu(bus_->connection(), watcher.sender, menu_path);
    return entries.size() == 10;
  }));
  EXPECT_EQ(entries[1].label, "Download the new version");
  state->tray->remove_entry("update");
  ASSERT_TRUE(spin_until([&] {
    entries = testing::read_dbus_menu(bus_->connection(), watcher.sender, menu_path);
    return entries.size() == 9;
  }));
  EXPECT_EQ(entries[8].label, "Quit Tessavon");

  // A host's click on Quit reaches the handler with its id.
  ASSERT_TRUE(
      testing::click_dbus_menu(bus_->connection(), watcher.sender, menu_path, entries[8].id));
  ASSERT_TRUE(spin_until([&] { return !clicks.empty(); }));
  EXPECT_EQ(clicks, std::vector<std::string>{"quit"});
}

// A tray host that comes after the tray (`at_once`: while it is being made,
// before the main loop has turned once; otherwise once the item is on the
// bus) gets the icon, and until then the tray says it is not shown (window
// "main" then minimises rather than hides).
void a_host_comes(PrivateBus& bus, TrayState& state, bool at_once) {
  std::optional<testing::StandInWatcher> watcher;
  if (!at_once) {
    ASSERT_TRUE(spin_until([&] { return item_on_the_bus(bus); }));
    EXPECT_FALSE(state.tray->shown());
  }
  watcher.emplace(bus);
  ASSERT_TRUE(watcher->owned());
  ASSERT_TRUE(spin_until([&] { return !watcher->sender.empty(); })) << "the item never registered";
  EXPECT_TRUE(spin_until([&] { return state.tray->shown(); }));
  // Registered once: a second registration would come within moments.
  testing::spin_for(std::chrono::milliseconds(500));
  EXPECT_EQ(watcher->asked, 1);
}

TEST_F(TrayTest, AHostThatComesWhileTheTrayIsMadeGetsTheIcon) {
  std::vector<std::string> clicks;
  auto state = build(clicks);
  ASSERT_TRUE(state) << state.error();
  a_host_comes(*bus_, *state, true);
}

TEST_F(TrayTest, AHostThatComesLaterGetsTheIcon) {
  std::vector<std::string> clicks;
  auto state = build(clicks);
  ASSERT_TRUE(state) << state.error();
  a_host_comes(*bus_, *state, false);
}

// A host whose watcher owns its name before it serves its object refuses
// the first registrations (`at_once`: it comes while the tray is made;
// otherwise once the item is on the bus); the item is registered again until
// it is taken, once. What the indicator library says of the refusal is in
// the program's log, at info, under the tray's target.
void a_host_serves_late(PrivateBus& bus, TrayState& state, bool at_once) {
  testing::LogCapture logs;
  if (!at_once) {
    ASSERT_TRUE(spin_until([&] { return item_on_the_bus(bus); }));
  }
  testing::StandInWatcher watcher(bus, false);
  ASSERT_TRUE(watcher.owned());
  ASSERT_TRUE(spin_until([&] { return watcher.asked >= 3; })) << "it was not tried again";
  EXPECT_FALSE(state.tray->shown());
  EXPECT_EQ(watcher.taken, 0);

  watcher.serve();
  ASSERT_TRUE(spin_until([&] { return state.tray->shown(); })) << "never taken";
  EXPECT_EQ(watcher.taken, 1);
  testing::spin_for(std::chrono::milliseconds(500));
  EXPECT_EQ(watcher.taken, 1);

  std::vector<std::string> said;
  for (const auto& line : logs.lines()) {
    if (line.find("the indicator library says: ") != std::string::npos) said.push_back(line);
  }
  ASSERT_FALSE(said.empty()) << "the indicator library's words are not in the log";
  for (const auto& line : said) {
    EXPECT_EQ(line.rfind("tessavon_desktop_lib::platform::tray: info: ", 0), 0u) << line;
  }
}

TEST_F(TrayTest, AHostThatServesItsWatcherLateWhileTheTrayIsMadeGetsTheIcon) {
  std::vector<std::string> clicks;
  auto state = build(clicks);
  ASSERT_TRUE(state) << state.error();
  a_host_serves_late(*bus_, *state, true);
}

TEST_F(TrayTest, AHostThatServesItsWatcherLateGetsTheIcon) {
  std::vector<std::string> clicks;
  auto state = build(clicks);
  ASSERT_TRUE(state) << state.error();
  a_host_serves_late(*bus_, *state, false);
}

// The host leaves: the tray is no longer shown, and says so to the program,
// once.
TEST_F(TrayTest, AHostThatLeavesLetsGoOfTheIconAndTheProgramIsTold) {
  std::vector<std::string> clicks;
  auto state = build(clicks);
  ASSERT_TRUE(state) << state.error();
  int let_go = 0;
  state->tray->when_let_go([&let_go] { ++let_go; });
  testing::StandInWatcher watcher(*bus_);
  ASSERT_TRUE(watcher.owned());
  ASSERT_TRUE(spin_until([&] { return state->tray->shown(); }));
  EXPECT_EQ(let_go, 0);

  watcher.leave();
  ASSERT_TRUE(spin_until([&] { return !state->tray->shown(); }));
  ASSERT_TRUE(spin_until([&] { return let_go == 1; }));
  testing::spin_for(std::chrono::milliseconds(300));
  EXPECT_EQ(let_go, 1);
}

TEST_F(TrayTest, TheProgramsOwnCheckMarkChangeDoesNotCallTheHandler) {
  std::vector<std::string> clicks;
  auto state = build(clicks);  // no tray host: the menu model still stands
  ASSERT_TRUE(state) << state.error();
  auto& tray = *state->tray;
  EXPECT_EQ(tray.checked("auto"), true);
  tray.set_checked("auto", false);
  tray.set_checked("auto", true);
  tray.set_checked("auto", false);
  EXPECT_EQ(tray.checked("auto"), false);
  EXPECT_EQ(tray.checked("open"), std::nullopt);
  testing::spin_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(clicks.empty());

  tray.set_text("status", "Recording");
  tray.set_enabled("toggle", false);
  const auto entries = tray.entries();
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[0].text, "Recording");
  EXPECT_EQ(entries[0].id, "status");
  EXPECT_FALSE(entries[5].enabled);
  EXPECT_FALSE(entries[6].checked);
  EXPECT_EQ(entries[1].kind, MenuEntryKind::Separator);
}

}  // namespace
}  // namespace tessavon::platform
