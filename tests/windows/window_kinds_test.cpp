// The page host's window kinds under the test desktop's window manager
// (openbox, started by scripts/with-desktop), read back from the X server:
// the states the window manager sets, the input hint, the focus kept by
// another window, positions at scale 1 and 2, minimising, and hiding the
// program's own windows. These tests move the desktop's focus and pointer,
// so none runs beside them (RUN_SERIAL).

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/linux/page_host_native.hpp"
#include "platform/web_view.hpp"
#include "support/page_wait.hpp"
#include "support/private_x.hpp"

#include <gdk/gdkx.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

// Xlib's macros would replace names of the tests' own.
#undef None
#undef Bool
#undef Status

namespace tessavon {
namespace {

using testing::spin_until;

// The test's own connection to the X server, to read what it holds.
class X {
 public:
  X() : conn_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  }
  ~X() { xcb_disconnect(conn_); }
  bool ok() const { return xcb_connection_has_error(conn_) == 0; }
  xcb_connection_t* conn() { return conn_; }
  xcb_window_t root() const { return root_; }

  xcb_atom_t atom(const std::string& name) { return testing::intern_atom(conn_, name); }

  std::vector<std::uint32_t> cardinals(xcb_window_t window, const std::string& name) {
    std::vector<std::uint32_t> out;
    auto* reply = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
        nullptr);
    if (reply != nullptr && reply->format == 32) {
      const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
      out.assign(values, values + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return out;
  }

  bool has_state(xcb_window_t window, const std::string& state) {
    for (auto a : cardinals(window, "_NET_WM_STATE")) {
      if (a == atom(state)) return true;
    }
    return false;
  }

  xcb_window_t active() {
    auto active = cardinals(root_, "_NET_ACTIVE_WINDOW");
    return active.empty() ? xcb_window_t{XCB_WINDOW_NONE} : active.front();
  }

  // The window's map state as the server holds it; none when it is gone.
  std::optional<std::uint8_t> map_state(xcb_window_t window) {
    auto* reply =
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr);
    if (reply == nullptr) return std::nullopt;
    const std::uint8_t state = reply->map_state;
    std::free(reply);
    return state;
  }
  bool viewable(xcb_window_t window) { return map_state(window) == XCB_MAP_STATE_VIEWABLE; }

  // The window the window manager framed `window` in (its ancestor among the
  // root's children); the window itself when it has no frame.
  xcb_window_t frame_of(xcb_window_t window) {
    for (;;) {
      auto* reply = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr);
      if (reply == nullptr) return window;
      const xcb_window_t parent = reply->parent;
      std::free(reply);
      if (parent == root_ || parent == XCB_WINDOW_NONE) return window;
      window = parent;
    }
  }
  bool unmapped(xcb_window_t window) { return map_state(window) == XCB_MAP_STATE_UNMAPPED; }

  // The outer frame's top-left corner in physical pixels: the window's place
  // on the root less the frame the window manager put around it.
  std::optional<std::pair<int, int>> frame_at(xcb_window_t window) {
    auto* reply = xcb_translate_coordinates_reply(
        conn_, xcb_translate_coordinates(conn_, window, root_, 0, 0), nullptr);
    if (reply == nullptr) return std::nullopt;
    std::pair<int, int> at{reply->dst_x, reply->dst_y};
    std::free(reply);
    const auto extents = cardinals(window, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
    if (extents.size() == 4) {
      at.first -= static_cast<int>(extents[0]);
      at.second -= static_cast<int>(extents[2]);
    }
    return at;
  }

  // Waits until the window manager has handled everything sent to it so far:
  // it answers a frame-extents request on a window of ours in order.
  bool wm_round_trip() {
    const xcb_window_t probe = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, probe, root_, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_client_message_event_t ask{};
    ask.response_type = XCB_CLIENT_MESSAGE;
    ask.format = 32;
    ask.window = probe;
    ask.type = atom("_NET_REQUEST_FRAME_EXTENTS");
    xcb_send_event(conn_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ask));
    xcb_flush(conn_);
    const bool answered =
        spin_until([&] { return cardinals(probe, "_NET_FRAME_EXTENTS").size() == 4; });
    xcb_destroy_window(conn_, probe);
    xcb_flush(conn_);
    return answered;
  }

