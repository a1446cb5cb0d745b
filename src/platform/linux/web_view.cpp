// The page host on WebKitGTK 4.1.
//
// Security of the bridge. WebKitGTK does not say which frame posted a
// script message, and a handler in the page's own world is reachable from
// every frame, cross-origin frames included. So the handler lives in an
// isolated script world ("tessavon-bridge") whose only script is injected
// into the top frame; that script holds a secret of its web view and talks
// to the page's world through DOM events carrying JSON text. Every call is
// checked here against the secret and against the address the web view
// shows now: a call whose page has since navigated away is refused. The
// shell then checks the web view's labels and current address against the
// permission table.
//
// Website data. The program's pages and the remote sites each have a WebKit
// context of their own, with its own website-data manager and folders (under
// the program's data and cache folders, "web/pages" and "web/sites"), so that
// clearing the sites' cookies and storage leaves the pages' storage whole.
// Both serve the private scheme, under the same security, and both carry the
// bridge (it lives in each web view's user content manager).
//
// Processes. A site's page never shares a web process with the program's
// pages (they are of different contexts); the program's pages share one
// (related views), whichever window they are in. The pages' context keeps WebKit's smallest
// caches and looks at its memory less often than the sites' does.

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/waiting_events.hpp"
#include "base/web_origin.hpp"
#include "platform/folders.hpp"
#include "platform/linux/page_host_native.hpp"
#include "platform/linux/webkit_library.hpp"
#include "platform/main_thread.hpp"
#include "platform/web_view.hpp"

#include <gdk/gdkx.h>

// Xlib's macros would replace names of the program's own.
#undef Status
#undef Bool
#undef None

namespace tessavon::platform {
namespace {

constexpr const char* kWorld = "tessavon-bridge";
constexpr const char* kHandler = "tessavon";
constexpr std::size_t kMaxMessage = 1 << 20;
// How deep a call's arguments may nest: far beyond any command's, and well
// within what the recursive walks of a JSON value (a dump, a copy) survive.
constexpr std::size_t kMaxDepth = 64;
// The memory the web process of the program's pages is held to before it
// frees its caches, and how often it looks.
constexpr guint kPagesMemoryLimitMb = 200;
constexpr double kPagesMemoryPollSeconds = 60;

auto web_view_logger() {
  static auto log = log::get("platform::web_view");
  return log;
}

// WebKit's functions: the library is loaded by the first of them.
const WebKitLibrary& wk() {
  return webkit_library();
}

// The page's side of the bridge: `window.__TESSAVON_BRIDGE__` with invoke,
// listen and emit. Calls and answers cross to the isolated world as JSON
// text in DOM events; events from the program arrive through `__deliver`.
//
// WebKit starts the two halves at the document's start in either order. So
// calls wait here until the other half says it listens ("tessavon-ready"):
// the half that starts second asks ("tessavon-hello") or says so, and no
// call of a script at the document's start is lost.
constexpr const char* kPageScript = R"JS((() => {
  if (window.__TESSAVON_BRIDGE__) return;
  const doc = document;
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  let ready = false;
  const waiting = [];
  const send = (detail) => {
    if (ready) doc.dispatchEvent(new CustomEvent("tessavon-invoke", { detail }));
    else waiting.push(detail);
  };
  doc.addEventListener("tessavon-ready", () => {
    if (ready) return;
    ready = true;
    for (const detail of waiting.splice(0)) send(detail);
  });
  doc.addEventListener("tessavon-reply", (event) => {
    let answer;
    try { answer = JSON.parse(event.detail); } catch (_) { return; }
    const call = pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    let envelope;
    try { envelope = JSON.parse(answer.r); } catch (_) { envelope = { ok: false, error: "The program's answer could not be read." }; }
    if (envelope.ok) call.resolve(envelope.value); else call.reject(envelope.error);
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    let detail;
    try { detail = JSON.stringify({ id, c: String(cmd), a: args === undefined ? {} : args }); }
    catch (e) { pending.delete(id); reject(String(e && e.message || e)); return; }
    send(detail);
  });
  const listen = async (event, callback) => {
    await invoke("event:listen", { event });
    let set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    const entry = (payload) => callback(payload);
    set.add(entry);
    return () => {
      set.delete(entry);
      invoke("event:unlisten", { event }).catch(() => {});
    };
  };
  const emit = (event, payload) => invoke("event:emit", { event, payload: payload === undefined ? null : payload });
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    let data;
    try { data = JSON.parse(payload); } catch (_) { return; }
    for (const callback of [...set]) {
      try { callback(data); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "__TESSAVON_BRIDGE__", {
    value: Object.freeze({ invoke, listen, emit, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false,
  });
  doc.dispatchEvent(new CustomEvent("tessavon-hello"));
})();)JS";

// The isolated world's side: forwards each call with the secret and the
// address it sees, and hands the program's answer back. The call goes on as
// the page's own text, never walked here: a value too deep to stringify
// again would be lost, and its depth is checked by the host first.
std::string world_script(const std::string& secret) {
  return R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.)JS" +
         std::string(kHandler) + R"JS(;
  if (!handler) return;
  const secret = ")JS" +
         secret + R"JS(";
  const doc = document;
  const answer = (id, r) => doc.dispatchEvent(new CustomEvent("tessavon-reply", { detail: JSON.stringify({ id, r }) }));
  doc.addEventListener("tessavon-invoke", (event) => {
    if (typeof event.detail !== "string") return;
    let call;
    try { call = JSON.parse(event.detail); } catch (_) { return; }
    if (!call || typeof call.id !== "number") return;
    const message = JSON.stringify({ s: secret, u: location.href, m: event.detail });
    handler.postMessage(message).then(
      (r) => answer(call.id, String(r)),
      (e) => answer(call.id, JSON.stringify({ ok: false, error: String(e && e.message || e) })));
  });
  const listening = () => doc.dispatchEvent(new CustomEvent("tessavon-ready"));
  doc.addEventListener("tessavon-hello", listening);
  listening();
})();)JS";
}

std::string random_secret() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Never fall back to a guessable value: without randomness no call passes.
    web_view_logger()->error("no random bytes for the bridge's secret; its calls are refused");
    return {};
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Answers one script message once, on the main thread.
class Reply final : public PageReply, public std::enable_shared_from_this<Reply> {
 public:
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(wk().webkit_script_message_reply_ref(reply)),
        context_(static_cast<JSCContext*>(g_object_ref(context))) {}
  ~Reply() override {
    if (!answered_.exchange(true)) {
      send(reply_, context_, R"({"ok":false,"error":"The call was not answered."})");
    } else {
      release(reply_, context_);
    }
  }
  void resolve(std::string json) override { answer(R"({"ok":true,"value":)" + json + "}"); }
  void reject(std::string json) override { answer(R"({"ok":false,"error":)" + json + "}"); }

  // A plain refusal of the bridge itself.
  void refuse(std::string_view sentence) { reject(json_string(sentence)); }

