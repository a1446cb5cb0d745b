// The tray on Linux: a libayatana-appindicator3 indicator (a StatusNotifierItem
// with its menu exported over DBusMenu) and a GTK menu.
//
// An indicator takes its icon by name from a folder, not as pixels, so both
// bitmaps are written as PNG files into a private folder under the runtime
// folder. An indicator has no primary click of its own (hosts open the menu on
// any click) and no tooltip: the middle click activates the "Open Tessavon"
// entry, and the tooltip becomes the indicator's title.
//
// The indicator registers its item with each StatusNotifier watcher that
// appears, once. A watcher may own its name a moment before it serves its
// object, and then refuses that registration; the indicator would then put
// up a GtkStatusIcon in its place and never try again. The indicator here is
// of a small subclass whose stand-in icon is none: the refusal comes to the
// tray instead, which registers the item again until the watcher takes it.

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>

#include "base/kept_file.hpp"
#include "base/log.hpp"
#include "platform/tray.hpp"

namespace tessavon::platform {
namespace {

auto tray_logger() {
  static auto log = log::get("platform::tray");
  return log;
}

Result<std::string> encode_png(const RgbaImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.bytes.data(), 0, nullptr)) {
    return internal(std::string("the tray icon could not be encoded: ") + png.message);
  }
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.bytes.data(), 0, nullptr)) {
    return internal(std::string("the tray icon could not be encoded: ") + png.message);
  }
  bytes.resize(size);
  return bytes;
}

// The indicator library's own messages go into the program's log under the
// tray's target rather than to the terminal as GLib's: its warnings tell of
// a tray host that is not ready yet (which the tray handles by itself), so
// they are told at info; its criticals, a misuse or a fault of the library,
// stay warnings.
constexpr const char* kIndicatorLogDomain = "libayatana-appindicator";

void log_indicator_messages() {
  static const guint handler = g_log_set_handler(
      kIndicatorLogDomain,
      GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      +[](const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
        const char* text = message != nullptr ? message : "";
        if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
          tray_logger()->warn("the indicator library says: {}", text);
        } else if ((level & G_LOG_LEVEL_DEBUG) != 0) {
          tray_logger()->debug("the indicator library says: {}", text);
        } else {
          tray_logger()->info("the indicator library says: {}", text);
        }
      },
      nullptr);
  (void)handler;
}

// The key under which the indicator knows its tray.
constexpr const char* kTrayKey = "tessavon-tray";

class IndicatorTray;

