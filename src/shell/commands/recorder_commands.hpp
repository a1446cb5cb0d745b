#pragma once
// The recorder's commands: what the pages read of it (`get_state`,
// `desktop_info`, `get_transcript`), and the rows that send it a command on
// its channel (Record, Stop, Pause, Mute, a screen moment, the notetaker's
// end). A command that cannot be queued, or whose answer never comes,
// answers "The recorder is not running."; the recorder's own sentences pass
// through unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "recorder_api/commands.hpp"
#include "recorder_api/snapshot.hpp"
#include "service/live.hpp"
#include "shell/commands/command_table.hpp"
#include "state/app_state.hpp"

namespace tessavon::shell {

struct DesktopInfo {
  std::string version;
  std::string platform;
  bool recording = false;
  std::optional<std::string> session_id;
  std::optional<std::string> waiting;
  std::optional<std::int64_t> started_at;
};

// Read under the status lock; `recording` is the phase above waiting.
DesktopInfo desktop_info_of(const RecorderSnapshot& status);
// Keys in the order version, platform, recording, session_id, waiting, started_at.
std::string desktop_info_json(const DesktopInfo& info);

Answer get_state(StatusBlock& status);
Answer desktop_info(StatusBlock& status);
// Copied under the transcript's own lock; `transcript` none: an empty one.
Answer get_transcript(LiveShared* transcript);

// Registers the bodies above; `status` and `transcript` outlive `bodies`.
void add_recorder_commands(CommandBodies& bodies, StatusBlock& status, LiveShared* transcript);

// ---- the commands sent to the recorder ----------------------------------------------

inline constexpr const char* kRecordOnlyFromOwnWindow =
    "Tessavon starts a recording only from a press in its own window.";

// What the sending rows reach; each outlives the bodies.
struct RecordingCommandParts {
  StatusBlock& status;
  // The recorder's channel; every call sends on it and waits without limit.
  CommandSender& commands;
  // From a task: window "main" is shown, not minimised and focused.
  std::function<asio::awaitable<bool>()> main_window_in_front;
  // Opens the recorder panel (from any thread; it does not wait).
  std::function<void()> open_panel;
};

// `title` passed as given (untrimmed); none is no title.
asio::awaitable<Answer> start_recording(CommandSender& commands, std::optional<std::string> title);
// Answered once the whole stop is through.
asio::awaitable<Answer> stop_recording(CommandSender& commands);
asio::awaitable<Answer> set_paused(CommandSender& commands, bool paused);
asio::awaitable<Answer> set_muted(CommandSender& commands, bool muted);
asio::awaitable<Answer> end_notetaker(CommandSender& commands, std::string session);
// Answered null once the screen moment is queued; nothing waits for it.
asio::awaitable<Answer> capture_screen(CommandSender& commands);
// The website's and the pages' Record: refused unless window "main" is in
// front; then a Start. "recording" when that started one (the phase is
// starting or recording), else the panel opens and the answer is "panel"
// (a failure's sentence is the panel's to show, from the notice).
asio::awaitable<Answer> record_now(const RecordingCommandParts& parts);

// Registers the seven bodies above.
void add_recording_commands(CommandBodies& bodies, RecordingCommandParts parts);

}  // namespace tessavon::shell