  // A click of the first button at (x, y) on the root, in physical pixels.
  void click(int x, int y) {
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    xcb_test_fake_input(conn_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    xcb_test_fake_input(conn_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    xcb_flush(conn_);
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
};

X* x = nullptr;

xcb_window_t xid(const std::string& label) {
  GtkWindow* window = platform::native_window(label);
  if (window == nullptr) return XCB_WINDOW_NONE;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr) return XCB_WINDOW_NONE;
  return static_cast<xcb_window_t>(gdk_x11_window_get_xid(gdk));
}

// The kind of the floating bar and the card: small, above the call, never
// taking the keyboard from it.
platform::WindowSpec floating(const std::string& label) {
  platform::WindowSpec spec{label, label, 120, 80, false};
  spec.decorated = false;
  spec.resizable = false;
  spec.keep_above = true;
  spec.all_workspaces = true;
  spec.skip_taskbar = true;
  spec.takes_focus = false;
  spec.utility = true;
  spec.transparent = true;
  spec.background = platform::Rgba{0.2, 0.4, 0.6, 1};
  return spec;
}

platform::WindowSpec ordinary(const std::string& label) {
  return platform::WindowSpec{label, label, 300, 200, false};
}

// Shows `label` and waits until the window manager has it on the screen.
bool shown_on_screen(const std::string& label, bool bring_forward = false) {
  platform::page_host().show_window(label, bring_forward);
  return spin_until([&] { return xid(label) != XCB_WINDOW_NONE && x->viewable(xid(label)); }) &&
         x->wm_round_trip();
}

class WindowKinds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (x != nullptr) return;
    ASSERT_TRUE(testing::start_web_views()) << "no display";
    x = new X();
    ASSERT_TRUE(x->ok());
    ASSERT_FALSE(x->cardinals(x->root(), "_NET_SUPPORTING_WM_CHECK").empty())
        << "no window manager runs (scripts/with-desktop starts one)";
  }
  void TearDown() override {
    for (const auto& label : opened_) platform::page_host().close_window(label);
  }
  void open(const platform::WindowSpec& spec) {
    platform::page_host().open_window(spec);
    opened_.push_back(spec.label);
  }
  std::vector<std::string> opened_;
};