 private:
  void answer(std::string envelope) {
    if (answered_.exchange(true)) return;
    send(reply_, context_, std::move(envelope));
    reply_ = nullptr;
    context_ = nullptr;
  }
  static void send(WebKitScriptMessageReply* reply, JSCContext* context, std::string envelope) {
    if (reply == nullptr) return;
    auto deliver = [reply, context, envelope = std::move(envelope)] {
      JSCValue* value = wk().jsc_value_new_string(context, envelope.c_str());
      wk().webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      wk().webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    // A synchronous answer leaves at once; one from another thread hops over.
    if (g_main_context_is_owner(g_main_context_default())) {
      deliver();
    } else {
      run_on_main(std::move(deliver));
    }
  }
  static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    if (reply == nullptr) return;
    run_on_main([reply, context] {
      wk().webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

class Host;

class View final : public WebView {
 public:
  View(Host& host, std::string window, std::string label, ViewKind kind, WebKitWebContext* context,
       WebKitWebView* related);
  ~View() override;

  const std::string& window_label() const override { return window_; }
  const std::string& label() const override { return label_; }
  std::string url() const override {
    const char* uri = wk().webkit_web_view_get_uri(view_);
    return uri != nullptr ? uri : "";
  }
  void navigate(const std::string& url) override {
    wk().webkit_web_view_load_uri(view_, url.c_str());
  }
  void add_init_script(const std::string& source) override {
    WebKitUserScript* script =
        wk().webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    wk().webkit_user_content_manager_add_script(manager_, script);
    wk().webkit_user_script_unref(script);
  }
  void eval(const std::string& script) override {
    wk().webkit_web_view_evaluate_javascript(view_, script.c_str(),
                                             static_cast<gssize>(script.size()), nullptr, nullptr,
                                             nullptr, nullptr, nullptr);
  }
  void on_load_finished(std::function<void(const std::string& url)> fn) override {
    load_finished_ = std::move(fn);
  }

  void evaluate(const std::string& body,
                std::function<void(bool ok, std::string json)> done) override {
    auto waiting = std::make_shared<Evaluation>(Evaluation{std::move(done)});
    std::erase_if(evaluations_, [](const auto& e) { return e.expired(); });
    evaluations_.push_back(waiting);
    wk().webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Evaluation>> held(
              static_cast<std::shared_ptr<Evaluation>*>(data));
          GError* error = nullptr;
          JSCValue* value = wk().webkit_web_view_call_async_javascript_function_finish(
              reinterpret_cast<WebKitWebView*>(source), result, &error);
          // Already answered when its document was replaced.
          auto fn = std::exchange((*held)->done, nullptr);
          if (!fn) {
            g_clear_error(&error);
            if (value != nullptr) g_object_unref(value);
            return;
          }
          if (value == nullptr) {
            std::string message = error != nullptr ? error->message : "no result";
            g_clear_error(&error);
            fn(false, message);
            return;
          }
          std::string json = "null";
          if (!wk().jsc_value_is_undefined(value)) {
            if (gchar* text = wk().jsc_value_to_json(value, 0)) {
              json = text;
              g_free(text);
            }
          }
          g_object_unref(value);
          fn(true, std::move(json));
        },
        new std::shared_ptr<Evaluation>(std::move(waiting)));
  }

  void emit(const std::string& name, const std::string& payload, std::size_t keep) override {
    outbox_->events.push(name, payload, keep);
    if (!outbox_->sending) send_events();
  }
  std::size_t waiting_events() const override { return outbox_->events.size() + outbox_->sent; }

  void set_navigation_handlers(NavigationHandlers handlers) override {
    nav_ = std::make_shared<NavigationHandlers>(std::move(handlers));
  }

  void disable_peer_connections() override {
    WebKitSettings* settings = wk().webkit_web_view_get_settings(view_);
    wk().webkit_settings_set_enable_webrtc(settings, FALSE);
    wk().webkit_settings_set_enable_media_stream(settings, FALSE);
  }

  void set_user_agent(const std::string& agent) override {
    wk().webkit_settings_set_user_agent(wk().webkit_web_view_get_settings(view_), agent.c_str());
  }

  void set_background(const Rgba& colour) override {
    const GdkRGBA rgba{colour.red, colour.green, colour.blue, colour.alpha};
    wk().webkit_web_view_set_background_color(view_, &rgba);
  }

  GtkWidget* widget() { return GTK_WIDGET(view_); }
  ViewKind kind() const { return kind_; }
  WebKitWebView* web_view() { return view_; }
  std::shared_ptr<const NavigationHandlers> navigation() const { return nav_; }

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle(JSCValue* value, WebKitScriptMessageReply* reply);

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* view = static_cast<View*>(self);
    // Only a load that was let through to its commit is a page load: one
    // held for its response and then refused, or turned into a download,
    // never commits.
    std::shared_ptr<const NavigationHandlers> nav = view->nav_;
    if (event == WEBKIT_LOAD_STARTED) view->committed_ = false;
    if (event == WEBKIT_LOAD_COMMITTED) {
      view->committed_ = true;
      view->end_evaluations();
      view->end_sending();
      if (nav && nav->page_started) nav->page_started(view->url());
    }
    if (event == WEBKIT_LOAD_FINISHED) {
      if (view->committed_) view->loaded();
      if (view->committed_ && nav && nav->page_finished) nav->page_finished(view->url());
      if (view->load_finished_) view->load_finished_(view->url());
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  // A web process that ended under the web view is started again with its
  // page, at most once a minute, so that a page that brings its process
  // down at once does not do so in a loop: a page lost again within the
  // minute waits for the minute's end, or for its window to be brought
  // forward or shown. A page that had come back and whose window is on
  // screen is no loop: it comes back at once, since its window would
  // otherwise stand as a still picture that seems to work. One lost again
  // before it came back, with its window on screen, is a loop: the window
  // is hidden until its page is back.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static constexpr auto kReloadEvery = std::chrono::minutes(1);
  std::optional<std::chrono::steady_clock::time_point> last_reload_;
  bool lost_ = false;     // its process ended and its page is not loaded again yet
  bool held_ = false;     // lost again before it came back: waits out the minute
  bool back_ = true;      // its page has loaded since it was last loaded again
  std::string lost_url_;  // the page it showed then
  guint reload_source_ = 0;

  void reload_in(std::chrono::milliseconds wait) {
    if (reload_source_ != 0) g_source_remove(reload_source_);
    reload_source_ = g_timeout_add_full(
        wait.count() == 0 ? G_PRIORITY_DEFAULT_IDLE : G_PRIORITY_DEFAULT,
        static_cast<guint>(wait.count()),
        [](gpointer self) -> gboolean {
          auto* view = static_cast<View*>(self);
          view->reload_source_ = 0;
          view->reload_lost();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  // Its page has loaded (its top frame committed and finished).
  void loaded();

 public:
  // Whether its page waits out the minute after a loss that came before it
  // was back from the last one.
  bool held() const { return lost_ && held_; }

  // Loads the page again at once when its process has ended and it is not
  // loaded again yet (its window is being shown).
  void reload_lost() {
    if (!lost_) return;
    if (reload_source_ != 0) g_source_remove(std::exchange(reload_source_, 0));
    lost_ = false;
    held_ = false;
    back_ = false;
    last_reload_ = std::chrono::steady_clock::now();
    // A program's page is loaded anew rather than reloaded: a load in a
    // view without a process starts it as the view's first, in the process
    // of the page it is related to, where a reload after a crash would
    // start a process of its own for each page.
    if (kind_ == ViewKind::page && !lost_url_.empty()) {
      wk().webkit_web_view_load_uri(view_, lost_url_.c_str());
    } else {
      wk().webkit_web_view_reload(view_);
    }
  }

 private:
  // A script's window.open comes here without a policy decision first: no
  // window is made, the address is handed on.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    auto* view = static_cast<View*>(self);
    std::shared_ptr<const NavigationHandlers> nav = view->nav_;
    if (nav && nav->new_window) {
      const char* uri =
          wk().webkit_uri_request_get_uri(wk().webkit_navigation_action_get_request(action));
      nav->new_window(uri != nullptr ? uri : "", view->gesture(action));
    }
    return nullptr;
  }

  // The user's own inputs, counted as they arrive (before the page sees
  // them); what a page does on its own never moves the count.
  static gboolean on_input(GtkWidget*, GdkEvent* event, gpointer self) {
    if (event->type != GDK_TOUCH_UPDATE && event->type != GDK_TOUCH_END) {
      ++static_cast<View*>(self)->inputs_;
    }
    return FALSE;
  }
  Gesture gesture(WebKitNavigationAction* action) const {
    return {wk().webkit_navigation_action_is_user_gesture(action) != FALSE, inputs_};
  }
  std::uint64_t inputs_ = 0;

  Host& host_;
  std::shared_ptr<const NavigationHandlers> nav_;
  bool committed_ = false;
  std::function<void(const std::string&)> load_finished_;

  // A script that reaches the page between a new document's response and
  // its commit is dropped by WebKit without an answer (it calls back only
  // when the web view goes), and one still waiting in a replaced document
  // answers only once that document is collected. So at each commit the
  // evaluations still waiting are told that their page is gone.
  struct Evaluation {
    std::function<void(bool ok, std::string json)> done;  // empty once answered
  };
  std::vector<std::weak_ptr<Evaluation>> evaluations_;
  void end_evaluations() {
    for (const auto& weak : std::exchange(evaluations_, {})) {
      const auto waiting = weak.lock();
      if (!waiting) continue;
      if (auto fn = std::exchange(waiting->done, nullptr)) {
        fn(false, "the page was replaced before the script answered");
      }
    }
  }
  // Events to the page go one batch at a time: the next leaves once the page
  // has run the last, with every event that waited meanwhile. So a page
  // slower than the events never has more than one batch and the bounded
  // waiting room in flight, where a script for each event would pile up in both
  // processes without end.
  struct Outbox {
    WaitingEvents events;
    bool sending = false;
    std::size_t sent = 0;     // events in the batch with the page
    unsigned generation = 0;  // of the document the batch went to
  };
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
  void send_events() {
    auto batch = outbox_->events.take();
    if (batch.empty()) return;
    // Names and payloads as one JSON list of texts, each payload parsed by
    // the bridge as a single event's is.
    std::string list = "[";
    for (const auto& event : batch) {
      if (list.size() > 1) list += ',';
      list += json_string(event.name);
      list += ',';
      list += json_string(event.payload);
    }
    list += ']';
    outbox_->sending = true;
    outbox_->sent = batch.size();
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "events", g_variant_new_string(list.c_str()));
    static constexpr const char* body =
        "const b = window.__TESSAVON_BRIDGE__; if (!b) return; const e = JSON.parse(events);"
        " for (let i = 0; i < e.length; i += 2) b.__deliver(e[i], e[i + 1]);";
    struct Sent {
      std::weak_ptr<Outbox> outbox;
      View* view;
      unsigned generation;
    };
    // The call reads the arguments and leaves them to the caller: a floating
    // variant handed in would never be freed, the whole batch lost at each send.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    wk().webkit_web_view_call_async_javascript_function(
        view_, body, -1, arguments, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
          GError* error = nullptr;
          JSCValue* value = wk().webkit_web_view_call_async_javascript_function_finish(
              reinterpret_cast<WebKitWebView*>(source), result, &error);
          g_clear_error(&error);
          if (value != nullptr) g_object_unref(value);
          // The web view is gone, or the batch went to a document replaced since.
          const auto outbox = sent->outbox.lock();
          if (!outbox || outbox->generation != sent->generation) return;
          outbox->sending = false;
          outbox->sent = 0;
          sent->view->send_events();
        },
        new Sent{outbox_, this, outbox_->generation});
    g_variant_unref(arguments);
  }
  // A new document: the batch with the old one may never be answered.
  void end_sending() {
    ++outbox_->generation;
    outbox_->sending = false;
    outbox_->sent = 0;
    send_events();
  }

  std::string window_;
  std::string label_;
  ViewKind kind_;
  std::string secret_;
  WebKitUserContentManager* manager_;
  WebKitWebView* view_;
};

}  // namespace

// One subscriber of a window's events. Its lock is held while an event is
// handed to it and while it ends (recursive: a handler may end its own
// subscription), so no event reaches a subscription that has ended.
struct WindowSubscription::Slot {
  std::string window;
  WindowEvents events;
  std::recursive_mutex lock;
  bool alive = true;  // under lock

