#pragma once
// A stand-in org.freedesktop.Notifications on a test's private bus.

#include <string>
#include <vector>

#include <gio/gio.h>

#include "private_bus.hpp"

namespace tessavon::testing {

struct Notice {
  std::string app_name, icon, title, body;
  std::size_t actions = 0, hints = 0;
  std::string desktop_entry;  // the hint, when given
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
         g_variant_iter_n_children(hints),
         {}};
    const gchar* hint_name = nullptr;
    GVariant* hint_value = nullptr;
    while (g_variant_iter_loop(hints, "{&sv}", &hint_name, &hint_value)) {
      if (g_strcmp0(hint_name, "desktop-entry") == 0 &&
          g_variant_is_of_type(hint_value, G_VARIANT_TYPE_STRING)) {
        n.desktop_entry = g_variant_get_string(hint_value, nullptr);
      }
    }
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

}  // namespace tessavon::testing
