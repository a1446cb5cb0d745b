#include "shell/commands/update_commands.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "state/app_state.hpp"

namespace tessavon::shell {
namespace {

std::shared_ptr<spdlog::logger> update_commands_logger() {
  return log::get("update");
}

const char* const kNoUpdate = "No new version is known.";

}  // namespace

asio::awaitable<Answer> update_now(StatusBlock& status, const UpdateCommandParts& parts) {
  const std::int64_t pressed = parts.clock->wall_ms();
  status.change([pressed](RecorderSnapshot& b) { b.update_pressed = pressed; });
  if (parts.open_panel) parts.open_panel();
  const bool known = status.change([](const RecorderSnapshot& b) { return b.update.has_value(); });
  std::optional<Latest> offer;
  if (!known) {
    if (parts.last_check != nullptr) note_update_check_time(*parts.last_check, parts.clock->mono());
    if (parts.check) offer = co_await parts.check();
    if (!offer) {
      update_commands_logger()->info("Update now on the website: no newer version was found");
    } else {
      update_commands_logger()->info(
          "Tessavon {} is available (looked for at Update now on the website)", offer->version);
    }
  }
  if (parts.commands == nullptr) co_return fail(kRecorderNotRunning);
  Result<std::string> word = co_await request_update_now(*parts.commands, std::move(offer));
  if (!word) co_return word;
  co_return nlohmann::json(*word).dump();
}

Answer open_update(StatusBlock& status, Updater& updater) {
  const auto url = status.change([](const RecorderSnapshot& b) {
    return b.update ? std::optional<std::string>(b.update->url) : std::nullopt;
  });
  if (!url) return fail(kNoUpdate);
  Status opened = updater.open_download_page(*url);
  if (!opened) return Error{opened.error()};
  return std::string("null");
}

void add_update_commands(CommandBodies& bodies, StatusBlock& status, UpdateCommandParts parts) {
  Updater* updater = parts.updater;
  CommandSender* commands = parts.commands;
  bodies.add(async_command("download_update"), [updater](CommandArgs) -> asio::awaitable<Answer> {
    updater->download_pressed();
    co_return std::string("null");
  });
  bodies.add(async_command("install_update"), [commands](CommandArgs) -> asio::awaitable<Answer> {
    if (commands == nullptr) co_return fail(kRecorderNotRunning);
    Status installed = co_await send_and_wait(*commands, [](StatusReply reply) {
      return RecorderCommand(RecorderCommand::InstallUpdate{std::move(reply)});
    });
    if (!installed) co_return Error{installed.error()};
    co_return std::string("null");
  });
  bodies.add(sync_command("open_update"),
             [&status, updater](const CommandArgs&) { return open_update(status, *updater); });
  bodies.add(async_command("update_now"),
             [&status, shared = std::make_shared<UpdateCommandParts>(std::move(parts))](CommandArgs)
                 -> asio::awaitable<Answer> { co_return co_await update_now(status, *shared); });
}

}  // namespace tessavon::shell
