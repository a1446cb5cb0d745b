#include "shell/commands/recorder_commands.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

namespace tessavon::shell {
namespace {

using ordered = nlohmann::ordered_json;

// The recorder's answer as the page hears it: null, or its sentence.
Answer answered(const Status& status) {
  if (!status) return fail(status.error());
  return std::string("null");
}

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

Answer get_transcript(LiveShared* transcript) {
  if (transcript == nullptr) return live_transcript_json(LiveTranscript{});
  LiveTranscript copy;
  {
    std::lock_guard guard(transcript->lock);
    copy = transcript->transcript;
  }
  return live_transcript_json(copy);
}

void add_recorder_commands(CommandBodies& bodies, StatusBlock& status, LiveShared* transcript) {
  bodies.add(sync_command("get_state"),
             [&status](const CommandArgs&) { return get_state(status); });
  bodies.add(sync_command("desktop_info"),
             [&status](const CommandArgs&) { return desktop_info(status); });
  bodies.add(sync_command("get_transcript"),
             [transcript](const CommandArgs&) { return get_transcript(transcript); });
}

// ---- the commands sent to the recorder ----------------------------------------------

asio::awaitable<Answer> start_recording(CommandSender& commands, std::optional<std::string> title) {
  const Status status = co_await request_start(commands, std::move(title));
  co_return answered(status);
}

asio::awaitable<Answer> stop_recording(CommandSender& commands) {
  const Status status = co_await request_stop(commands);
  co_return answered(status);
}

asio::awaitable<Answer> set_paused(CommandSender& commands, bool paused) {
  auto make = [paused](StatusReply slot) {
    return RecorderCommand(RecorderCommand::SetPaused{std::move(slot), paused});
  };
  const Status status = co_await send_and_wait(commands, make);
  co_return answered(status);
}

asio::awaitable<Answer> set_muted(CommandSender& commands, bool muted) {
  auto make = [muted](StatusReply slot) {
    return RecorderCommand(RecorderCommand::SetMuted{std::move(slot), muted});
  };
  const Status status = co_await send_and_wait(commands, make);
  co_return answered(status);
}

asio::awaitable<Answer> end_notetaker(CommandSender& commands, std::string session) {
  auto make = [&session](StatusReply slot) {
    return RecorderCommand(RecorderCommand::EndNotetaker{std::move(session), std::move(slot)});
  };
  const Status status = co_await send_and_wait(commands, make);
  co_return answered(status);
}

asio::awaitable<Answer> capture_screen(CommandSender& commands) {
  const bool queued = co_await commands.send(RecorderCommand(RecorderCommand::ScreenMoment{}));
  if (!queued) co_return fail(kRecorderNotRunning);
  co_return std::string("null");
}

asio::awaitable<Answer> record_now(const RecordingCommandParts& parts) {
  bool in_front = false;
  if (parts.main_window_in_front) in_front = co_await parts.main_window_in_front();
  if (!in_front) co_return fail(kRecordOnlyFromOwnWindow);
  const Status status = co_await request_start(parts.commands, std::nullopt);
  const RecorderPhase phase = parts.status.get().phase;
  if (status && (phase == RecorderPhase::Starting || phase == RecorderPhase::Recording)) {
    co_return json_string("recording");
  }
  if (parts.open_panel) parts.open_panel();
  co_return json_string("panel");
}

void add_recording_commands(CommandBodies& bodies, RecordingCommandParts parts) {
  CommandSender& commands = parts.commands;
  bodies.add(async_command("start_recording"), [&commands](CommandArgs args) {
    return start_recording(commands, args.optional_text("title"));
  });
  bodies.add(async_command("stop_recording"),
             [&commands](CommandArgs) { return stop_recording(commands); });
  bodies.add(async_command("set_paused"),
             [&commands](CommandArgs args) { return set_paused(commands, args.flag("paused")); });
  bodies.add(async_command("set_muted"),
             [&commands](CommandArgs args) { return set_muted(commands, args.flag("muted")); });
  bodies.add(async_command("capture_screen"),
             [&commands](CommandArgs) { return capture_screen(commands); });
  bodies.add(async_command("end_notetaker"), [&commands](CommandArgs args) {
    return end_notetaker(commands, args.text("session"));
  });
  auto shared = std::make_shared<const RecordingCommandParts>(std::move(parts));
  bodies.add(async_command("record_now"), [shared](CommandArgs) { return record_now(*shared); });
}

}  // namespace tessavon::shell