  bool live() {
    std::lock_guard guard(lock);
    return alive;
  }
  template <class Fn>
  void call(Fn& fn) {
    std::lock_guard guard(lock);
    if (alive) fn(events);
  }
};

void WindowSubscription::end() {
  if (!slot_) return;
  {
    std::lock_guard guard(slot_->lock);
    slot_->alive = false;
  }
  slot_.reset();
}

namespace {

struct Window {
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;  // a GtkLayout when its views are placed, else a GtkBox
  bool placed = false;
  std::map<std::string, std::unique_ptr<View>> views;
  WindowSpec spec;
  bool see_through = false;  // transparent, with a compositor to show it
  // Hidden until its pages are back, by a page lost in a loop or by a show
  // asked for meanwhile (see `View::on_web_process_terminated`).
  bool show_when_back = false;
  // The last size and position it reported, to tell a resize from a move.
  struct {
    int x = 0, y = 0, width = 0, height = 0;
    bool any = false;
  } seen;
};

// Whether the X server shows window `xid` now.
bool x_shown(GdkDisplay* display, unsigned long xid) {
  XWindowAttributes attributes{};
  gdk_x11_display_error_trap_push(display);
  const int got = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), xid, &attributes);
  gdk_x11_display_error_trap_pop_ignored(display);
  return got != 0 && attributes.map_state == IsViewable;
}

// Whether the X server shows `window` now: mapped, and not taken off the
// screen by the window manager.
bool x_viewable(GdkWindow* window) {
  return x_shown(gdk_window_get_display(window), gdk_x11_window_get_xid(window));
}

// The frame a reparenting window manager put X window `xid` in: its
// ancestor among the root's children (kept while the window is unmapped or
// iconified); 0 when it has no frame of its own. Call with X errors trapped.
unsigned long x_frame_of(Display* x, unsigned long xid) {
  for (::Window at = xid;;) {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x, at, &root, &parent, &children, &count) == 0) return 0;
    if (children != nullptr) XFree(children);
    if (parent == 0 || parent == root) return at != xid ? at : 0;
    at = parent;
  }
}

// The frame a reparenting window manager put `xid` (the X window of
// `window`) in, when it shows on the screen: the window's ancestor among
// the root's children. Its unmap events are asked for here. 0 when the
// window has no frame of its own or the frame is not shown.
unsigned long x_frame_shown(GdkWindow* window, unsigned long xid) {
  GdkDisplay* display = gdk_window_get_display(window);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  gdk_x11_display_error_trap_push(display);
  unsigned long frame = x_frame_of(x, xid);
  XWindowAttributes attributes{};
  if (frame != 0 &&
      (XGetWindowAttributes(x, frame, &attributes) == 0 || attributes.map_state != IsViewable)) {
    frame = 0;
  }
  // The unmap is asked for before the window is hidden, so that it cannot
  // come before the ask.
  if (frame != 0) XSelectInput(x, frame, StructureNotifyMask);
  gdk_x11_display_error_trap_pop_ignored(display);
  return frame;
}

void apply_kind(Window& w);
void paint_views(const Window& w, WebKitWebView* view);
WindowFrame frame_of(GtkWindow* window);

class Host final : public PageHost {
 public:
  void configure(PageHostConfig config) override {
    // The scheme is registered once for the process; the handlers may be
    // set again (a later owner takes over, or an ending one lets go).
    if (!scheme_.empty() && config.scheme != scheme_) {
      web_view_logger()->warn("the pages' scheme cannot change from {}; kept", scheme_);
    }
    config_.serve = std::move(config.serve);
    config_.on_call = std::move(config.on_call);
    if (!scheme_.empty() || config.scheme.empty()) return;
    scheme_ = config.scheme;
    // WebKit starts with the first web view: until then the program runs
    // without it (its threads and signal handlers come with it).
    for (WebKitWebContext* made : {pages_context_, sites_context_}) {
      if (made != nullptr) register_scheme(made);
    }
  }