// An AppIndicator whose stand-in for a missing or refusing watcher is no
// GtkStatusIcon but a word to its tray.
GType hooked_indicator_type();

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(TrayContent content, MenuHandler on_menu)
      : content_(std::move(content)), on_menu_(std::move(on_menu)) {}

  ~IndicatorTray() override {
    if (host_watch_ != 0) g_bus_unwatch_name(host_watch_);
    if (retry_source_ != 0) g_source_remove(retry_source_);
    if (check_source_ != 0) g_source_remove(check_source_);
    g_cancellable_cancel(registering_);
    g_object_unref(registering_);
    if (session_ != nullptr) g_object_unref(session_);
    for (auto& [id, item] : items_) {
      if (item.handler != 0) g_signal_handler_disconnect(item.widget, item.handler);
      g_object_unref(item.widget);
    }
    if (indicator_ != nullptr) {
      // A registration still under way holds the indicator past this tray.
      g_object_set_data(G_OBJECT(indicator_), kTrayKey, nullptr);
      g_signal_handlers_disconnect_by_data(indicator_, this);
      g_object_unref(indicator_);
    }
    if (menu_ != nullptr) g_object_unref(menu_);
    std::error_code ignored;
    if (!icon_folder_.empty()) std::filesystem::remove_all(icon_folder_, ignored);
  }

  Status build() {
    log_indicator_messages();
    auto written = write_icons();
    if (!written) return written;

    // The session bus is taken before the indicator asks for it, so that
    // the indicator has it by the time a tray host can be seen.
    session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);

    menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(menu_);
    for (const auto& entry : content_.menu) {
      GtkWidget* widget = make_item(entry);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    for (const auto& entry : content_.held_out) make_item(entry);
    gtk_widget_show_all(GTK_WIDGET(menu_));

    // As app_indicator_new_with_path makes it, of the subclass.
    auto* categories =
        static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
    const GEnumValue* category =
        g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    indicator_ = APP_INDICATOR(
        g_object_new(hooked_indicator_type(), "id", content_.id.c_str(), "category",
                     category != nullptr ? category->value_nick : "ApplicationStatus", "icon-name",
                     plain_name_.c_str(), "icon-theme-path", icon_folder_.c_str(), nullptr));
    g_type_class_unref(categories);
    if (indicator_ == nullptr) return internal("the tray icon could not be made");
    g_object_set_data(G_OBJECT(indicator_), kTrayKey, this);
    app_indicator_set_icon_full(indicator_, plain_name_.c_str(), content_.tooltip.c_str());
    app_indicator_set_title(indicator_, content_.tooltip.c_str());
    app_indicator_set_menu(indicator_, menu_);
    if (auto it = items_.find(content_.primary_entry); it != items_.end()) {
      app_indicator_set_secondary_activate_target(indicator_, it->second.widget);
    }
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(&IndicatorTray::connection_changed), this);
    watch_for_host();
    return {};
  }

  void show_badged(bool badged) override {
    const std::string& name = badged ? badged_name_ : plain_name_;
    app_indicator_set_icon_full(indicator_, name.c_str(), content_.tooltip.c_str());
  }

  void set_tooltip(const std::string& text) override {
    content_.tooltip = text;
    app_indicator_set_title(indicator_, text.c_str());
  }

  void set_text(const std::string& id, const std::string& text) override {
    if (auto* item = find(id)) gtk_menu_item_set_label(GTK_MENU_ITEM(item->widget), text.c_str());
  }

  void set_enabled(const std::string& id, bool enabled) override {
    if (auto* item = find(id)) gtk_widget_set_sensitive(item->widget, enabled);
  }

  void set_checked(const std::string& id, bool on) override {
    auto* item = find(id);
    if (item == nullptr || !GTK_IS_CHECK_MENU_ITEM(item->widget)) return;
    // Setting a changed mark emits "activate"; the program's own change must
    // not look like the user's click.
    g_signal_handler_block(item->widget, item->handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item->widget), on);
    g_signal_handler_unblock(item->widget, item->handler);
  }

  std::optional<bool> checked(const std::string& id) const override {
    auto it = items_.find(id);
    if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second.widget)) return std::nullopt;
    return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it->second.widget)) != FALSE;
  }

  void insert_entry(const std::string& id, int position) override {
    auto* item = find(id);
    if (item == nullptr || gtk_widget_get_parent(item->widget) != nullptr) return;
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), item->widget, position);
    gtk_widget_show(item->widget);
  }

  void remove_entry(const std::string& id) override {
    auto* item = find(id);
    if (item == nullptr || gtk_widget_get_parent(item->widget) == nullptr) return;
    gtk_container_remove(GTK_CONTAINER(menu_), item->widget);  // our reference keeps it
  }

  // Registered with the StatusNotifier watcher, whose host draws the icon.
  bool shown() const override { return was_connected_; }

  void when_let_go(std::function<void()> handler) override { let_go_ = std::move(handler); }

  // The indicator found no watcher, or its watcher refused the item. While a
  // watcher owns its name, the item is registered again until it is taken.
  void not_registered() {
    if (!watcher_there() || was_connected_ || retry_source_ != 0) return;
    try_again_later();
  }

  std::vector<MenuEntry> entries() const override {
    std::vector<MenuEntry> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* l = children; l != nullptr; l = l->next) {
      auto* widget = GTK_WIDGET(l->data);
      MenuEntry entry;
      if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
        entry.kind = MenuEntryKind::Separator;
      } else {
        for (const auto& [id, item] : items_) {
          if (item.widget == widget) entry.id = id;
        }
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        entry.text = label != nullptr ? label : "";
        if (GTK_IS_CHECK_MENU_ITEM(widget)) {
          entry.kind = MenuEntryKind::Check;
          entry.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE;
        }
      }
      entry.enabled = gtk_widget_get_sensitive(widget) != FALSE;
      out.push_back(std::move(entry));
    }
    g_list_free(children);
    return out;
  }

 private:
  struct Activation {
    IndicatorTray* tray;
    std::string id;
  };

  static void activated(GtkMenuItem*, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    if (activation->tray->on_menu_) activation->tray->on_menu_(activation->id);
  }

  static void forget(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

  struct Item {
    GtkWidget* widget = nullptr;
    gulong handler = 0;
  };

  Item* find(const std::string& id) {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : &it->second;
  }

  GtkWidget* make_item(const MenuEntry& entry) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
      case MenuEntryKind::Separator:
        return gtk_separator_menu_item_new();
      case MenuEntryKind::Check:
        widget = gtk_check_menu_item_new_with_label(entry.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
        break;
      case MenuEntryKind::Plain:
        widget = gtk_menu_item_new_with_label(entry.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(widget, entry.enabled);
    g_object_ref_sink(widget);
    Item item;
    item.widget = widget;
    item.handler = g_signal_connect_data(widget, "activate", G_CALLBACK(&IndicatorTray::activated),
                                         new Activation{this, entry.id}, &IndicatorTray::forget,
                                         GConnectFlags(0));
    items_[entry.id] = item;
    return widget;
  }

  Status write_icons() {
    const char* runtime = g_get_user_runtime_dir();
    icon_folder_ =
        std::filesystem::path(runtime) / "tessavon" / ("tray-" + std::to_string(getpid()));
    // Neither name may begin the other: a tray host that finds an icon by
    // the start of its file name showed the recording badge all the time.
    plain_name_ = content_.id + "-tray-idle";
    badged_name_ = content_.id + "-tray-recording";
    for (const auto& [name, image] :
         {std::pair{plain_name_, &content_.plain}, std::pair{badged_name_, &content_.badged}}) {
      auto png = encode_png(*image);
      if (!png) return Error{png.error()};
      auto written = write_session_file(icon_folder_ / (name + ".png"), *png);
      if (!written) return internal("the tray icon could not be written: " + written.error());
    }
    return {};
  }

  static void connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    static_cast<IndicatorTray*>(data)->set_shown(connected != FALSE);
  }

  void set_shown(bool shown) {
    if (shown && !was_connected_) {
      tray_logger()->info("the tray icon is shown by the system tray");
      retry_delay_ms_ = 0;
      said_refusal_ = false;
    } else if (!shown && was_connected_) {
      tray_logger()->warn("the system tray let go of the tray icon");
    }
    const bool let_go = !shown && was_connected_;
    was_connected_ = shown;
    if (let_go && let_go_) let_go_();
  }

  // Whether the indicator or the tray's own watch sees a StatusNotifier
  // watcher.
  bool watcher_there() const {
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    return connected != FALSE || watcher_seen_;
  }

  // Whether a StatusNotifier watcher is there, for the log and the shown
  // state. The indicator itself registers with each watcher that appears,
  // except one that appears before it has its bus connection, which it
  // misses without a word: a watcher that has neither taken the item nor
  // refused it a few seconds after it appeared is given it here.
  void watch_for_host() {
    if (session_ == nullptr) return;
    host_watch_ = g_bus_watch_name_on_connection(
        session_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          auto* tray = static_cast<IndicatorTray*>(data);
          tray->watcher_seen_ = true;
          if (tray->was_connected_ || tray->check_source_ != 0) return;
          tray->check_source_ = g_timeout_add(
              kUnansweredMs,
              +[](gpointer data) -> gboolean {
                auto* tray = static_cast<IndicatorTray*>(data);
                tray->check_source_ = 0;
                if (!tray->was_connected_ && tray->retry_source_ == 0) tray->register_item();
                return G_SOURCE_REMOVE;
              },
              tray);
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto* tray = static_cast<IndicatorTray*>(data);
          tray->watcher_seen_ = false;
          tray->set_shown(false);
          if (tray->retry_source_ != 0) g_source_remove(tray->retry_source_);
          tray->retry_source_ = 0;
          tray->retry_delay_ms_ = 0;
          if (tray->check_source_ != 0) g_source_remove(tray->check_source_);
          tray->check_source_ = 0;
          tray_logger()->warn(
              "no system tray host is running, so the tray icon is not shown until one starts");
        },
        this, nullptr);
  }

  // A watcher that has just taken its name may not serve its object yet:
  // tried again after 0.1 s, doubling up to 5 s, for as long as it keeps
  // its name.
  void try_again_later() {
    retry_delay_ms_ = std::clamp(retry_delay_ms_ * 2, 100u, 5000u);
    retry_source_ = g_timeout_add(
        retry_delay_ms_,
        +[](gpointer data) -> gboolean {
          auto* tray = static_cast<IndicatorTray*>(data);
          tray->retry_source_ = 0;
          if (tray->watcher_there() && !tray->was_connected_) tray->register_item();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void register_item() {
    if (session_ == nullptr) return;
    // The indicator's object path: its id with every character but letters
    // and digits made "_".
    std::string path = "/org/ayatana/NotificationItem/";
    for (char c : content_.id) path += g_ascii_isalnum(c) ? c : '_';
    g_dbus_connection_call(
        session_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
        g_variant_new("(s)", path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, registering_,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) g_variant_unref(reply);
          if (error != nullptr) {
            // Cancelled: the tray has gone, and `data` with it.
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
              auto* tray = static_cast<IndicatorTray*>(data);
              if (!tray->said_refusal_) {
                tray->said_refusal_ = true;
                tray_logger()->info(
                    "the system tray is not ready for the tray icon yet ({}); trying again",
                    error->message);
              }
              tray->not_registered();
            }
            g_error_free(error);
            return;
          }
          static_cast<IndicatorTray*>(data)->set_shown(true);
        },
        this);
  }

  TrayContent content_;
  MenuHandler on_menu_;
  GtkMenu* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, Item> items_;
  std::filesystem::path icon_folder_;
  std::string plain_name_;
  std::string badged_name_;
  guint host_watch_ = 0;
  GDBusConnection* session_ = nullptr;
  GCancellable* registering_ = g_cancellable_new();
  bool was_connected_ = false;
  std::function<void()> let_go_;
  guint retry_source_ = 0;
  // How long a watcher that has appeared is left to the indicator.
  static constexpr guint kUnansweredMs = 3000;
  guint check_source_ = 0;
  bool watcher_seen_ = false;
  guint retry_delay_ms_ = 0;
  bool said_refusal_ = false;
};

GType hooked_indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "TessavonTrayIndicator", sizeof(AppIndicatorClass),
      +[](gpointer klass, gpointer) {
        auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
        indicator_class->fallback = +[](AppIndicator* indicator) -> GtkStatusIcon* {
          auto* tray =
              static_cast<IndicatorTray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
          if (tray != nullptr) tray->not_registered();
          return nullptr;
        };
        indicator_class->unfallback = +[](AppIndicator*, GtkStatusIcon*) {};
      },
      sizeof(AppIndicator), nullptr, GTypeFlags(0));
  return type;
}

}  // namespace

Result<std::unique_ptr<Tray>> make_tray(TrayContent content, MenuHandler on_menu) {
  auto tray = std::make_unique<IndicatorTray>(std::move(content), std::move(on_menu));
  auto built = tray->build();
  if (!built) return Error{built.error()};
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace tessavon::platform
