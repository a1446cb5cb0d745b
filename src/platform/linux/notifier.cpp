// Notifications on Linux through org.freedesktop.Notifications, with the
// program's icon, with asynchronous D-Bus calls only: a hung or missing notification server never
// holds up the main thread. When the server reads bodies as markup, the body
// is escaped so that texts from the service or from process names show as
// they are.

#include <deque>
#include <utility>

#include <gio/gio.h>

#include "platform/main_thread.hpp"
#include "platform/notifier.hpp"

namespace tessavon::platform {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The program's icon (and desktop entry) by name, as installed with its
// desktop entry (scripts/install-desktop-entries).
constexpr const char* kAppId = "com.tessavon.Desktop";

// Lives on the main thread only; shared with the pending D-Bus callbacks.
struct Desk : std::enable_shared_from_this<Desk> {
  enum class Stage { Idle, Connecting, Ready };

  std::string bus_address;
  Stage stage = Stage::Idle;
  GDBusConnection* connection = nullptr;
  bool body_markup = false;
  std::deque<std::pair<std::string, std::string>> waiting;

  ~Desk() {
    if (connection != nullptr) g_object_unref(connection);
  }

  void post(std::string title, std::string body) {
    if (stage == Stage::Ready) {
      send(title, body);
      return;
    }
    waiting.emplace_back(std::move(title), std::move(body));
    if (stage == Stage::Idle) connect();
  }

  // The callbacks hold a reference to the desk until they run.
  static void* hold(Desk* desk) { return new std::shared_ptr<Desk>(desk->shared_from_this()); }
  static std::shared_ptr<Desk> take(void* data) {
    auto* held = static_cast<std::shared_ptr<Desk>*>(data);
    auto desk = std::move(*held);
    delete held;
    return desk;
  }

  void connect() {
    stage = Stage::Connecting;
    if (bus_address.empty()) {
      g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Desk::connected, hold(this));
    } else {
      g_dbus_connection_new_for_address(
          bus_address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &Desk::connected, hold(this));
    }
  }

  static void connected(GObject*, GAsyncResult* result, gpointer data) {
    auto desk = take(data);
    GError* error = nullptr;
    GDBusConnection* connection = desk->bus_address.empty()
                                      ? g_bus_get_finish(result, &error)
                                      : g_dbus_connection_new_for_address_finish(result, &error);
    if (connection == nullptr) {
      g_clear_error(&error);
      desk->give_up();
      return;
    }
    desk->connection = connection;
    g_dbus_connection_call(connection, kName, kPath, kName, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           &Desk::capabilities, hold(desk.get()));
  }

  static void capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    auto desk = take(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      // No server (or one that does not answer): these notices are dropped,
      // and the next one asks again.
      g_clear_error(&error);
      desk->give_up();
      return;
    }
    GVariantIter* iter = nullptr;
    const gchar* capability = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &capability)) {
      if (g_strcmp0(capability, "body-markup") == 0) desk->body_markup = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    desk->stage = Stage::Ready;
    auto waiting = std::move(desk->waiting);
    desk->waiting.clear();
    for (const auto& [title, body] : waiting) desk->send(title, body);
  }

  void give_up() {
    waiting.clear();
    if (connection != nullptr) g_object_unref(connection);
    connection = nullptr;
    stage = Stage::Idle;
  }

  void send(const std::string& title, const std::string& body) {
    gchar* shown_body =
        body_markup ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str());
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kAppId));
    g_dbus_connection_call(connection, kName, kPath, kName, "Notify",
                           g_variant_new("(susssasa{sv}i)", "Tessavon", 0u, kAppId, title.c_str(),
                                         shown_body, &actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &Desk::shown,
                           nullptr);
    g_free(shown_body);
  }

  static void shown(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&error);  // a refused notice is dropped without a word
  }
};

class DbusNotifier final : public Notifier {
 public:
  explicit DbusNotifier(std::string bus_address) : desk_(std::make_shared<Desk>()) {
    desk_->bus_address = std::move(bus_address);
  }

  void notify(const std::string& title, const std::string& body) override {
    run_on_main(
        [desk = desk_, title, body]() mutable { desk->post(std::move(title), std::move(body)); });
  }

 private:
  std::shared_ptr<Desk> desk_;
};

}  // namespace

std::unique_ptr<Notifier> make_notifier(std::string bus_address) {
  return std::make_unique<DbusNotifier>(std::move(bus_address));
}

}  // namespace tessavon::platform
