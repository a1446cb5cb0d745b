#pragma once
// The six small synchronous bodies of the command table that belong to no
// other part: get_state, get_settings, desktop_info, get_auth_token,
// get_transcript and open_log_folder.

#include <cstdint>
#include <optional>
#include <string>

#include "recorder_api/snapshot.hpp"
#include "shell/commands/command_table.hpp"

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

Answer get_state(const CommandContext& context);
Answer get_settings(const CommandContext& context);
Answer desktop_info(const CommandContext& context);
Answer get_auth_token(const CommandContext& context);
Answer get_transcript(const CommandContext& context);
Answer open_log_folder(const CommandContext& context);

}  // namespace tessavon::shell
