#pragma once
// The two global shortcuts, Ctrl+Alt+Shift+R (start and stop a recording)
// and Ctrl+Alt+Shift+S (take a screen moment): registering and releasing
// them with the desktop, and telling the recorder how each one stands. Both
// jobs run on the blocking pool and are serialised by one process-wide lock.

#include <atomic>

#include "platform/global_shortcuts.hpp"
#include "recorder_api/commands.hpp"
#include "recorder_api/snapshot.hpp"

namespace tessavon {

inline constexpr platform::KeyCombo kRecordShortcut{true, true, true, 'R'};
inline constexpr platform::KeyCombo kCaptureShortcut{true, true, true, 'S'};
inline constexpr const char* kRecordShortcutText = "Ctrl+Alt+Shift+R";
inline constexpr const char* kCaptureShortcutText = "Ctrl+Alt+Shift+S";

// Whether the capture shortcut should be held now; written by the status
// publisher, read by `register_capture_shortcut` when it runs.
std::atomic<bool>& capture_shortcut_wanted();

// The state a registration outcome gives; a refusal other than "taken" is
// logged as a warning.
ShortcutState shortcut_refusal_state(const platform::GrabOutcome& outcome);

// Registers or releases the record shortcut after `shortcut_enabled` and
// sends the recorder `ShortcutStatus` without waiting. `facility` is null
// when the desktop offers no global shortcuts.
void register_record_shortcut(platform::GlobalShortcuts* facility, bool shortcut_enabled,
                              CommandSender& sender);

// Registers or releases the capture shortcut after `capture_shortcut_wanted`
// and sends the recorder `CaptureShortcutStatus` when `sender` is given.
void register_capture_shortcut(platform::GlobalShortcuts* facility, CommandSender* sender);

}  // namespace tessavon