  void open_window(const WindowSpec& spec) override {
    if (windows_.count(spec.label) != 0) return;
    auto& w = windows_[spec.label];
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(w.window);
    gtk_window_set_title(GTK_WINDOW(w.window), spec.title.c_str());
    gtk_window_set_role(GTK_WINDOW(w.window), spec.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w.window), spec.width, spec.height);
    // A GtkLayout asks no size of its own for its children, so their sizes
    // never raise the window's minimum.
    w.placed = spec.placed_views;
    w.box = w.placed ? gtk_layout_new(nullptr, nullptr) : gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w.window), w.box);
    gtk_widget_show(w.box);
    w.spec = spec;
    apply_kind(w);
    g_object_set_data_full(G_OBJECT(w.window), "tessavon-label", g_strdup(spec.label.c_str()),
                           g_free);
    connect_window_events(w.window);
    if (GApplication* app = g_application_get_default();
        app != nullptr && GTK_IS_APPLICATION(app)) {
      gtk_window_set_application(GTK_WINDOW(w.window), GTK_APPLICATION(app));
    }
  }

  WebView* add_view(const std::string& window, const std::string& view, ViewKind kind) override {
    auto found = windows_.find(window);
    if (found == windows_.end()) return nullptr;
    auto& views = found->second.views;
    if (auto it = views.find(view); it != views.end()) return it->second.get();
    WebKitWebView* related = kind == ViewKind::page ? running_page(found->second) : nullptr;
    auto made = std::make_unique<View>(*this, window, view, kind, context(kind), related);
    paint_views(found->second, made->web_view());
    if (found->second.placed) {
      gtk_layout_put(GTK_LAYOUT(found->second.box), made->widget(), 0, 0);
    } else {
      gtk_box_pack_start(GTK_BOX(found->second.box), made->widget(), TRUE, TRUE, 0);
    }
    gtk_widget_show(made->widget());
    return views.emplace(view, std::move(made)).first->second.get();
  }

  WebView* find_view(const std::string& window, const std::string& view) override {
    auto found = windows_.find(window);
    if (found == windows_.end()) return nullptr;
    auto it = found->second.views.find(view);
    return it == found->second.views.end() ? nullptr : it->second.get();
  }

  std::vector<WebView*> views() override {
    std::vector<WebView*> out;
    for (auto& [label, w] : windows_) {
      for (auto& [name, v] : w.views) out.push_back(v.get());
    }
    return out;
  }

  void show_window(const std::string& window, bool bring_forward) override {
    auto found = windows_.find(window);
    if (found == windows_.end()) return;
    if (pictures_hiding_ > 0) {
      // Kept until the picture is taken: nothing of ours may be in it.
      auto& wish = after_picture_[window];
      wish.shown = true;
      wish.forward = wish.forward || bring_forward;
      return;
    }
    GtkWidget* w = found->second.window;
    // A window whose page is held after a loop of losses stays hidden until
    // the page is back, unless the user brings it forward: a show on the
    // program's own (the floating bar's, every quarter second) would start
    // the loop again.
    const bool held = std::any_of(found->second.views.begin(), found->second.views.end(),
                                  [](const auto& view) { return view.second->held(); });
    if (held && !bring_forward) {
      found->second.show_when_back = true;
      return;
    }
    found->second.show_when_back = false;
    // A page whose process ended and waits out the minute of its last
    // reload comes back when its window is brought forward or shown again.
    if (bring_forward || !gtk_widget_get_visible(w)) {
      for (auto& [name, view] : found->second.views) view->reload_lost();
    }
    if (!gtk_widget_get_visible(w)) {
      // GTK forgets a window's place when it hides: its owner places it
      // before it maps again (which may also close it).
      tell(window, [](WindowEvents& e) {
        if (e.showing) e.showing();
      });
      found = windows_.find(window);
      if (found == windows_.end()) return;
      w = found->second.window;
    }
    // On every workspace at every show: GTK takes a window's hiding as the
    // end of its stickiness when the window manager (openbox) has not said
    // it is sticky, and would show it again on the current workspace only.
    if (found->second.spec.all_workspaces) gtk_window_stick(GTK_WINDOW(w));
    // Placed views keep the visibility their layout gave them.
    if (found->second.placed) {
      gtk_widget_show(w);
    } else {
      gtk_widget_show_all(w);
    }
    if (!bring_forward) return;
    gtk_window_deiconify(GTK_WINDOW(w));
    gtk_window_present(GTK_WINDOW(w));
  }

  void close_window(const std::string& window) override {
    auto found = windows_.find(window);
    if (found == windows_.end()) return;
    GtkWidget* w = found->second.window;
    found->second.views.clear();
    windows_.erase(found);
    after_picture_.erase(window);
    gtk_widget_destroy(w);
    g_object_unref(w);
    tell(window, [](WindowEvents& e) {
      if (e.destroyed) e.destroyed();
    });
  }

  bool window_visible(const std::string& window) override {
    auto found = windows_.find(window);
    return found != windows_.end() && gtk_widget_get_visible(found->second.window);
  }

  bool window_in_front(const std::string& window) override {
    auto found = windows_.find(window);
    if (found == windows_.end() || !gtk_widget_get_visible(found->second.window)) return false;
    GdkWindow* gdk = gtk_widget_get_window(found->second.window);
    if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0) {
      return false;
    }
    return gtk_window_is_active(GTK_WINDOW(found->second.window));
  }

  bool window_active(const std::string& window) override {
    if (!window_in_front(window)) {
      // GTK's focus aside: while a key of a global shortcut is held, the X
      // server's grab takes the keyboard focus from the window, which is
      // still the window manager's active one.
      auto found = windows_.find(window);
      if (found == windows_.end() || !gtk_widget_get_visible(found->second.window)) return false;
      GdkWindow* gdk = gtk_widget_get_window(found->second.window);
      if (gdk == nullptr || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0) {
        return false;
      }
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      GdkWindow* active = gdk_screen_get_active_window(gdk_window_get_screen(gdk));
      G_GNUC_END_IGNORE_DEPRECATIONS
      if (active == nullptr) return false;
      const bool front = gdk_window_get_toplevel(active) == gdk_window_get_toplevel(gdk);
      g_object_unref(active);
      return front;
    }
    return true;
  }

  std::optional<std::pair<int, int>> window_size(const std::string& window) override {
    auto found = windows_.find(window);
    if (found == windows_.end()) return std::nullopt;
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(found->second.window), &width, &height);
    return std::pair{width, height};
  }

  bool place_view(const std::string& window, const std::string& view, ViewBounds bounds,
                  bool shown) override {
    auto found = windows_.find(window);
    if (found == windows_.end()) return false;
    auto it = found->second.views.find(view);
    if (it == found->second.views.end()) return false;
    GtkWidget* widget = it->second->widget();
    if (found->second.placed) {
      gtk_layout_move(GTK_LAYOUT(found->second.box), widget, bounds.x, bounds.y);
      gtk_widget_set_size_request(widget, std::max(bounds.width, 0), std::max(bounds.height, 0));
    }
    if (shown) {
      gtk_widget_show(widget);
    } else {
      gtk_widget_hide(widget);
    }
    return true;
  }

  // ---- windows by kind, place and state, and their events -----------------
  // GTK's positions and sizes are logical points; GDK's X11 back end turns
  // them into the X server's physical pixels (times the window's scale).

  bool has_window(const std::string& window) override { return windows_.count(window) != 0; }

  WindowSubscription subscribe(const std::string& window, WindowEvents events) override {
    auto slot = std::make_shared<WindowSubscription::Slot>();
    slot->window = window;
    slot->events = std::move(events);
    std::erase_if(subscribers_, [](const auto& s) { return !s->live(); });
    subscribers_.push_back(slot);
    return WindowSubscription(std::move(slot));
  }

  std::optional<WindowPoint> window_position(const std::string& window) override {
    auto found = windows_.find(window);
    if (found == windows_.end()) return std::nullopt;
    WindowPoint at;
    gtk_window_get_position(GTK_WINDOW(found->second.window), &at.x, &at.y);
    at.scale = gtk_widget_get_scale_factor(found->second.window);
    return at;
  }

  bool move_window(const std::string& window, int x, int y) override {
    auto found = windows_.find(window);
    if (found == windows_.end()) return false;
    gtk_window_move(GTK_WINDOW(found->second.window), x, y);
    return true;
  }

  bool resize_window(const std::string& window, int width, int height) override {
    auto found = windows_.find(window);
    if (found == windows_.end()) return false;
    GtkWindow* frame = GTK_WINDOW(found->second.window);
    // A window the user cannot resize keeps the size it asks for, so the
    // request changes with it.
    if (!gtk_window_get_resizable(frame)) {
      gtk_widget_set_size_request(found->second.window, std::max(width, 1), std::max(height, 1));
    }
    gtk_window_resize(frame, std::max(width, 1), std::max(height, 1));
    return true;
  }

  bool move_resize_window(const std::string& window, int x, int y, int width, int height) override {
    auto found = windows_.find(window);
    if (found == windows_.end()) return false;
    GdkWindow* shown = gtk_widget_get_mapped(found->second.window)
                           ? gtk_widget_get_window(found->second.window)
                           : nullptr;
    if (shown == nullptr) {
      // Not on the screen: GTK keeps the place and size for its map. A
      // window shown before still has its X window at the old frame, which
      // a map could show for a moment before GTK's requests land; it is
      // put at the new frame at once, in one request, before the map.
      GdkWindow* hidden = gtk_widget_get_window(found->second.window);
      if (hidden != nullptr) {
        gdk_window_move_resize(hidden, x, y, std::max(width, 1), std::max(height, 1));
      }
      return move_window(window, x, y) && resize_window(window, width, height);
    }
    // GTK would send the move now and the resize at its next layout: two
    // requests, with the window moved at its old size in between. One
    // request carries both, and GTK's own size is set to the same, so that
    // its later resize changes nothing.
    width = std::max(width, 1);
    height = std::max(height, 1);
    // A window the user cannot resize tells the window manager that its old
    // size is its least and its greatest, and GTK changes that only at its
    // next layout: the window manager would cut the request's size back to
    // the old one and take only the place, and the window would stand moved
    // at its old size until the main loop came to the layout (seconds on a
    // busy machine; a pointer resting on the floating bar left it, and the
    // bar closed under it). So the new size goes to the window manager first,
    // and both leave at once.
    if (!gtk_window_get_resizable(GTK_WINDOW(found->second.window))) {
      GdkGeometry one_size{};
      one_size.min_width = one_size.max_width = width;
      one_size.min_height = one_size.max_height = height;
      gdk_window_set_geometry_hints(
          shown, &one_size, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
    gdk_window_move_resize(shown, x, y, width, height);
    gdk_display_flush(gdk_window_get_display(shown));
    return resize_window(window, width, height);
  }

  bool hide_window(const std::string& window) override {
    auto found = windows_.find(window);
    if (found == windows_.end()) return false;
    if (auto wish = after_picture_.find(window); wish != after_picture_.end()) {
      wish->second = ShowWish{};  // stays hidden after the picture too
    }
    found->second.show_when_back = false;
    gtk_widget_hide(found->second.window);
    return true;
  }

  // The core pointer of the default seat, on the default screen.
  std::optional<std::pair<int, int>> pointer_position() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return std::pair{x, y};
  }

  bool minimize_window(const std::string& window) override {
    auto found = windows_.find(window);
    if (found == windows_.end()) return false;
    gtk_window_iconify(GTK_WINDOW(found->second.window));
    return true;
  }

  bool window_minimized(const std::string& window) override {
    auto found = windows_.find(window);
    if (found == windows_.end()) return false;
    GdkWindow* gdk = gtk_widget_get_window(found->second.window);
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }

  bool frame_on_screen(const std::string& window) override {
    auto found = windows_.find(window);
    if (found == windows_.end()) return false;
    GdkWindow* gdk = gtk_widget_get_window(found->second.window);
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return false;
    if (x_viewable(gdk)) return true;
    GdkDisplay* display = gdk_window_get_display(gdk);
    gdk_x11_display_error_trap_push(display);
    const unsigned long frame =
        x_frame_of(GDK_DISPLAY_XDISPLAY(display), gdk_x11_window_get_xid(gdk));
    gdk_x11_display_error_trap_pop_ignored(display);
    return frame != 0 && x_shown(display, frame);
  }

  std::vector<std::string> mapped_windows() override {
    std::vector<std::string> out;
    for (auto& [label, w] : windows_) {
      if (gtk_widget_get_mapped(w.window)) out.push_back(label);
    }
    return out;
  }

  void hide_own_windows(
      std::chrono::milliseconds bound,
      std::function<void(std::vector<std::string> hidden, bool all)> done) override {
    // Each window counts as gone at its UnmapNotify from the X server (GTK's
    // own "unmap-event" comes before the server has unmapped it), and its
    // frame at its own: a reparenting window manager takes the frame off
    // only after the window, and until then the frame keeps showing the
    // window's last pixels.
    struct Hiding {
      std::vector<std::string> hidden;
      std::vector<unsigned long> left;    // windows and frames still on the screen
      std::vector<unsigned long> frames;  // whose events were asked for
      GdkDisplay* display = nullptr;
      guint timeout = 0;
      std::function<void(std::vector<std::string>, bool)> done;
      void end(bool all) {
        if (!done) return;
        auto tell = std::move(done);
        done = nullptr;
        auto labels = hidden;
        gdk_window_remove_filter(nullptr, &Hiding::filter, this);
        gdk_x11_display_error_trap_push(display);
        for (const unsigned long frame : frames) {
          XSelectInput(GDK_DISPLAY_XDISPLAY(display), frame, NoEventMask);
        }
        gdk_x11_display_error_trap_pop_ignored(display);
        // Removing the timeout may drop the last owner of this hiding:
        // nothing of it is touched after.
        if (const guint pending = std::exchange(timeout, 0); pending != 0) {
          g_source_remove(pending);
        }
        tell(std::move(labels), all);
      }
      static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        const auto* event = static_cast<const XEvent*>(native);
        auto* hiding = static_cast<Hiding*>(data);
        unsigned long gone = 0;
        if (event->type == UnmapNotify) gone = event->xunmap.window;
        if (event->type == DestroyNotify) gone = event->xdestroywindow.window;
        const auto at = std::find(hiding->left.begin(), hiding->left.end(), gone);
        if (gone == 0 || at == hiding->left.end()) return GDK_FILTER_CONTINUE;
        hiding->left.erase(at);
        if (hiding->left.empty()) hiding->end(true);
        return GDK_FILTER_CONTINUE;
      }
    };
    auto hiding = std::make_shared<Hiding>();
    hiding->done = std::move(done);
    hiding->display = gdk_display_get_default();
    ++pictures_hiding_;  // until its `show_own_windows`
    for (const auto& label : mapped_windows()) {
      GdkWindow* window = gtk_widget_get_window(windows_[label].window);
      if (window == nullptr || !GDK_IS_X11_WINDOW(window)) continue;
      // A minimised window is off the screen already, and hidden and shown
      // again it would come back unminimised.
      if ((gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED) != 0) continue;
      hiding->hidden.push_back(label);
      after_picture_[label].shown = true;
      // Only a window the server shows now reports its unmap; one the
      // window manager has taken off the screen (iconified before GTK
      // heard of it) or not put on it yet would keep the picture waiting.
      if (!x_viewable(window)) continue;
      const unsigned long xid = gdk_x11_window_get_xid(window);
      hiding->left.push_back(xid);
      if (const unsigned long frame = x_frame_shown(window, xid); frame != 0) {
        hiding->left.push_back(frame);
        hiding->frames.push_back(frame);
      }
    }
    // The filter sees every event, the frames' among them (GDK knows no
    // window of theirs); it is taken off in `end`, which the bound's
    // timeout reaches at the latest while `hiding` still lives.
    gdk_window_add_filter(nullptr, &Hiding::filter, hiding.get());
    for (const auto& label : hiding->hidden) gtk_widget_hide(windows_[label].window);
    if (hiding->left.empty()) {
      hiding->end(true);
      return;
    }
    hiding->timeout = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(bound.count(), 0)),
        [](gpointer data) -> gboolean {
          const std::shared_ptr<Hiding> h = *static_cast<std::shared_ptr<Hiding>*>(data);
          h->timeout = 0;
          h->end(false);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Hiding>(hiding),
        [](gpointer data) { delete static_cast<std::shared_ptr<Hiding>*>(data); });
  }

  void show_own_windows(const std::vector<std::string>& /*hidden*/) override {
    if (pictures_hiding_ > 0) --pictures_hiding_;
    if (pictures_hiding_ > 0) return;  // another picture still keeps them hidden
    const auto wishes = std::exchange(after_picture_, {});
    for (const auto& [label, wish] : wishes) {
      if (wish.shown) show_window(label, wish.forward);
    }
  }

  void clear_remote_data(std::function<void(Status)> done) override {
    // Made here when no remote site has been shown yet in this run: what
    // an earlier run kept on disk goes too.
    WebKitWebsiteDataManager* manager =
        wk().webkit_web_context_get_website_data_manager(context(ViewKind::remote));
    auto* waiting = new std::function<void(Status)>(std::move(done));
    wk().webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Status)>> tell(
              static_cast<std::function<void(Status)>*>(data));
          GError* error = nullptr;
          Status status;
          if (!wk().webkit_website_data_manager_clear_finish(
                  reinterpret_cast<WebKitWebsiteDataManager*>(source), result, &error)) {
            status = internal(fmt::format("webkit could not clear the sites' website data: {}",
                                          error != nullptr ? error->message : "no reason given"));
            g_clear_error(&error);
          }
          if (*tell) (*tell)(std::move(status));
        },
        waiting);
  }

 private:
  // Tells every live subscriber of `window` through `fn` (main thread).
  template <class Fn>
  void tell(const std::string& window, Fn fn) {
    std::vector<std::shared_ptr<WindowSubscription::Slot>> now;
    for (const auto& slot : subscribers_) {
      if (slot->window == window) now.push_back(slot);
    }
    for (const auto& slot : now) slot->call(fn);
  }

  static Host* host_of(GtkWidget* widget, gpointer self, std::string& label) {
    const char* l = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "tessavon-label"));
    if (l == nullptr) return nullptr;
    label = l;
    return static_cast<Host*>(self);
  }

  void connect_window_events(GtkWidget* window) {
    // Before GTK's own handlers, which end the signals' emission.
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&Host::on_focus_in), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(&Host::on_configure), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&Host::on_state), this);
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(&Host::on_scale), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(&Host::on_delete), this);
  }

  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer self) {
    std::string label;
    if (Host* host = host_of(widget, self, label)) {
      host->tell(label, [](WindowEvents& e) {
        if (e.focus) e.focus();
      });
    }
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self) {
    std::string label;
    Host* host = host_of(widget, self, label);
    if (host == nullptr) return FALSE;
    auto found = host->windows_.find(label);
    if (found == host->windows_.end()) return FALSE;
    auto& last = found->second.seen;
    const bool resized = !last.any || event->width != last.width || event->height != last.height;
    const bool moved = !last.any || event->x != last.x || event->y != last.y;
    last = {event->x, event->y, event->width, event->height, true};
    if (resized) {
      host->tell(label, [](WindowEvents& e) {
        if (e.layout) e.layout();
      });
    }
    if (resized || moved) host->tell_frame(label, widget);
    return FALSE;
  }

  static gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self) {
    constexpr auto kWatched =
        GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN;
    std::string label;
    Host* host = host_of(widget, self, label);
    if (host != nullptr && (event->changed_mask & kWatched) != 0) host->tell_frame(label, widget);
    return FALSE;
  }

  void tell_frame(const std::string& label, GtkWidget* widget) {
    const WindowFrame frame = frame_of(GTK_WINDOW(widget));
    tell(label, [&frame](WindowEvents& e) {
      if (e.move) e.move(frame);
    });
  }

  static void on_scale(GObject* object, GParamSpec*, gpointer self) {
    std::string label;
    if (Host* host = host_of(GTK_WIDGET(object), self, label)) {
      host->tell(label, [](WindowEvents& e) {
        if (e.scale) e.scale();
      });
    }
  }

  // A window that hides on close is hidden; any other is destroyed.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self) {
    std::string label;
    Host* host = host_of(widget, self, label);
    if (host == nullptr) return FALSE;
    auto found = host->windows_.find(label);
    if (found == host->windows_.end()) return FALSE;
    const bool hides = found->second.spec.hide_on_close;
    if (hides) gtk_widget_hide(widget);
    host->tell(label, [](WindowEvents& e) {
      if (e.close) e.close();
    });
    if (!hides) host->close_window(label);
    return TRUE;
  }

  std::vector<std::shared_ptr<WindowSubscription::Slot>> subscribers_;

 public:
  // Shown and not minimised (a window hidden for a picture is not).
  bool window_on_screen(const std::string& window) {
    auto found = windows_.find(window);
    if (found == windows_.end() || !gtk_widget_get_visible(found->second.window)) return false;
    GdkWindow* gdk = gtk_widget_get_window(found->second.window);
    return gdk == nullptr || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) == 0;
  }

  // Hides `window` until its pages are back (a page of it is held).
  void hide_until_back(const std::string& window) {
    auto found = windows_.find(window);
    if (found == windows_.end()) return;
    gtk_widget_hide(found->second.window);
    found->second.show_when_back = true;
  }

  // A page of `window` has loaded: the window shows again when it was
  // hidden until its pages were back and none is held any more.
  void page_back(const std::string& window) {
    auto found = windows_.find(window);
    if (found == windows_.end() || !found->second.show_when_back) return;
    for (const auto& [name, view] : found->second.views) {
      if (view->held()) return;
    }
    web_view_logger()->info("the pages of window {} are back, so it shows again", window);
    show_window(window, false);
  }

  GtkWidget* native_window(const std::string& window) {
    auto found = windows_.find(window);
    return found == windows_.end() ? nullptr : found->second.window;
  }

  void call(PageCall call, std::shared_ptr<Reply> reply) {
    if (!config_.on_call) {
      reply->refuse("Tessavon is still starting; try again in a moment.");
      return;
    }
    config_.on_call(std::move(call), std::move(reply));
  }

 private:
  // The context of `kind`'s web views, made when first asked for.
  WebKitWebContext* context(ViewKind kind) {
    WebKitWebContext*& made = kind == ViewKind::remote ? sites_context_ : pages_context_;
    if (made == nullptr) {
      made = new_context(kind == ViewKind::remote ? "sites" : "pages", kind == ViewKind::page);
      if (!scheme_.empty()) register_scheme(made);
      g_signal_connect(made, "download-started", G_CALLBACK(&Host::on_download_started), this);
    }
    return made;
  }

  // The program's pages share one web process: a new page is made as a
  // related view of one already there, of its own window first, else of
  // another window (so that a window opened later, such as window
  // "capture", starts no process of its own and shows its page sooner).
  // Null when no page is there yet.
  WebKitWebView* running_page(const Window& own) {
    const auto page_of = [](const Window& w) -> WebKitWebView* {
      for (const auto& [name, view] : w.views) {
        if (view->kind() == ViewKind::page) return view->web_view();
      }
      return nullptr;
    };
    if (WebKitWebView* found = page_of(own)) return found;
    for (const auto& [label, w] : windows_) {
      if (WebKitWebView* found = page_of(w)) return found;
    }
    return nullptr;
  }

  // A context whose website data lies in folders `name` under "web" in the
  // program's data and cache folders; in memory only when those cannot be
  // found. `pages` for the program's own pages.
  static WebKitWebContext* new_context(const char* name, bool pages) {
    const Result<std::filesystem::path> data = data_folder();
    const Result<std::filesystem::path> cache = cache_folder();
    WebKitWebsiteDataManager* manager = nullptr;
    if (data && cache) {
      const std::string data_dir = (*data / "web" / name).string();
      const std::string cache_dir = (*cache / "web" / name).string();
      manager =
          wk().webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                               "base-cache-directory", cache_dir.c_str(), nullptr);
    } else {
      web_view_logger()->warn("the website data of the {} is kept for this run only: {}", name,
                              data ? cache.error() : data.error());
      manager = wk().webkit_website_data_manager_new_ephemeral();
    }
    // The program's own pages are small documents that load from memory:
    // their web process keeps no cache for pages it might go back to, and
    // looks at its own memory once a minute rather than every few seconds
    // (the sites keep WebKit's defaults).
    WebKitMemoryPressureSettings* memory = nullptr;
    if (pages) {
      memory = wk().webkit_memory_pressure_settings_new();
      wk().webkit_memory_pressure_settings_set_memory_limit(memory, kPagesMemoryLimitMb);
      wk().webkit_memory_pressure_settings_set_poll_interval(memory, kPagesMemoryPollSeconds);
    }
    auto* context = static_cast<WebKitWebContext*>(
        g_object_new(wk().webkit_web_context_get_type(), "website-data-manager", manager,
                     "memory-pressure-settings", memory, nullptr));
    if (memory != nullptr) wk().webkit_memory_pressure_settings_free(memory);
    g_object_unref(manager);
    if (pages) wk().webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
  }

  // One download, followed from its start to its end with the handlers of
  // the web view it came from (kept, so the view may go first).
  struct Download {
    std::shared_ptr<const NavigationHandlers> nav;
    DownloadEnd end;
  };

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    auto* host = static_cast<Host*>(self);
    std::shared_ptr<const NavigationHandlers> nav;
    WebKitWebView* from = wk().webkit_download_get_web_view(download);
    for (auto& [label, w] : host->windows_) {
      for (auto& [name, v] : w.views) {
        if (v->web_view() == from) nav = v->navigation();
      }
    }
    // Only a web view that says where its downloads go downloads anything.
    if (!nav || !nav->download_requested) {
      web_view_logger()->info("a download from a web view that takes none was cancelled");
      wk().webkit_download_cancel(download);
      return;
    }
    auto* watch = new Download{std::move(nav), {}};
    const char* uri = wk().webkit_uri_request_get_uri(wk().webkit_download_get_request(download));
    watch->end.url = uri != nullptr ? uri : "";
    g_object_set_data_full(G_OBJECT(download), "tessavon-download", watch,
                           [](gpointer data) { delete static_cast<Download*>(data); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(&Host::on_decide_destination),
                     watch);
    g_signal_connect(download, "failed", G_CALLBACK(&Host::on_download_failed), watch);
    // Always after "failed", when there was one.
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
                       auto* d = static_cast<Download*>(data);
                       d->end.saved = !d->end.destination.empty() &&
                                      d->end.failure == DownloadEnd::Failure::none;
                       if (d->nav->download_ended) d->nav->download_ended(d->end);
                     }),
                     watch);
  }

  static void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
    auto& end = static_cast<Download*>(data)->end;
    end.failure = DownloadEnd::Failure::network;
    if (error != nullptr && error->domain == wk().webkit_download_error_quark()) {
      if (error->code == WEBKIT_DOWNLOAD_ERROR_DESTINATION) {
        end.failure = DownloadEnd::Failure::destination;
      } else if (error->code == WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER) {
        end.failure = DownloadEnd::Failure::cancelled;
      }
    }
    end.error = error != nullptr ? error->message : "no reason given";
  }

  static gboolean on_decide_destination(WebKitDownload* download, const char* suggested,
                                        gpointer data) {
    auto* watch = static_cast<Download*>(data);
    auto destination =
        watch->nav->download_requested(watch->end.url, suggested != nullptr ? suggested : "");
    if (!destination) {
      wk().webkit_download_cancel(download);
      return TRUE;
    }
    watch->end.destination = *destination;
    wk().webkit_download_set_allow_overwrite(download, FALSE);
    wk().webkit_download_set_destination(download, destination->c_str());
    return TRUE;
  }

  void register_scheme(WebKitWebContext* context) {
    wk().webkit_web_context_register_uri_scheme(context, scheme_.c_str(), &Host::on_scheme_request,
                                                this, nullptr);
    WebKitSecurityManager* security = wk().webkit_web_context_get_security_manager(context);
    wk().webkit_security_manager_register_uri_scheme_as_secure(security, scheme_.c_str());
    wk().webkit_security_manager_register_uri_scheme_as_local(security, scheme_.c_str());
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* host = static_cast<Host*>(self);
    const char* uri = wk().webkit_uri_scheme_request_get_uri(request);
    const char* path = wk().webkit_uri_scheme_request_get_path(request);
    std::optional<ServedFile> file;
    // Only host "localhost" serves; the path is looked up as it is.
    auto origin = web_origin(uri != nullptr ? uri : "");
    if (origin && *origin == host->scheme_ + "://localhost" && path != nullptr &&
        host->config_.serve) {
      file = host->config_.serve(path);
    }
    if (!file) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      wk().webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new std::string(std::move(file->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer owner) { delete static_cast<std::string*>(owner); },
        body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = wk().webkit_uri_scheme_response_new(stream, size);
    wk().webkit_uri_scheme_response_set_status(response, 200, nullptr);
    wk().webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    SoupMessageHeaders* headers = wk().soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!file->policy.empty()) {
      wk().soup_message_headers_append(headers, "Content-Security-Policy", file->policy.c_str());
    }
    wk().soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    wk().soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
    wk().webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    wk().webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  std::string scheme_;
  PageHostConfig config_;
  WebKitWebContext* pages_context_ = nullptr;  // the program's own pages
  WebKitWebContext* sites_context_ = nullptr;  // remote sites
  std::map<std::string, Window> windows_;
  // While pictures hide the program's windows (between `hide_own_windows`
  // and its `show_own_windows`), whether each window is to show once they
  // are taken: those they hid, and any asked to show meanwhile.
  struct ShowWish {
    bool shown = false;
    bool forward = false;
  };
  int pictures_hiding_ = 0;
  std::map<std::string, ShowWish> after_picture_;
};

