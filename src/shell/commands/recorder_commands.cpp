#include "shell/commands/recorder_commands.hpp"

#include <nlohmann/json.hpp>

namespace tessavon::shell {
namespace {

using ordered = nlohmann::ordered_json;

template <class T>
ordered or_null(const std::optional<T>& value) {
  return value ? ordered(*value) : ordered(nullptr);
}

}  // namespace

DesktopInfo desktop_info_of(const RecorderSnapshot& status) {
  return DesktopInfo{
      status.version,
      status.platform,
      is_busy(status.phase),
      status.session_id,
      status.waiting ? std::optional<std::string>(status.waiting->code) : std::nullopt,
      status.started_at};
}

std::string desktop_info_json(const DesktopInfo& info) {
  ordered out = ordered::object();
  out["version"] = info.version;
  out["platform"] = info.platform;
  out["recording"] = info.recording;
  out["session_id"] = or_null(info.session_id);
  out["waiting"] = or_null(info.waiting);
  out["started_at"] = or_null(info.started_at);
  return out.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

Answer get_state(StatusBlock& status) {
  // Copied under the status lock, written outside it.
  const RecorderSnapshot copy = status.get();
  return write_recorder_snapshot(copy);
}

Answer desktop_info(StatusBlock& status) {
  const DesktopInfo info =
      status.change([](const RecorderSnapshot& block) { return desktop_info_of(block); });
  return desktop_info_json(info);
}

Answer get_transcript(Guarded<LiveTranscript>* transcript) {
  if (transcript == nullptr) return live_transcript_json(LiveTranscript{});
  const LiveTranscript copy = transcript->get();
  return live_transcript_json(copy);
}

void add_recorder_commands(CommandBodies& bodies, StatusBlock& status,
                           Guarded<LiveTranscript>* transcript) {
  bodies.add(sync_command("get_state"),
             [&status](const CommandArgs&) { return get_state(status); });
  bodies.add(sync_command("desktop_info"),
             [&status](const CommandArgs&) { return desktop_info(status); });
  bodies.add(sync_command("get_transcript"),
             [transcript](const CommandArgs&) { return get_transcript(transcript); });
}

}  // namespace tessavon::shell
