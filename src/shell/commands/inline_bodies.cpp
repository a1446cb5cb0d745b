#include "shell/commands/inline_bodies.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/app_shared.hpp"
#include "core/settings.hpp"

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

Answer get_state(const CommandContext& context) {
  if (context.shared == nullptr) return fail(kNotStartedSentence);
  // Copied under the status lock, written outside it.
  const RecorderSnapshot copy = context.shared->status.get();
  return write_recorder_snapshot(copy);
}

Answer get_settings(const CommandContext& context) {
  if (context.shared == nullptr) return fail(kNotStartedSentence);
  return settings_to_json(settings_snapshot(*context.shared));
}

Answer desktop_info(const CommandContext& context) {
  if (context.shared == nullptr) return fail(kNotStartedSentence);
  const DesktopInfo info = context.shared->status.change(
      [](const RecorderSnapshot& status) { return desktop_info_of(status); });
  return desktop_info_json(info);
}

Answer get_auth_token(const CommandContext& context) {
  if (context.shared == nullptr) return fail(kNotStartedSentence);
  auto token = context.shared->token.current_token();
  if (!token) return std::string("null");
  return nlohmann::json(*token).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Answer get_transcript(const CommandContext& context) {
  if (context.transcript == nullptr) return live_transcript_json(LiveTranscript{});
  const LiveTranscript copy = context.transcript->get();
  return live_transcript_json(copy);
}

Answer open_log_folder(const CommandContext& context) {
  if (!context.log_folder || !context.open_folder) return fail(kNotStartedSentence);
  auto folder = context.log_folder();
  if (!folder) return fail(folder.error());
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  struct stat info {};
  if (::stat(folder->c_str(), &info) != 0) {
    return fail(std::string("The log folder cannot be read: ") + std::strerror(errno) + ".");
  }
  if (auto opened = context.open_folder(*folder); !opened) return fail(opened.error());
  return std::string("null");
}

}  // namespace tessavon::shell
