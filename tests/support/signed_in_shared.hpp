#pragma once
// The shared state of a signed-in user for tests of the recorder's parts:
// kept in a test's folder, its commands taken by the test's own inbox.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "recorder_api/commands.hpp"
#include "state/app_state.hpp"
#include "state/local_state.hpp"
#include "state/settings.hpp"

namespace tessavon::testing {

inline std::shared_ptr<AppState> signed_in_shared(const std::filesystem::path& folder,
                                                  boost::asio::any_io_executor executor,
                                                  Settings settings,
                                                  std::optional<CommandReceiver>& inbox,
                                                  const std::string& token = "token-1") {
  auto shared = std::make_shared<AppState>(folder, folder / "models", executor, std::move(settings),
                                           LocalState{}, std::nullopt);
  shared->token.set_token(token);
  auto [sender, receiver] = make_command_channel(executor);
  shared->commands = std::move(sender);
  inbox.emplace(std::move(receiver));
  return shared;
}

}  // namespace tessavon::testing
