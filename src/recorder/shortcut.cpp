#include "recorder/shortcut.hpp"

#include <mutex>

#include "base/log.hpp"

namespace tessavon {
namespace {

std::shared_ptr<spdlog::logger> shortcut_logger() {
  return log::get("shortcut");
}

// Serialises both jobs' look at the registrations and their changes.
std::mutex& shortcut_lock() {
  static std::mutex lock;
  return lock;
}

// Releases a held combination; the state is "off" whatever the outcome.
void release(platform::GlobalShortcuts& facility, const platform::KeyCombo& combo,
             const char* text) {
  if (!facility.is_registered(combo)) return;
  if (auto released = facility.unregister_combo(combo)) {
    shortcut_logger()->info("keyboard shortcut {} is off", text);
  } else {
    shortcut_logger()->warn("keyboard shortcut {} could not be let go: {}", text, released.error());
  }
}

}  // namespace

std::atomic<bool>& capture_shortcut_wanted() {
  static std::atomic<bool> wanted{false};
  return wanted;
}

ShortcutState shortcut_refusal_state(const platform::GrabOutcome& outcome) {
  switch (outcome.kind) {
    case platform::GrabOutcome::Kind::Held:
      return ShortcutState::On;
    case platform::GrabOutcome::Kind::Taken:
      return ShortcutState::Taken;
    case platform::GrabOutcome::Kind::Failed:
      break;
  }
  shortcut_logger()->warn("keyboard shortcut refused: {}", outcome.text);
  return ShortcutState::Unavailable;
}

void register_record_shortcut(platform::GlobalShortcuts* facility, bool shortcut_enabled,
                              CommandSender& sender) {
  ShortcutState state = ShortcutState::Off;
  {
    std::lock_guard guard(shortcut_lock());
    if (facility == nullptr) {
      state = shortcut_enabled ? ShortcutState::Unavailable : ShortcutState::Off;
    } else if (shortcut_enabled) {
      if (facility->is_registered(kRecordShortcut)) {
        state = ShortcutState::On;
      } else {
        state = shortcut_refusal_state(facility->register_combo(kRecordShortcut));
        switch (state) {
          case ShortcutState::On:
            shortcut_logger()->info("keyboard shortcut {} is on", kRecordShortcutText);
            break;
          case ShortcutState::Taken:
            shortcut_logger()->warn(
                "keyboard shortcut {} is taken by another app; pressing it does nothing in "
                "Tessavon",
                kRecordShortcutText);
            break;
          default:
            shortcut_logger()->warn("keyboard shortcut {} could not be set up",
                                    kRecordShortcutText);
        }
      }
    } else {
      release(*facility, kRecordShortcut, kRecordShortcutText);
    }
  }
  if (sender.try_send(RecorderCommand::ShortcutStatus{state})) {
    shortcut_logger()->warn("the recorder did not hear how the keyboard shortcut stands");
  }
}

void register_capture_shortcut(platform::GlobalShortcuts* facility, CommandSender* sender) {
  std::lock_guard guard(shortcut_lock());
  const bool wanted = capture_shortcut_wanted().load();
  ShortcutState state = ShortcutState::Off;
  if (facility == nullptr) {
    state = wanted ? ShortcutState::Unavailable : ShortcutState::Off;
  } else if (wanted) {
    if (facility->is_registered(kCaptureShortcut)) {
      state = ShortcutState::On;
    } else {
      state = shortcut_refusal_state(facility->register_combo(kCaptureShortcut));
      switch (state) {
        case ShortcutState::On:
          shortcut_logger()->info("keyboard shortcut {} is on for this meeting",
                                  kCaptureShortcutText);
          break;
        case ShortcutState::Taken:
          shortcut_logger()->warn("keyboard shortcut {} is taken by another app",
                                  kCaptureShortcutText);
          break;
        default:
          shortcut_logger()->warn("keyboard shortcut {} could not be set up", kCaptureShortcutText);
      }
    }
  } else {
    release(*facility, kCaptureShortcut, kCaptureShortcutText);
  }
  // Sent before the lock is let go, so that two runs report in their order.
  if (sender != nullptr && sender->try_send(RecorderCommand::CaptureShortcutStatus{state})) {
    shortcut_logger()->warn("the recorder did not hear how the capture shortcut stands");
  }
}

}  // namespace tessavon
