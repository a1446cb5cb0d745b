#pragma once
// A private D-Bus message bus for one test, so that the names a test owns on
// it cannot meet another test's, and helpers to call it while the main loop runs.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "support/page_wait.hpp"

namespace tessavon::testing {

inline bool in_desktop_session() {
  return std::getenv("TESSAVON_DESKTOP_SESSION") != nullptr;
}

// Runs the default main context for `span`.
inline void spin_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  spin_until([end] { return std::chrono::steady_clock::now() >= end; }, span * 2);
}

// GLib's test bus forks a watcher (it ends the bus should the test die) when
// a process brings up its first bus, and the watcher keeps the test's
// output open until the test ends. Forked from a process whose other threads
// hold a lock at that moment (the allocator's, under the sanitizers), the
// watcher waits on that lock for ever, and the test runner waits on it.
// So every test program that can bring up a bus brings one up and down
// before main, while it is one thread, and the watcher is forked then; the
// environment the bus changes is put back.
inline bool fork_bus_watcher_early() {
  gchar* daemon = g_find_program_in_path("dbus-daemon");
  if (daemon == nullptr) return false;
  g_free(daemon);
  const char* kept_names[] = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS",
                              "DBUS_STARTER_BUS_TYPE", "XDG_RUNTIME_DIR"};
  std::vector<std::pair<const char*, std::string>> kept;
  for (const char* name : kept_names) {
    if (const char* value = std::getenv(name)) kept.emplace_back(name, value);
  }
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  g_test_dbus_down(bus);
  g_object_unref(bus);
  for (const auto& [name, value] : kept) g_setenv(name, value.c_str(), TRUE);
  return true;
}
inline const bool kBusWatcherForked = fork_bus_watcher_early();

class PrivateBus {
 public:
  PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) {
    // Bringing the bus up unsets DISPLAY; the desktop tests still need it.
    const std::string& kept = kept_display();
    g_test_dbus_up(bus_);
    if (!kept.empty()) g_setenv("DISPLAY", kept.c_str(), TRUE);
  }
  ~PrivateBus() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    if (!kept_display().empty()) g_setenv("DISPLAY", kept_display().c_str(), TRUE);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // DISPLAY as the process found it.
  static const std::string& kept_display() {
    static const std::string kept = [] {
      const char* display = std::getenv("DISPLAY");
      return std::string(display != nullptr ? display : "");
    }();
    return kept;
  }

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

namespace tessavon::testing {

// Calls a method without blocking the main loop (the callee may live in this
// very process) and gives the reply, or null on error or after 10 s.
inline GVariant* call_spinning(GDBusConnection* connection, const char* destination,
                               const char* path, const char* interface, const char* method,
                               GVariant* parameters, const GVariantType* reply_type) {
  struct Outcome {
    bool done = false;
    GVariant* reply = nullptr;
  } outcome;
  g_dbus_connection_call(
      connection, destination, path, interface, method, parameters, reply_type,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        o->done = true;
      },
      &outcome);
  spin_until([&] { return outcome.done; }, std::chrono::seconds(12));
  return outcome.reply;
}

// A stand-in StatusNotifierWatcher: a tray host's registry, which tells the
// items that a host is there and notes who registered. As some hosts do, it
// may own its name a while before it serves its object (`serving` false:
// until `serve`); meanwhile a registration is answered as a bus answers a
// call to an object nobody serves.
class StandInWatcher {
 public:
  explicit StandInWatcher(PrivateBus& bus, bool serving = true)
      : connection_(bus.connection()), serving_(serving) {
    static const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &StandInWatcher::call, &StandInWatcher::property, nullptr, {}};
    id_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                            info_->interfaces[0], &vtable, this, nullptr, nullptr);
    owned_ = bus.own("org.kde.StatusNotifierWatcher");
  }
  ~StandInWatcher() {
    if (owned_) leave();
    g_dbus_connection_unregister_object(connection_, id_);
    g_dbus_node_info_unref(info_);
  }

  // Serves the watcher's object from now on.
  void serve() { serving_ = true; }

  // The host goes: its name is let go.
  void leave() {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    owned_ = false;
  }

  bool owned() const { return owned_; }
  // The registrations asked of it, refused or taken; those taken.
  int asked = 0;
  int taken = 0;
  // The registered item's bus name and object path.
  std::string sender;
  std::string item_path;

 private:
  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                   const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                   gpointer data) {
    auto* self = static_cast<StandInWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      ++self->asked;
      if (!self->serving_) {
        g_dbus_method_invocation_return_dbus_error(invocation,
                                                   "org.freedesktop.DBus.Error.UnknownObject",
                                                   "No such object path '/StatusNotifierWatcher'");
        return;
      }
      ++self->taken;
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      self->sender = sender;
      self->item_path = service[0] == '/' ? service : "/StatusNotifierItem";
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* connection_;
  GDBusNodeInfo* info_ = nullptr;
  guint id_ = 0;
  bool owned_ = false;
  bool serving_ = true;
};

// One entry of a DBusMenu layout.
struct DbusMenuEntry {
  int id = 0;
  std::string label;
  std::string type;  // "separator" or ""
  bool enabled = true;
  bool check = false;
  int toggle_state = -1;
};

// The top-level entries of the menu exported at `menu_path` by `sender`.
inline std::vector<DbusMenuEntry> read_dbus_menu(GDBusConnection* connection,
                                                 const std::string& sender,
                                                 const std::string& menu_path) {
  std::vector<DbusMenuEntry> entries;
  const gchar* no_names[] = {nullptr};
  GVariant* reply =
      call_spinning(connection, sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                    "GetLayout", g_variant_new("(ii^as)", 0, -1, no_names), nullptr);
  if (reply == nullptr) return entries;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    DbusMenuEntry entry;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &entry.id);
    props = g_variant_get_child_value(child, 1);
    GVariantDict dict;
    g_variant_dict_init(&dict, props);
    const gchar* text = nullptr;
    if (g_variant_dict_lookup(&dict, "label", "&s", &text)) entry.label = text;
    if (g_variant_dict_lookup(&dict, "type", "&s", &text)) entry.type = text;
    gboolean enabled = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) entry.enabled = enabled;
    if (g_variant_dict_lookup(&dict, "toggle-type", "&s", &text)) {
      entry.check = g_strcmp0(text, "checkmark") == 0;
    }
    gint32 state = -1;
    if (g_variant_dict_lookup(&dict, "toggle-state", "i", &state)) entry.toggle_state = state;
    g_variant_dict_clear(&dict);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    entries.push_back(entry);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// The object path of the menu of the item at `item_path`.
inline std::string item_menu_path(GDBusConnection* connection, const std::string& sender,
                                  const std::string& item_path) {
  GVariant* reply = call_spinning(
      connection, sender.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"));
  if (reply == nullptr) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string path = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return path;
}

// Clicks entry `id` of the menu, as a tray host does.
inline bool click_dbus_menu(GDBusConnection* connection, const std::string& sender,
                            const std::string& menu_path, int id) {
  GVariant* reply = call_spinning(
      connection, sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace tessavon::testing