TEST_F(WindowKinds, AFloatingWindowIsAboveOnEveryWorkspaceOutOfTheTaskbarAndTakesNoInput) {
  open(floating("floating"));
  auto* view = platform::page_host().add_view("floating", "page", platform::ViewKind::page);
  ASSERT_NE(view, nullptr);
  open(ordinary("plain"));
  ASSERT_TRUE(shown_on_screen("floating"));
  ASSERT_TRUE(shown_on_screen("plain"));
  const xcb_window_t floating = xid("floating");
  for (const char* state :
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_TRUE(x->has_state(floating, state)) << state;
    EXPECT_FALSE(x->has_state(xid("plain"), state)) << state;
  }
  // On every workspace: openbox says so with the desktop "all" (it keeps no
  // _NET_WM_STATE_STICKY, which EWMH gives to viewports, not workspaces).
  EXPECT_EQ(x->cardinals(floating, "_NET_WM_DESKTOP"), std::vector<std::uint32_t>{0xFFFFFFFF});
  EXPECT_EQ(x->cardinals(xid("plain"), "_NET_WM_DESKTOP"), std::vector<std::uint32_t>{0});
  // WM_HINTS: flags, input; the input hint set and false.
  const auto hints = x->cardinals(floating, "WM_HINTS");
  ASSERT_GE(hints.size(), 2u);
  EXPECT_NE(hints[0] & 1u, 0u);
  EXPECT_EQ(hints[1], 0u);
  EXPECT_EQ(x->cardinals(xid("plain"), "WM_HINTS").at(1), 1u);
  EXPECT_EQ(x->cardinals(floating, "_NET_WM_WINDOW_TYPE"),
            std::vector<std::uint32_t>{x->atom("_NET_WM_WINDOW_TYPE_UTILITY")});
  // No title bar (at most a border as wide as its sides), and not
  // resizable: its least and greatest size are its size.
  const auto frame = x->cardinals(floating, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
  ASSERT_EQ(frame.size(), 4u);
  EXPECT_EQ(frame[2], frame[0]);
  const auto plain_frame = x->cardinals(xid("plain"), "_NET_FRAME_EXTENTS");
  ASSERT_EQ(plain_frame.size(), 4u);
  EXPECT_GT(plain_frame[2], plain_frame[0]);
  const auto size_hints = x->cardinals(floating, "WM_NORMAL_HINTS");
  ASSERT_GE(size_hints.size(), 9u);
  EXPECT_EQ(size_hints[5], size_hints[7]);  // min and max width
  EXPECT_EQ(size_hints[6], size_hints[8]);  // min and max height
  // No compositor runs here: opaque, in its colour, under the page too.
  GtkWidget* window = GTK_WIDGET(platform::native_window("floating"));
  EXPECT_EQ(gdk_visual_get_depth(gtk_widget_get_visual(window)), 24);
  GdkRGBA under{};
  webkit_web_view_get_background_color(platform::native_web_view("floating", "page"), &under);
  EXPECT_NEAR(under.red, 0.2, 1e-6);
  EXPECT_NEAR(under.green, 0.4, 1e-6);
  EXPECT_NEAR(under.blue, 0.6, 1e-6);
  EXPECT_EQ(under.alpha, 1.0);
}

// Hidden and shown again (as the floating bar is each time window "main"
// comes to the front and goes back, and around every screen picture), a
// floating window is on every workspace still.
TEST_F(WindowKinds, AFloatingWindowHiddenAndShownAgainStaysOnEveryWorkspace) {
  open(floating("again"));
  ASSERT_TRUE(shown_on_screen("again"));
  EXPECT_EQ(x->cardinals(xid("again"), "_NET_WM_DESKTOP"), std::vector<std::uint32_t>{0xFFFFFFFF});
  for (int shown = 2; shown <= 3; ++shown) {
    ASSERT_TRUE(platform::page_host().hide_window("again"));
    ASSERT_TRUE(spin_until([&] { return x->unmapped(xid("again")); }));
    ASSERT_TRUE(x->wm_round_trip());
    ASSERT_TRUE(shown_on_screen("again"));
    EXPECT_EQ(x->cardinals(xid("again"), "_NET_WM_DESKTOP"), std::vector<std::uint32_t>{0xFFFFFFFF})
        << "shown " << shown << " times";
  }
}

TEST_F(WindowKinds, AFocusedWindowKeepsTheFocusWhileAFloatingOneMapsAndIsClicked) {
  open(ordinary("working"));
  ASSERT_TRUE(shown_on_screen("working", true));
  const xcb_window_t working = xid("working");
  ASSERT_TRUE(spin_until([&] { return x->active() == working; }));

  auto spec = floating("floating");
  spec.transparent = false;
  open(spec);
  GtkWidget* floating = GTK_WIDGET(platform::native_window("floating"));
  bool pressed = false;
  gtk_widget_add_events(floating, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(floating, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     *static_cast<bool*>(data) = true;
                     return FALSE;
                   }),
                   &pressed);
  platform::page_host().move_window("floating", 500, 400);
  ASSERT_TRUE(shown_on_screen("floating"));
  // Whatever the window manager asked of it on the way has been answered.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_TRUE(x->wm_round_trip());
  EXPECT_EQ(x->active(), working);

  const auto at = x->frame_at(xid("floating"));
  ASSERT_TRUE(at);
  x->click(at->first + 60, at->second + 40);
  // The click reached the window: the window manager has let it through.
  ASSERT_TRUE(spin_until([&] { return pressed; }));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_TRUE(x->wm_round_trip());
  EXPECT_EQ(x->active(), working);
  EXPECT_FALSE(platform::page_host().window_in_front("floating"));
}

