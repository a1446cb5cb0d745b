#pragma once
// A private D-Bus message bus for one test, so that the names a test owns on
// it cannot meet another test's, and helpers to spin the main loop.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <gio/gio.h>

namespace tessavon::testing {

inline bool in_desktop_session() {
  return std::getenv("TESSAVON_DESKTOP_SESSION") != nullptr;
}

// Runs the default main context until `done()` holds or `limit` passes;
// gives whether `done()` held.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Runs the default main context for `span`.
inline void spin_for(std::chrono::milliseconds span) {
  spin_until([] { return false; }, span);
}

class PrivateBus {
 public:
  PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(bus_); }
  ~PrivateBus() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  std::string address() const { return g_test_dbus_get_bus_address(bus_); }

  // A connection of the test's own to the bus.
  GDBusConnection* connection() {
    if (connection_ == nullptr) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address().c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
    return connection_;
  }

  // Owns `name` on the test's connection; gives whether it is owned.
  bool own(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;
  }

 private:
  GTestDBus* bus_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace tessavon::testing