// ---- window kinds ----------------------------------------------------------

std::string css_colour(const Rgba& c) {
  auto part = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return fmt::format("* {{ background-color: rgba({}, {}, {}, {:.3f}); }}", part(c.red),
                     part(c.green), part(c.blue), std::clamp(c.alpha, 0.0, 1.0));
}

void paint(GtkWidget* widget, const Rgba& colour) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css_colour(colour).c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// What the spec says of the window itself, before it is first shown.
void apply_kind(Window& w) {
  const WindowSpec& spec = w.spec;
  GtkWindow* window = GTK_WINDOW(w.window);
  gtk_window_set_decorated(window, spec.decorated);
  gtk_window_set_resizable(window, spec.resizable);
  // A window the user cannot resize takes its content's natural size (a web
  // view's is 200 square), not its default size: it asks for its own.
  if (!spec.resizable) {
    gtk_widget_set_size_request(w.window, std::max(spec.width, 1), std::max(spec.height, 1));
  }
  gtk_window_set_keep_above(window, spec.keep_above);
  if (spec.all_workspaces) gtk_window_stick(window);
  gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
  // WM_HINTS input false, and no focus when it maps.
  gtk_window_set_accept_focus(window, spec.takes_focus);
  gtk_window_set_focus_on_map(window, spec.takes_focus);
  if (spec.utility) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry least{};
    least.min_width = spec.min_width;
    least.min_height = spec.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &least, GDK_HINT_MIN_SIZE);
  }
  if (spec.position) gtk_window_move(window, spec.position->first, spec.position->second);
  if (spec.maximized) gtk_window_maximize(window);
  // See-through only where a compositor draws it: an RGBA visual before the
  // window is realised, and nothing painted under the pages.
  GdkScreen* screen = gtk_widget_get_screen(w.window);
  GdkVisual* rgba = spec.transparent ? gdk_screen_get_rgba_visual(screen) : nullptr;
  w.see_through = rgba != nullptr && gdk_screen_is_composited(screen);
  if (w.see_through) {
    gtk_widget_set_visual(w.window, rgba);
    gtk_widget_set_app_paintable(w.window, TRUE);
    paint(w.window, Rgba{0, 0, 0, 0});
    paint(w.box, Rgba{0, 0, 0, 0});
  } else if (spec.background) {
    Rgba opaque = *spec.background;
    opaque.alpha = 1;
    paint(w.window, opaque);
    paint(w.box, opaque);
  }
}

