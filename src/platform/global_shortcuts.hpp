#pragma once
// System-wide keyboard shortcuts: a key combination held for the program
// while other applications have the focus. On Linux a passive key grab on
// the X11 root window, made on the main thread over the desktop's own
// connection; where there is no X11 display the facility is missing.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/result.hpp"

namespace tessavon::platform {

// Control, Alt and Shift with one letter.
struct KeyCombo {
  bool control = false;
  bool alt = false;
  bool shift = false;
  char key = 'R';  // upper case

  bool operator==(const KeyCombo&) const = default;
};

// The desktop's answer to a registration.
struct GrabOutcome {
  enum class Kind {
    Held,    // presses now reach the program
    Taken,   // another client holds the same keys
    Failed,  // any other refusal; `text` says which
  };
  Kind kind = Kind::Held;
  std::string text;
};

// Called on the main thread for each press and release of a held combination.
using KeyPressHandler = std::function<void(const KeyCombo& combo, bool pressed)>;

// Each call waits for the desktop's answer, so call it from a blocking-pool
// thread (the work itself is carried to the main thread); a call made inside
// the main loop runs there directly. A busy main loop is waited for as long
// as it takes; only the program's end (the facility's `ending`) leaves a
// call undone (a failure that says so).
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual bool is_registered(const KeyCombo& combo) = 0;
  virtual GrabOutcome register_combo(const KeyCombo& combo) = 0;
  // The error is the desktop's text.
  virtual Status unregister_combo(const KeyCombo& combo) = 0;
};

// The desktop's facility, made on the main thread once the display is open;
// the error says why there is none. `ending` is requested when the program
// ends: it ends a call's wait for the main loop.
Result<std::shared_ptr<GlobalShortcuts>> make_global_shortcuts(KeyPressHandler on_press,
                                                               std::stop_token ending);

}  // namespace tessavon::platform
