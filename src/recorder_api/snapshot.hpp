#pragma once
// The recorder's status block and its JSON form, the recorder snapshot: the
// payload of "recorder-state" and the answer of `get_state`. The object has
// 41 keys in a fixed order, every key always present.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/stream_state.hpp"
#include "recorder_api/call_app.hpp"

namespace tessavon {

enum class RecorderPhase : std::uint8_t { Idle, Detected, Waiting, Starting, Recording, Stopping };

// Starting, recording and stopping.
inline bool is_busy(RecorderPhase phase) {
  return phase > RecorderPhase::Waiting;
}

// How a global shortcut stands.
enum class ShortcutState : std::uint8_t { On, Off, Taken, Unavailable };

// The newer version offered by the update manifest and its download page.
struct Latest {
  std::string version;
  std::string url;
  bool operator==(const Latest&) const = default;
};

// The state of the new version's download.
struct DownloadState {
  enum class Kind : std::uint8_t {
    None,
    Checking,
    Downloading,
    Ready,
    AfterCall,
    Installing,
    Website,
    Failed
  };
  Kind kind = Kind::None;
  std::optional<std::uint8_t> percent;  // Downloading
  std::string version;                  // Ready, AfterCall, Installing
  bool opened = false;                  // Website
  std::string reason;                   // Failed

  bool operator==(const DownloadState&) const = default;
};

// The speech models as the model download reports them.
struct SnapshotModels {
  bool fast_ready = false;
  bool accurate_ready = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> downloading;  // received, in all
  std::optional<std::string> error;
  bool unsupported = false;
  bool operator==(const SnapshotModels&) const = default;
};

struct RecorderNotice {
  enum class Kind : std::uint8_t { Info, Warn, Error };
  Kind kind = Kind::Info;
  std::string text;
  bool bar = false;
  bool operator==(const RecorderNotice&) const = default;
};

// Why the call waits.
struct WaitingInfo {
  std::string code;
  std::string message;
  std::uint64_t retry_in = 0;
  std::optional<std::string> notetaker_session;
  bool listening = false;
  bool operator==(const WaitingInfo&) const = default;
};

// The account's notetaker meeting for this call.
struct NotetakerMeeting {
  std::string session;
  std::optional<std::int64_t> since;
  std::optional<std::string> title;
  bool operator==(const NotetakerMeeting&) const = default;
};

// The status block. Its values at construction are those the start-up gives it.
struct RecorderSnapshot {
  RecorderPhase phase = RecorderPhase::Idle;
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> account_language;
  bool auto_record = true;
  std::vector<CallEntry> calls;
  std::optional<CallApp> app;
  std::optional<std::string> via;
  std::optional<std::string> title;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> started_at;
  std::optional<std::uint64_t> starts_in;
  std::optional<std::uint64_t> ends_in;
  std::optional<StreamState> stream;
  float level_mic = 0.0f;
  float level_meeting = 0.0f;
  std::vector<std::string> lines;
  std::string live = "off";  // "off", "waiting", "on", "after_call", "used_up"
  std::optional<std::uint64_t> live_remaining;
  bool live_local = false;
  SnapshotModels models;
  std::optional<RecorderNotice> notice;
  bool after_call = false;
  std::optional<std::string> last_report_url;
  bool held = false;
  // The held call's recording was stopped by the user.
  bool held_by_hand = false;
  bool paused = false;
  bool muted = false;
  std::optional<WaitingInfo> waiting;
  std::optional<Latest> update;
  DownloadState download;
  bool auto_update = false;
  std::optional<std::int64_t> update_pressed;
  // When a Record press opened the recorder panel so that its note is seen
  // (milliseconds since the epoch): the panel turns to the note once.
  std::optional<std::int64_t> note_pressed;
  ShortcutState shortcut = ShortcutState::Off;
  ShortcutState capture_key = ShortcutState::Off;
  bool notetaker_bar = true;
  bool live_coaching = true;
  std::optional<NotetakerMeeting> notetaker;
  std::optional<std::string> stop_armed;
  std::optional<std::string> mic;
  std::string platform = "linux";
  std::string version;  // the running version
  std::string origin;   // the service origin the recorder works with
};

// The status block behind its short lock, in the shared application state.
// Writers change their fields and let go, then publish; readers take a copy.
using StatusBlock = Guarded<RecorderSnapshot>;

// Whether the floating bar is wanted: while a recording starts, runs or is
// saved, or while the person's own notetaker records and the bar is to show it.
inline bool bar_wanted(const RecorderSnapshot& block) {
  return is_busy(block.phase) || (block.notetaker_bar && block.notetaker.has_value());
}

// The meeting the bar and the live-coaching window follow: the recording's
// session while busy, else the notetaker's meeting.
std::optional<std::string> coach_meeting(const RecorderSnapshot& block);

// The block as the start-up builds it, for `origin`.
RecorderSnapshot initial_snapshot(std::string origin);

// "idle", "detected", ...
const char* phase_word(RecorderPhase phase);
// "on", "off", "taken", "unavailable".
const char* shortcut_word(ShortcutState state);

// The shortest decimal that reads back to the same 32-bit float, with ".0"
// added to a whole number (0.0, 1.0); "null" for a value that is not finite.
std::string level_text(float level);

// The recorder snapshot of `block`, compact, keys in their fixed order.
// Texts that are not valid UTF-8 are written with U+FFFD in place of each
// bad byte, so the result is always valid JSON.
std::string write_recorder_snapshot(const RecorderSnapshot& block);

}  // namespace tessavon
