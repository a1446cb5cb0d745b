#pragma once
// The page host: windows and web views by label, the program's own pages
// served from a private scheme, and a bridge through which a page calls the
// program and the program sends events to a page. It knows no command or
// page names: it hands up who called (window, web view, the address the web
// view shows) and what, and the shell decides. Main thread only, except
// where a member says otherwise.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/window_frame.hpp"

namespace tessavon::platform {

// One call of a page: a command name and its argument object.
struct PageCall {
  std::string window;  // the calling window's label
  std::string view;    // the calling web view's label
  std::string url;     // the address the web view shows now
  std::string name;    // the command's name as the page sent it
  std::string args;    // the argument object as JSON text
};

// The one answer of a call. Safe from any thread; only the first answer
// counts. A reply dropped without an answer rejects the call.
class PageReply {
 public:
  virtual ~PageReply() = default;
  // Resolves the page's promise with `json`, a JSON text.
  virtual void resolve(std::string json) = 0;
  // Rejects it with `json`, a JSON text (a sentence is a JSON string).
  virtual void reject(std::string json) = 0;
};

// A file of the program's own pages, with the policy it is served under.
struct ServedFile {
  std::string body;
  std::string content_type;
  std::string policy;  // Content-Security-Policy; empty for none
};

struct PageHostConfig {
  // The private scheme of the program's pages ("tsv-app"), served from host
  // "localhost". Registered as secure and local: remote pages can neither
  // load nor frame it.
  std::string scheme;
  // A file of the pages, by path ("/status.html"); none answers 404.
  std::function<std::optional<ServedFile>(const std::string& path)> serve;
  // A call from a page; the handler answers through `reply`, now or later.
  std::function<void(PageCall call, std::shared_ptr<PageReply> reply)> on_call;
};

// While a download runs, WebKit writes it beside its destination under the
// destination's name with this suffix, and moves it into place at the end.
// So a destination's name is taken when either name is, and may be at most
// kDownloadNameBytes bytes long (file names have at most 255).
inline constexpr std::string_view kPartialDownloadSuffix = ".wkdownload";
inline constexpr std::size_t kDownloadNameBytes = 255 - kPartialDownloadSuffix.size();

// How a download ended.
struct DownloadEnd {
  std::string url;
  // Where `download_requested` said to save it; empty when it said none.
  std::string destination;
  bool saved = false;
  // Why a download with a destination was not saved, and WebKit's words
  // for it (for the log).
  enum class Failure { none, network, destination, cancelled };
  Failure failure = Failure::none;
  std::string error;
};

// What stands behind a page's request to leave it: whether WebKit counts it
// as the user's gesture (a page may go on claiming one gesture many times),
// and how many inputs the user had given the web view by then (presses of a
// mouse button or key, touches), which only the user moves.
struct Gesture {
  bool user = false;
  std::uint64_t inputs = 0;
};

// What the page host asks and tells about where a web view goes and what it
// downloads, for a web view that shows an outside site. Main thread.
//
// WebKit does not say whether a navigation is for the top frame or a frame
// inside the page until its response arrives. So `may_show` is asked before
// every navigation; what it refuses is held until its response (or the start
// of its load) shows whose it is: the top frame's is stopped and `refused`
// told, a frame's loads.
struct NavigationHandlers {
  // Whether the top frame may show `url`; no side effects (asked often).
  std::function<bool(const std::string& url)> may_show;
  // The top frame was kept from `url` (an address of a scheme the web view
  // does not load, or one `may_show` refuses), with the fragment it was
  // asked with. A refusal at the response has no gesture.
  std::function<void(const std::string& url, const Gesture& gesture)> refused;
  // A page asked for a new window at `url`; none opens.
  std::function<void(const std::string& url, const Gesture& gesture)> new_window;
  // The top frame began to show `url` (its load was let through) ...
  std::function<void(const std::string& url)> page_started;
  // ... and has finished loading it.
  std::function<void(const std::string& url)> page_finished;
  // A frame inside the page receives `url`.
  std::function<void(const std::string& url)> frame_loading;
  // A download from `url` whose page suggests the file name `suggested`:
  // the path to save it at (never overwritten), or none to cancel it.
  std::function<std::optional<std::string>(const std::string& url, const std::string& suggested)>
      download_requested;
  // A download has ended (also one `download_requested` gave no path).
  std::function<void(const DownloadEnd& end)> download_ended;
};

// A colour; each part from 0 to 1.
struct Rgba {
  double red = 1, green = 1, blue = 1, alpha = 1;
};

// One web view in a window.
class WebView {
 public:
  virtual ~WebView() = default;
  virtual const std::string& window_label() const = 0;
  virtual const std::string& label() const = 0;
  // The address shown now (empty before the first load).
  virtual std::string url() const = 0;
  virtual void navigate(const std::string& url) = 0;
  // A script run at the start of every later document, in the top frame.
  virtual void add_init_script(const std::string& source) = 0;
  // Runs `script` in the page as it is now.
  virtual void eval(const std::string& script) = 0;
  // Runs `body` as the body of an async function in the page and gives its
  // result (awaited when a promise) as JSON text, or the page's error.
  virtual void evaluate(const std::string& body,
                        std::function<void(bool ok, std::string json)> done) = 0;
  // `fn` runs each time the web view has finished loading a document (its
  // top frame), with the address it shows.
  virtual void on_load_finished(std::function<void(const std::string& url)> fn) = 0;
  // Delivers event `name` with `payload` (JSON text) to the page's
  // listeners, passed as data, never as script text. While the page is
  // still taking earlier events, later ones wait here and then go to it
  // together, in order: at most `keep` (at least 1) of one name wait, the
  // oldest dropped, so a page that falls behind a flood is handed the
  // newest at once rather than the whole backlog one by one.
  virtual void emit(const std::string& name, const std::string& payload, std::size_t keep) = 0;
  // The same, keeping every event of the name that waits.
  void emit(const std::string& name, const std::string& payload) {
    emit(name, payload, std::numeric_limits<std::size_t>::max());
  }
  // How many events wait for the page now, sent or not.
  virtual std::size_t waiting_events() const = 0;
  // Puts the web view's navigations and downloads under `handlers`; a web
  // view without them goes anywhere and downloads nothing.
  virtual void set_navigation_handlers(NavigationHandlers handlers) = 0;
  // Switches WebRTC (peer connections and media capture) off.
  virtual void disable_peer_connections() = 0;
  // The user agent the web view's requests and pages give.
  virtual void set_user_agent(const std::string& agent) = 0;
  // What shows under the page, and before its first paint.
  virtual void set_background(const Rgba& colour) = 0;
};

// Where a web view sits in its window, in logical points.
struct ViewBounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A window and its kind. Sizes and positions are GTK's logical points; the
// X server's physical pixels are these times the window's scale.
struct WindowSpec {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  // Closing only hides the window.
  bool hide_on_close = false;
  // The web views sit where `place_view` puts them, with no size of their
  // own asked of the window (it may shrink to its minimum); otherwise each
  // fills the window, one below the other.
  bool placed_views = false;
  // ---- the kind of window (the defaults: an ordinary one)
  bool decorated = true;  // a title bar and frame
  bool resizable = true;
  bool keep_above = false;      // above other windows
  bool all_workspaces = false;  // on every workspace
  bool skip_taskbar = false;    // out of the taskbar and the pager
  bool takes_focus = true;      // false: never focused when it maps or is clicked
  bool utility = false;         // the utility type hint
  // See-through where a compositor runs (an RGBA visual, web views of alpha
  // 0); without one the window is opaque in `background`.
  bool transparent = false;
  // Painted under the window's pages before their first paint; none: GTK's.
  std::optional<Rgba> background = std::nullopt;
  // The least inner size; 0 leaves it to GTK.
  int min_width = 0;
  int min_height = 0;
  // Where the outer frame's top-left corner goes; none: where the window
  // manager puts it.
  std::optional<std::pair<int, int>> position = std::nullopt;
  bool maximized = false;
};

// What a window tells its subscribers, on the main thread; each is optional.
struct WindowEvents {
  std::function<void()> focus;                   // it gained the focus
  std::function<void(const WindowFrame&)> move;  // moved, resized, (un)maximised or (un)minimised
  std::function<void()> layout;                  // its inner size changed
  std::function<void()> scale;                   // its scale changed
  // It is about to show after it was hidden (or before its first show), on
  // the main thread: where its owner moves it now is where it maps, since a
  // window shown again would otherwise map where the window manager puts a
  // new one.
  std::function<void()> showing;
  // A close request, answered already: a window that hides on close is
  // hidden, any other is destroyed right after.
  std::function<void()> close;
  std::function<void()> destroyed;
};

// A subscription to a window's events; it ends when this object goes (or
// `end` is called), from any thread, and no event reaches it after that.
class WindowSubscription {
 public:
  struct Slot;  // the host's side
  WindowSubscription() = default;
  explicit WindowSubscription(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  WindowSubscription(WindowSubscription&&) noexcept = default;
  WindowSubscription& operator=(WindowSubscription&& other) noexcept {
    if (this != &other) {
      end();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~WindowSubscription() { end(); }
  void end();

 private:
  std::shared_ptr<Slot> slot_;
};

// A window's place: its outer frame's top-left corner in logical points and
// its scale (physical pixels per point).
struct WindowPoint {
  int x = 0;
  int y = 0;
  int scale = 1;
};

// Whose website data (cookies, local and session storage, caches,
// databases) a web view keeps. The program's own pages keep theirs in one
// store; remote sites (a service's website and the pages it opens) keep
// theirs in another, which `clear_remote_data` empties without touching the
// pages'. Either kind shows any address: the kind says only where its data
// goes.
enum class ViewKind {
  page,    // the program's own pages
  remote,  // remote sites
};

class PageHost {
 public:
  virtual ~PageHost() = default;
  // Sets the handlers; the scheme is registered by the first call, before
  // the first web view, and stays. A later call replaces the handlers (an
  // owner that ends sets empty ones: calls are then refused, files 404).
  virtual void configure(PageHostConfig config) = 0;
  // Builds window `spec.label`, hidden, unless it exists.
  virtual void open_window(const WindowSpec& spec) = 0;
  // Adds web view `view` of `kind` to `window` (which must exist) unless it
  // exists (then it keeps the kind it was made with).
  virtual WebView* add_view(const std::string& window, const std::string& view, ViewKind kind) = 0;
  virtual WebView* find_view(const std::string& window, const std::string& view) = 0;
  virtual std::vector<WebView*> views() = 0;
  // Shows the window; with `bring_forward` also unminimises and focuses it.
  virtual void show_window(const std::string& window, bool bring_forward) = 0;
  virtual void close_window(const std::string& window) = 0;
  virtual bool window_visible(const std::string& window) = 0;
  // Shown, not minimised and focused.
  virtual bool window_in_front(const std::string& window) = 0;
  // `window_in_front`, or still the window manager's active window while a
  // global shortcut's key holds the keyboard.
  virtual bool window_active(const std::string& window) { return window_in_front(window); }
  // The window's inner size in logical points; none when it does not exist.
  virtual std::optional<std::pair<int, int>> window_size(const std::string& window) = 0;
  // Puts web view `view` of a window with placed views at `bounds` (a
  // negative side counts as 0) and shows or hides it; false when the web
  // view does not exist.
  virtual bool place_view(const std::string& window, const std::string& view, ViewBounds bounds,
                          bool shown) = 0;

  // ---- windows by kind, place and state -----------------------------------
  virtual bool has_window(const std::string& window) = 0;
  // `events` reach the caller for window `window`, this one and any built
  // later under the same label, until the subscription ends.
  virtual WindowSubscription subscribe(const std::string& window, WindowEvents events) = 0;
  // Where the window is; none when it does not exist.
  virtual std::optional<WindowPoint> window_position(const std::string& window) = 0;
  // Moves its outer frame's top-left corner to (x, y) in logical points;
  // false when it does not exist.
  virtual bool move_window(const std::string& window, int x, int y) = 0;
  // Sets its inner size in logical points (each side at least 1), also for a
  // window the user cannot resize; false when it does not exist.
  virtual bool resize_window(const std::string& /*window*/, int /*width*/, int /*height*/) {
    return false;
  }
  // Both at once: the window is never seen moved at its old size (a
  // pointer on it would leave it and enter it again in between); false
  // when it does not exist.
  virtual bool move_resize_window(const std::string& window, int x, int y, int width, int height) {
    return move_window(window, x, y) && resize_window(window, width, height);
  }
  // Hides it where it is; false when it does not exist.
  virtual bool hide_window(const std::string& /*window*/) { return false; }
  // Where the pointer is on the screen, in logical points; none when the
  // desktop does not say.
  virtual std::optional<std::pair<int, int>> pointer_position() { return std::nullopt; }
  virtual bool minimize_window(const std::string& window) = 0;
  virtual bool window_minimized(const std::string& window) = 0;
  // Whether the X server still shows the window or the window manager's
  // frame around it: a minimise takes the window off at once and may animate
  // its frame for a while after. False when it does not exist.
  virtual bool frame_on_screen(const std::string& /*window*/) { return false; }
  // The program's own windows that are mapped now, by label.
  virtual std::vector<std::string> mapped_windows() = 0;
  // Hides the program's mapped windows (a minimised one stays as it is) and
  // calls `done` with their labels once the X server has reported each one
  // unmapped, or once `bound` has passed (`all` false: some may still show).
  // Until the matching `show_own_windows`, no window of the program shows:
  // a show asked meanwhile waits for it.
  virtual void hide_own_windows(
      std::chrono::milliseconds bound,
      std::function<void(std::vector<std::string> hidden, bool all)> done) = 0;
  // Ends one `hide_own_windows` (`windows`: the labels it gave); once no
  // other hides them, shows again where they were the windows it hid and
  // those asked to show meanwhile, unless hidden or closed since.
  virtual void show_own_windows(const std::vector<std::string>& windows) = 0;

  // ---- website data --------------------------------------------------------
  // Clears all website data of the remote sites (cookies, local and session
  // storage, caches, databases), kept on disk and held by their pages now;
  // the program's pages keep theirs. `done` runs on the main thread once
  // WebKit has finished, with its reason (for the log) when it could not.
  virtual void clear_remote_data(std::function<void(Status)> done) = 0;
};

// The program's one page host (built on first use).
PageHost& page_host();

}  // namespace tessavon::platform