// A web view of the window gets its background before it paints.
void paint_views(const Window& w, WebKitWebView* view) {
  if (w.see_through) {
    const GdkRGBA clear{0, 0, 0, 0};
    wk().webkit_web_view_set_background_color(view, &clear);
  } else if (w.spec.background) {
    const Rgba& c = *w.spec.background;
    const GdkRGBA colour{c.red, c.green, c.blue, 1.0};
    wk().webkit_web_view_set_background_color(view, &colour);
  }
}

WindowFrame frame_of(GtkWindow* window) {
  WindowFrame frame;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &width, &height);
  frame.x = x;
  frame.y = y;
  frame.width = width;
  frame.height = height;
  frame.scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
    const GdkWindowState state = gdk_window_get_state(gdk);
    frame.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    frame.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  return frame;
}

View::View(Host& host, std::string window, std::string label, ViewKind kind,
           WebKitWebContext* context, WebKitWebView* related)
    : host_(host),
      window_(std::move(window)),
      label_(std::move(label)),
      kind_(kind),
      secret_(random_secret()) {
  manager_ = wk().webkit_user_content_manager_new();
  wk().webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kHandler,
                                                                              kWorld);
  g_signal_connect(manager_,
                   (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(&View::on_message), this);
  const std::string world = world_script(secret_);
  WebKitUserScript* bridge = wk().webkit_user_script_new_for_world(
      world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  wk().webkit_user_content_manager_add_script(manager_, bridge);
  wk().webkit_user_script_unref(bridge);
  WebKitUserScript* page =
      wk().webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  wk().webkit_user_content_manager_add_script(manager_, page);
  wk().webkit_user_script_unref(page);
  // A related view takes its context from the view it is related to.
  view_ = static_cast<WebKitWebView*>(
      related != nullptr ? g_object_new(wk().webkit_web_view_get_type(), "related-view", related,
                                        "user-content-manager", manager_, nullptr)
                         : g_object_new(wk().webkit_web_view_get_type(), "web-context", context,
                                        "user-content-manager", manager_, nullptr));
  g_object_ref_sink(view_);
  // The program's own pages are small documents that change once a second
  // at most: painted by their web process without WebKit's compositing,
  // they cost a fraction of what its compositor does where there is no GPU
  // (Mesa's software GL, its threads in the pages' web process, and frames
  // drawn after each change), and they are drawn right where another window
  // uncovers them. A remote site keeps WebKit's own choice.
  if (kind_ == ViewKind::page) {
    wk().webkit_settings_set_hardware_acceleration_policy(
        wk().webkit_web_view_get_settings(view_), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(&View::on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&View::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&View::on_create), this);
  for (const char* input : {"button-press-event", "key-press-event", "touch-event"}) {
    g_signal_connect(view_, input, G_CALLBACK(&View::on_input), this);
  }
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&View::on_web_process_terminated),
                   this);
}

