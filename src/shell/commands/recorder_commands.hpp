#pragma once
// The recorder's commands: what the pages read of it (`get_state`,
// `desktop_info`, `get_transcript`). The rows that send it commands come
// with their bodies here.

#include <cstdint>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "recorder_api/snapshot.hpp"
#include "service/live.hpp"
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

Answer get_state(StatusBlock& status);
Answer desktop_info(StatusBlock& status);
// `transcript` none: an empty transcript.
Answer get_transcript(Guarded<LiveTranscript>* transcript);

// Registers the bodies above; `status` and `transcript` outlive `bodies`.
void add_recorder_commands(CommandBodies& bodies, StatusBlock& status,
                           Guarded<LiveTranscript>* transcript);

}  // namespace tessavon::shell