TEST_F(WindowKinds, AWindowMovedToAPointStandsThereAtScaleOneAndTwo) {
  open(floating("moved"));
  ASSERT_TRUE(shown_on_screen("moved"));
  auto& host = platform::page_host();
  ASSERT_TRUE(host.move_window("moved", 100, 60));
  EXPECT_TRUE(spin_until([&] { return x->frame_at(xid("moved")) == std::pair{100, 60}; }));
  auto point = host.window_position("moved");
  ASSERT_TRUE(point);
  EXPECT_EQ(std::tuple(point->x, point->y, point->scale), std::tuple(100, 60, 1));

  // At scale 2 the X server holds twice the points.
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_set_window_scale(display, 2);
  ASSERT_TRUE(host.move_window("moved", 110, 70));
  EXPECT_TRUE(spin_until([&] { return x->frame_at(xid("moved")) == std::pair{220, 140}; }));
  point = host.window_position("moved");
  ASSERT_TRUE(point);
  EXPECT_EQ(std::tuple(point->x, point->y, point->scale), std::tuple(110, 70, 2));
  gdk_x11_display_set_window_scale(display, 1);
  EXPECT_FALSE(host.window_position("nowhere"));
  EXPECT_FALSE(host.move_window("nowhere", 1, 1));
}

TEST_F(WindowKinds, AMinimisedWindowIsIconicUntilShownAgain) {
  open(ordinary("small"));
  ASSERT_TRUE(shown_on_screen("small", true));
  auto& host = platform::page_host();
  EXPECT_FALSE(host.window_minimized("small"));
  ASSERT_TRUE(host.minimize_window("small"));
  const auto iconic = [&] {
    const auto state = x->cardinals(xid("small"), "WM_STATE");
    return !state.empty() && state.front() == 3;  // IconicState
  };
  EXPECT_TRUE(spin_until([&] { return iconic() && host.window_minimized("small"); }));
  EXPECT_TRUE(x->has_state(xid("small"), "_NET_WM_STATE_HIDDEN"));
  EXPECT_FALSE(host.window_in_front("small"));

  host.show_window("small", true);
  EXPECT_TRUE(spin_until([&] { return !iconic() && !host.window_minimized("small"); }));
  EXPECT_TRUE(x->viewable(xid("small")));
}