// Schemes whose loads get a response, where WebKit tells the top frame from
// the others; a navigation of any other scheme is decided before it starts.
bool has_response(const std::string& url) {
  for (const char* scheme : {"http:", "https:", "blob:", "data:"}) {
    if (g_ascii_strncasecmp(url.c_str(), scheme, std::strlen(scheme)) == 0) return true;
  }
  return false;
}

// A response's address has no fragment (it never travels); the request's
// address, where the page asked for one, has it. The request's address
// counts only when it is the response's with a fragment added.
std::string with_fragment(std::string url, WebKitURIRequest* request) {
  const char* asked = request != nullptr ? wk().webkit_uri_request_get_uri(request) : nullptr;
  if (asked == nullptr) return url;
  const std::string_view full(asked);
  const auto hash = full.find('#');
  if (hash == std::string_view::npos || full.substr(0, hash) != url) return url;
  return std::string(full);
}

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = wk().webkit_uri_response_get_http_headers(response);
  if (headers == nullptr) return false;
  char* disposition = nullptr;
  if (!wk().soup_message_headers_get_content_disposition(headers, &disposition, nullptr))
    return false;
  const bool attachment =
      disposition != nullptr && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

gboolean View::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer self) {
  auto* view = static_cast<View*>(self);
  std::shared_ptr<const NavigationHandlers> nav = view->nav_;
  if (!nav || !nav->may_show) return FALSE;  // WebKit's own choice
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action = wk().webkit_navigation_policy_decision_get_navigation_action(
        reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
    const char* uri =
        wk().webkit_uri_request_get_uri(wk().webkit_navigation_action_get_request(action));
    const std::string url = uri != nullptr ? uri : "";
    const Gesture gesture = view->gesture(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      wk().webkit_policy_decision_ignore(decision);
      if (nav->new_window) nav->new_window(url, gesture);
      return TRUE;
    }
    // What the policy refuses may yet be a frame's: held for its response.
    if (nav->may_show(url) || has_response(url)) {
      wk().webkit_policy_decision_use(decision);
    } else {
      wk().webkit_policy_decision_ignore(decision);
      if (nav->refused) nav->refused(url, gesture);
    }
    return TRUE;
  }
  auto* answer = reinterpret_cast<WebKitResponsePolicyDecision*>(decision);
  WebKitURIResponse* response = wk().webkit_response_policy_decision_get_response(answer);
  const char* uri = wk().webkit_uri_response_get_uri(response);
  const std::string url = with_fragment(uri != nullptr ? uri : "",
                                        wk().webkit_response_policy_decision_get_request(answer));
  if (wk().webkit_response_policy_decision_is_main_frame_main_resource(answer)) {
    if (!nav->may_show(url)) {
      wk().webkit_policy_decision_ignore(decision);
      if (nav->refused) nav->refused(url, Gesture{});
      return TRUE;
    }
  } else if (nav->frame_loading) {
    nav->frame_loading(url);
  }
  if (is_attachment(response) ||
      !wk().webkit_response_policy_decision_is_mime_type_supported(answer)) {
    wk().webkit_policy_decision_download(decision);
  } else {
    wk().webkit_policy_decision_use(decision);
  }
  return TRUE;
}

