// The idle benchmark's tray host: owns org.kde.StatusNotifierWatcher on the
// session bus, says it is a host, and prints one line per item registered:
// the CLOCK_MONOTONIC instant in nanoseconds, the registering bus name and
// the process id behind that name (0 when the bus does not say).
// "ready" is printed once the name is owned.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <gio/gio.h>

static const char kXml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                    const gchar* interface, const gchar* method, GVariant* parameters,
                    GDBusMethodInvocation* invocation, gpointer data) {
  (void)path, (void)interface, (void)parameters, (void)data;
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    guint32 pid = 0;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, NULL, NULL);
    if (reply != NULL) {
      g_variant_get(reply, "(u)", &pid);
      g_variant_unref(reply);
    }
    printf("%lld %s %u\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec, sender, pid);
    fflush(stdout);
  }
  g_dbus_method_invocation_return_value(invocation, NULL);
}

static GVariant* on_property(GDBusConnection* connection, const gchar* sender, const gchar* path,
                             const gchar* interface, const gchar* name, GError** error,
                             gpointer data) {
  (void)connection, (void)sender, (void)path, (void)interface, (void)error, (void)data;
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(NULL, 0);
}

static void on_bus(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)name;
  static const GDBusInterfaceVTable vtable = {on_call, on_property, NULL, {0}};
  GDBusNodeInfo* info = data;
  g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0],
                                    &vtable, NULL, NULL, NULL);
}

static void on_name(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection, (void)name, (void)data;
  printf("ready\n");
  fflush(stdout);
}

static void on_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection, (void)data;
  fprintf(stderr, "tray_watcher: could not own %s\n", name);
  exit(1);
}

int main(void) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, NULL);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_lost, info, NULL);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
