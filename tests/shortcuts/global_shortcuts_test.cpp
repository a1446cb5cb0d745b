#include "platform/global_shortcuts.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <X11/keysym.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "platform/main_thread.hpp"
#include "recorder/shortcut.hpp"
#include "support/page_wait.hpp"

namespace tessavon::platform {
namespace {

using namespace std::chrono_literals;
using testing::spin_until;

// Calls `fn` from another thread, as the blocking pool does, while the main
// loop runs here.
template <class F>
auto from_pool(F fn) {
  auto result = std::async(std::launch::async, std::move(fn));
  EXPECT_TRUE(spin_until([&] { return result.wait_for(0s) == std::future_status::ready; }));
  return result.get();
}

// Another X client: it grabs keys and types on the keyboard through XTEST.
class OtherClient {
 public:
  OtherClient() : connection_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    symbols_ = xcb_key_symbols_alloc(connection_);
  }
  ~OtherClient() {
    xcb_key_symbols_free(symbols_);
    xcb_disconnect(connection_);
  }

  xcb_keycode_t code(xcb_keysym_t keysym) {
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
    xcb_keycode_t code = codes != nullptr ? codes[0] : 0;
    free(codes);
    return code;
  }

  bool grab(xcb_keysym_t keysym, std::uint16_t modifiers) {
    auto cookie = xcb_grab_key_checked(connection_, 0, root_, modifiers, code(keysym),
                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
    free(error);
    return error == nullptr;
  }

  // Presses the keys in order and lets them go in reverse.
  void type(const std::vector<xcb_keysym_t>& keys) {
    for (auto key : keys) {
      xcb_test_fake_input(connection_, XCB_KEY_PRESS, code(key), XCB_CURRENT_TIME, root_, 0, 0, 0);
    }
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      xcb_test_fake_input(connection_, XCB_KEY_RELEASE, code(*it), XCB_CURRENT_TIME, root_, 0, 0,
                          0);
    }
    xcb_flush(connection_);
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
  xcb_key_symbols_t* symbols_ = nullptr;
};

class GlobalShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TESSAVON_DESKTOP_SESSION") == nullptr) {
      GTEST_SKIP() << "needs scripts/with-desktop";
    }
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto made = make_global_shortcuts(
        [this](const KeyCombo& combo, bool pressed) {
          if (pressed) presses_.push_back(combo.key);
        },
        ending_.get_token());
    ASSERT_TRUE(made) << made.error();
    shortcuts_ = *made;
  }

  void TearDown() override {
    if (!shortcuts_) return;
    for (auto combo : {tessavon::kRecordShortcut, tessavon::kCaptureShortcut}) {
      if (shortcuts_->is_registered(combo)) {
        from_pool([&] { return shortcuts_->unregister_combo(combo).ok(); });
      }
    }
  }

  std::stop_source ending_;  // the run time's end, which never comes here
  std::shared_ptr<GlobalShortcuts> shortcuts_;
  std::vector<char> presses_;
};