void View::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer self) {
  auto* view = static_cast<View*>(self);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory"
                                                                         : "it was ended";
  // Kept now: the address a page is loaded again at.
  if (!view->lost_) view->lost_url_ = view->url();
  view->lost_ = true;
  const auto now = std::chrono::steady_clock::now();
  if (!view->last_reload_ || now - *view->last_reload_ >= kReloadEvery) {
    web_view_logger()->error("the page of web view {} lost its process ({}), so it is reloaded",
                             view->label_, why);
    // Once the signal has run its course: within it the view still holds
    // the ended process, and so may the other pages that shared it.
    view->reload_in(std::chrono::milliseconds(0));
    return;
  }
  const bool on_screen = view->host_.window_on_screen(view->window_);
  if (view->back_ && on_screen) {
    web_view_logger()->error(
        "the page of web view {} lost its process again within a minute ({}); its window is on "
        "screen, so it is reloaded",
        view->label_, why);
    view->reload_in(std::chrono::milliseconds(0));
    return;
  }
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(*view->last_reload_ + kReloadEvery - now);
  const auto seconds = (wait.count() + 999) / 1000;
  if (view->back_) {
    web_view_logger()->error(
        "the page of web view {} lost its process again within a minute ({}), so it is "
        "reloaded in {} s or when its window is shown",
        view->label_, why, seconds);
  } else {
    view->held_ = true;
    if (on_screen) {
      web_view_logger()->error(
          "the page of web view {} lost its process again before it came back ({}), so it is "
          "reloaded in {} s, and window {} is hidden until then",
          view->label_, why, seconds, view->window_);
      view->host_.hide_until_back(view->window_);
    } else {
      web_view_logger()->error(
          "the page of web view {} lost its process again before it came back ({}), so it is "
          "reloaded in {} s or when its window is brought forward",
          view->label_, why, seconds);
    }
  }
  view->reload_in(wait);
}

void View::loaded() {
  if (back_) return;
  back_ = true;
  host_.page_back(window_);
}

View::~View() {
  if (reload_source_ != 0) g_source_remove(reload_source_);
  g_signal_handlers_disconnect_by_data(manager_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
  g_object_unref(manager_);
}

gboolean View::on_message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<View*>(self)->handle(value, reply);
  return TRUE;
}

void View::handle(JSCValue* value, WebKitScriptMessageReply* message_reply) {
  auto reply = std::make_shared<Reply>(message_reply, wk().jsc_value_get_context(value));
  if (!wk().jsc_value_is_string(value)) {
    reply->refuse("The call could not be read.");
    return;
  }
  gchar* raw = wk().jsc_value_to_string(value);
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  // The page's call travels as a JSON string, where its quotes and
  // backslashes count twice.
  if (text.size() > 2 * kMaxMessage + 4096) {
    reply->refuse("The call is too large.");
    return;
  }
  // The world's envelope is flat; the page's call inside it is checked for
  // depth before anything walks it.
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("s") || !message["s"].is_string() ||
      !message.contains("u") || !message["u"].is_string() || !message.contains("m") ||
      !message["m"].is_string()) {
    reply->refuse("The call could not be read.");
    return;
  }
  if (secret_.empty() || message["s"].get<std::string>() != secret_) {
    web_view_logger()->warn("a call to web view {} came without its bridge's secret; refused",
                            label_);
    reply->refuse("The call did not come from this page.");
    return;
  }
  // The page that sent the call must be the one shown now.
  const std::string now = url();
  if (!same_origin(message["u"].get<std::string>(), now)) {
    web_view_logger()->info("a call to web view {} came from a page it no longer shows; refused",
                            label_);
    reply->refuse("The page changed before its call arrived.");
    return;
  }
  const auto& sent = message["m"].get_ref<const std::string&>();
  if (sent.size() > kMaxMessage) {
    reply->refuse("The call is too large.");
    return;
  }
  if (!json_depth_within(sent, kMaxDepth)) {
    web_view_logger()->warn("a call to web view {} nested its arguments too deep; refused", label_);
    reply->refuse("The call could not be read.");
    return;
  }
  auto page_call = nlohmann::json::parse(sent, nullptr, false);
  if (!page_call.is_object() || !page_call.contains("c") || !page_call["c"].is_string()) {
    reply->refuse("The call could not be read.");
    return;
  }
  PageCall call;
  call.window = window_;
  call.view = label_;
  call.url = now;
  call.name = page_call["c"].get<std::string>();
  const auto& args = page_call.contains("a") ? page_call["a"] : nlohmann::json();
  call.args =
      args.is_null() ? "{}" : args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  host_.call(std::move(call), std::move(reply));
}

}  // namespace

PageHost& page_host() {
  static Host* host = new Host();  // lives as long as the program
  return *host;
}

GtkWindow* native_window(const std::string& window) {
  GtkWidget* widget = static_cast<Host&>(page_host()).native_window(window);
  return widget != nullptr ? GTK_WINDOW(widget) : nullptr;
}

WebKitWebView* native_web_view(const std::string& window, const std::string& view) {
  auto* found = static_cast<View*>(page_host().find_view(window, view));
  return found != nullptr ? found->web_view() : nullptr;
}

BridgeScripts bridge_scripts(const std::string& secret) {
  return {kPageScript, world_script(secret), kWorld, kHandler};
}

}  // namespace tessavon::platform
