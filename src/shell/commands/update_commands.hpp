#pragma once
// The update offer's commands: the offer script's Download (`download_update`),
// Restart and update (`install_update`) and download page (`open_update`),
// and the website's Update now (`update_now`).

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "recorder_api/commands.hpp"
#include "recorder_api/snapshot.hpp"
#include "recorder_api/updater.hpp"
#include "shell/commands/command_table.hpp"

namespace tessavon::shell {

// What the update commands reach; each outlives the bodies.
struct UpdateCommandParts {
  Updater* updater = &no_updater();
  // The recorder's sender; none: the recorder is not running.
  CommandSender* commands = nullptr;
  // The moment of the latest update check, noted before each check.
  Guarded<std::optional<std::chrono::steady_clock::time_point>>* last_check = nullptr;
  // Reads the maker's manifest: a newer version's offer, or none.
  std::function<asio::awaitable<std::optional<Latest>>()> check;
  // Opens the recorder panel, where the offer and its progress show.
  std::function<void()> open_panel;
  const Clock* clock = &real_clock();
};

// `update_now`: notes the press, opens the panel, reads the manifest when no
// update is known yet and asks the recorder; the answer is its word as a
// JSON string.
asio::awaitable<Answer> update_now(StatusBlock& status, const UpdateCommandParts& parts);

// `open_update`: the known update's page in the browser.
Answer open_update(StatusBlock& status, Updater& updater);

// Registers the four bodies; `status` outlives `bodies`.
void add_update_commands(CommandBodies& bodies, StatusBlock& status, UpdateCommandParts parts);

}  // namespace tessavon::shell