// Key grabs are the whole display's, so every step that grabs or types runs
// in this one test, one after the other.
TEST_F(GlobalShortcutsTest, GrabsPressesAndKeysHeldByAnotherClient) {
  {
    SCOPED_TRACE("an XTEST press reaches the handler, also with CapsLock lit");
    auto outcome = from_pool([&] { return shortcuts_->register_combo(tessavon::kRecordShortcut); });
    ASSERT_EQ(outcome.kind, GrabOutcome::Kind::Held) << outcome.text;
    EXPECT_TRUE(shortcuts_->is_registered(tessavon::kRecordShortcut));

    OtherClient keyboard;
    keyboard.type({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_r});
    ASSERT_TRUE(spin_until([&] { return presses_.size() == 1; }));
    EXPECT_EQ(presses_[0], 'R');

    keyboard.type({XK_Caps_Lock});  // lit
    keyboard.type({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_r});
    keyboard.type({XK_Caps_Lock});  // out again
    ASSERT_TRUE(spin_until([&] { return presses_.size() == 2; }));

    auto released =
        from_pool([&] { return shortcuts_->unregister_combo(tessavon::kRecordShortcut); });
    EXPECT_TRUE(released) << released.error();
    EXPECT_FALSE(shortcuts_->is_registered(tessavon::kRecordShortcut));
  }
  {
    SCOPED_TRACE("keys another client holds are taken");
    OtherClient other;
    ASSERT_TRUE(other.grab(XK_s, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT));
    auto outcome =
        from_pool([&] { return shortcuts_->register_combo(tessavon::kCaptureShortcut); });
    EXPECT_EQ(outcome.kind, GrabOutcome::Kind::Taken);
    EXPECT_FALSE(shortcuts_->is_registered(tessavon::kCaptureShortcut));
  }
  {
    SCOPED_TRACE("the press of the record shortcut reaches the recorder");
    boost::asio::io_context io;
    auto channel = tessavon::make_command_channel(io.get_executor());
    auto& sender = channel.first;
    auto& inbox = channel.second;
    // The press handler as the start-up wires it: a press becomes RecordPressed.
    auto made = make_global_shortcuts(
        [&sender](const KeyCombo& combo, bool pressed) {
          if (pressed && combo.key == 'R') {
            (void)sender.try_send(tessavon::RecorderCommand::RecordPressed{});
          }
        },
        ending_.get_token());
    ASSERT_TRUE(made);
    shortcuts_ = *made;
    from_pool([&] {
      tessavon::register_record_shortcut(shortcuts_.get(), true, sender);
      return true;
    });
    auto status = inbox.try_receive();
    ASSERT_TRUE(status);
    EXPECT_EQ(std::get<tessavon::RecorderCommand::ShortcutStatus>(status->kind).state,
              tessavon::ShortcutState::On);

    OtherClient keyboard;
    keyboard.type({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_r});
    std::optional<tessavon::RecorderCommand> pressed;
    ASSERT_TRUE(spin_until([&] { return (pressed = inbox.try_receive()).has_value(); }));
    EXPECT_TRUE(std::holds_alternative<tessavon::RecorderCommand::RecordPressed>(pressed->kind));
    TearDown();
    shortcuts_.reset();
  }
  {
    SCOPED_TRACE("a main loop held busy while the shortcuts are set up");
    auto made = make_global_shortcuts(
        [this](const KeyCombo& combo, bool pressed) {
          if (pressed) presses_.push_back(combo.key);
        },
        ending_.get_token());
    ASSERT_TRUE(made);
    shortcuts_ = *made;
    presses_.clear();
    boost::asio::io_context io;
    auto channel = tessavon::make_command_channel(io.get_executor());
    auto& sender = channel.first;
    auto& inbox = channel.second;
    tessavon::capture_shortcut_wanted() = true;
    struct Case {
      const char* what;
      std::function<void()> set_up;
      xcb_keysym_t key;
    };
    const Case cases[] = {
        {"the record shortcut",
         [&] { tessavon::register_record_shortcut(shortcuts_.get(), true, sender); }, XK_r},
        {"the moment shortcut",
         [&] { tessavon::register_capture_shortcut(shortcuts_.get(), &sender); }, XK_s},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // A job that holds the main loop for longer than a hop used to wait,
      // as a loaded machine's start holds it.
      run_on_main([] { std::this_thread::sleep_for(6s); });
      from_pool([&] {
        c.set_up();
        return true;
      });
      auto status = inbox.try_receive();
      ASSERT_TRUE(status);
      const auto state = std::visit(
          [](const auto& kind) -> std::optional<tessavon::ShortcutState> {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, tessavon::RecorderCommand::ShortcutStatus> ||
                          std::is_same_v<Kind, tessavon::RecorderCommand::CaptureShortcutStatus>) {
              return kind.state;
            }
            return std::nullopt;
          },
          status->kind);
      EXPECT_EQ(state, tessavon::ShortcutState::On);

      const std::size_t before = presses_.size();
      OtherClient keyboard;
      keyboard.type({XK_Control_L, XK_Alt_L, XK_Shift_L, c.key});
      ASSERT_TRUE(spin_until([&] { return presses_.size() == before + 1; }));
      EXPECT_EQ(presses_.back(), c.key == XK_r ? 'R' : 'S');
    }
    tessavon::capture_shortcut_wanted() = false;
  }
}

TEST(GlobalShortcutsNoDisplayTest, WithoutADisplayTheFacilityIsMissing) {
  if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "a display is open in this process";
  auto made = make_global_shortcuts({}, {});
  EXPECT_FALSE(made);
}

}  // namespace
}  // namespace tessavon::platform