TEST_F(WindowKinds, TheProgramsWindowsHideUntilTheServerSaysSoAndShowAgain) {
  open(ordinary("one"));
  open(floating("two"));
  open(ordinary("kept hidden"));
  ASSERT_TRUE(shown_on_screen("one"));
  ASSERT_TRUE(shown_on_screen("two"));
  auto& host = platform::page_host();
  EXPECT_EQ(host.mapped_windows(), (std::vector<std::string>{"one", "two"}));

  std::optional<std::vector<std::string>> hidden;
  bool all = false;
  std::vector<bool> unmapped_when_told;
  host.hide_own_windows(std::chrono::seconds(30), [&](std::vector<std::string> labels, bool a) {
    // Told only once the X server has them unmapped.
    for (const auto& label : labels) unmapped_when_told.push_back(x->unmapped(xid(label)));
    hidden = std::move(labels);
    all = a;
  });
  ASSERT_TRUE(spin_until([&] { return hidden.has_value(); }));
  EXPECT_EQ(*hidden, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(all);
  EXPECT_EQ(unmapped_when_told, (std::vector<bool>{true, true}));
  EXPECT_TRUE(host.mapped_windows().empty());

  host.show_own_windows(*hidden);
  EXPECT_TRUE(spin_until([&] { return x->viewable(xid("one")) && x->viewable(xid("two")); }));
  EXPECT_EQ(host.mapped_windows(), (std::vector<std::string>{"one", "two"}));

  // Hidden again, and then with nothing shown: told at once, of none.
  hidden.reset();
  host.hide_own_windows(std::chrono::seconds(30), [&](std::vector<std::string> labels, bool a) {
    hidden = std::move(labels);
    all = a;
  });
  ASSERT_TRUE(spin_until([&] { return hidden && hidden->size() == 2; }));
  hidden.reset();
  host.hide_own_windows(std::chrono::seconds(30), [&](std::vector<std::string> labels, bool a) {
    hidden = std::move(labels);
    all = a;
  });
  ASSERT_TRUE(hidden.has_value());
  EXPECT_TRUE(hidden->empty());
  EXPECT_TRUE(all);

  // Each hiding ends with its show; the windows come back with the last.
  host.show_own_windows({"one", "two"});
  ASSERT_TRUE(x->wm_round_trip());
  EXPECT_TRUE(x->unmapped(xid("one")) && x->unmapped(xid("two")));
  host.show_own_windows({});
  EXPECT_TRUE(spin_until([&] { return x->viewable(xid("one")) && x->viewable(xid("two")); }));
}

// Under a reparenting window manager a window's pixels stay on the screen
// in its frame until the window manager has taken the frame off too: a
// picture taken at the window's own unmap would still show it. So the
// hiding is told only once the frames are gone; the window manager is
// stopped meanwhile to hold them there.
TEST_F(WindowKinds, TheProgramsWindowsCountAsHiddenOnlyOnceTheirFramesAreOffTheScreen) {
  open(ordinary("ordinary"));
  open(floating("floating"));
  ASSERT_TRUE(shown_on_screen("ordinary"));
  ASSERT_TRUE(shown_on_screen("floating"));
  std::vector<xcb_window_t> frames;
  for (const char* label : {"ordinary", "floating"}) {
    frames.push_back(x->frame_of(xid(label)));
    ASSERT_NE(frames.back(), xid(label)) << label << " has no frame";
    ASSERT_TRUE(x->viewable(frames.back())) << label;
  }
  const auto wm = x->cardinals(x->root(), "_OPENBOX_PID");
  ASSERT_FALSE(wm.empty()) << "the window manager does not name its process";
  const pid_t wm_pid = static_cast<pid_t>(wm.front());
  ASSERT_EQ(kill(wm_pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{wm_pid};

  auto& host = platform::page_host();
  std::optional<std::vector<std::string>> hidden;
  bool all = false;
  host.hide_own_windows(std::chrono::seconds(30), [&](std::vector<std::string> labels, bool a) {
    hidden = std::move(labels);
    all = a;
  });
  // The windows themselves are unmapped at once, and every event that says
  // so has been handled.
  ASSERT_TRUE(
      spin_until([&] { return x->unmapped(xid("ordinary")) && x->unmapped(xid("floating")); }));
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  for (const auto frame : frames) EXPECT_TRUE(x->viewable(frame));
  EXPECT_FALSE(hidden.has_value()) << "told while the frames still show the windows";

  kill(wm_pid, SIGCONT);
  ASSERT_TRUE(spin_until([&] { return hidden.has_value(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(all) << "it waited out its bound";
  EXPECT_EQ(*hidden, (std::vector<std::string>{"floating", "ordinary"}));
  for (const auto frame : frames) EXPECT_FALSE(x->viewable(frame));

  host.show_own_windows(*hidden);
  EXPECT_TRUE(
      spin_until([&] { return x->viewable(xid("ordinary")) && x->viewable(xid("floating")); }));
}

// A minimised window is off the screen already: it is left as it is, and
// the hiding does not wait for an unmap it will never see. Until the
// windows are shown again after the picture, nothing of the program's
// shows, whoever asks: the windows asked for come afterwards, unless they
// were hidden again meanwhile.
TEST_F(WindowKinds, AMinimisedWindowIsLeftAloneAndNothingShowsUntilThePictureIsTaken) {
  auto& host = platform::page_host();
  for (const char* label : {"minimised", "shown", "asked", "hidden again"}) open(ordinary(label));
  open(floating("floating"));
  for (const char* label : {"minimised", "shown", "hidden again", "floating"}) {
    ASSERT_TRUE(shown_on_screen(label)) << label;
  }
  ASSERT_TRUE(host.minimize_window("minimised"));
  ASSERT_TRUE(spin_until(
      [&] { return host.window_minimized("minimised") && x->unmapped(xid("minimised")); }));

  std::optional<std::vector<std::string>> hidden;
  bool all = false;
  host.hide_own_windows(std::chrono::seconds(30), [&](std::vector<std::string> labels, bool a) {
    hidden = std::move(labels);
    all = a;
  });
  ASSERT_TRUE(spin_until([&] { return hidden.has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(*hidden, (std::vector<std::string>{"floating", "hidden again", "shown"}));
  EXPECT_TRUE(all) << "it waited out its bound";

  // Asked to show while the picture is taken (as the floating bar's focus
  // tick asks), and one hidden again after such an ask.
  host.show_window("floating", false);
  host.show_window("asked", true);
  host.show_window("hidden again", false);
  host.hide_window("hidden again");
  ASSERT_TRUE(x->wm_round_trip());
  for (const char* label : {"minimised", "shown", "asked", "hidden again", "floating"}) {
    EXPECT_FALSE(x->viewable(xid(label))) << label;
  }

  host.show_own_windows(*hidden);
  EXPECT_TRUE(spin_until([&] {
    return x->viewable(xid("shown")) && x->viewable(xid("floating")) && x->viewable(xid("asked"));
  }));
  ASSERT_TRUE(x->wm_round_trip());
  EXPECT_FALSE(x->viewable(xid("hidden again")));
  EXPECT_TRUE(host.window_minimized("minimised"));
  EXPECT_FALSE(x->viewable(xid("minimised")));
}

// A window destroyed and built again under the same label: one subscription
// hears both, and ends with its owner.
TEST_F(WindowKinds, AWindowDestroyedAndBuiltAgainIsHeardByOneSubscription) {
  auto& host = platform::page_host();
  int destroyed = 0;
  int focused = 0;
  std::vector<platform::WindowFrame> frames;
  platform::WindowEvents events;
  events.destroyed = [&] { ++destroyed; };
  events.focus = [&] { ++focused; };
  events.move = [&](const platform::WindowFrame& frame) { frames.push_back(frame); };
  auto subscription = host.subscribe("again", std::move(events));

  open(ordinary("again"));
  ASSERT_TRUE(shown_on_screen("again", true));
  ASSERT_TRUE(spin_until([&] { return focused >= 1 && !frames.empty(); }));
  const int focused_before = focused;
  host.close_window("again");
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(host.has_window("again"));

  auto spec = ordinary("again");
  spec.position = std::pair{230, 120};
  open(spec);
  ASSERT_NE(host.add_view("again", "page", platform::ViewKind::page), nullptr);
  ASSERT_TRUE(shown_on_screen("again", true));
  EXPECT_TRUE(spin_until([&] { return focused > focused_before && frames.back().x == 230; }));
  EXPECT_EQ(frames.back().y, 120);

  // Once the subscription has ended nothing reaches it.
  subscription.end();
  host.close_window("again");
  EXPECT_EQ(destroyed, 1);
  // A close request of a window that does not hide on close destroys it.
  int closes = 0;
  platform::WindowEvents closing;
  closing.close = [&] { ++closes; };
  closing.destroyed = [&] { ++destroyed; };
  auto second = host.subscribe("again", std::move(closing));
  open(ordinary("again"));
  ASSERT_TRUE(shown_on_screen("again"));
  gtk_window_close(platform::native_window("again"));
  EXPECT_TRUE(spin_until([&] { return closes == 1 && destroyed == 2; }));
  EXPECT_FALSE(host.has_window("again"));
}

}  // namespace
}  // namespace tessavon
