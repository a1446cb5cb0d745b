#pragma once
// The command handler of the web pages: the one table of the 43 commands
// (name, synchronous or asynchronous, argument schema), the bodies registered
// against its rows, the reading of the arguments, and `run_page_command`,
// which answers every call it takes exactly once. The permission check has
// run before a call gets here.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/web_view.hpp"

namespace tessavon {

namespace shell {

namespace asio = boost::asio;

// A body's answer: JSON text on success, else the user sentence.
using Answer = Result<std::string>;

enum class CommandKind { Sync, Async };

enum class ArgKind {
  Bool,           // true or false, required
  Text,           // a string, required
  OptionalText,   // a string; missing or null is none
  Object,         // an object, required
  Array,          // an array, required
  Number,         // a JSON number, required
  OptionalIndex,  // a whole number 0 or more, or null / missing for none
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// The arguments of one call, read and checked against the command's schema.
class CommandArgs {
 public:
  explicit CommandArgs(nlohmann::json object) : object_(std::move(object)) {}
  bool flag(std::string_view key) const;
  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<std::uint64_t> optional_index(std::string_view key) const;
  double number(std::string_view key) const;
  const nlohmann::json& value(std::string_view key) const;

 private:
  nlohmann::json object_;
};

using SyncBody = std::function<Answer(const CommandArgs&)>;
using AsyncBody = std::function<asio::awaitable<Answer>(CommandArgs)>;

struct CommandRow {
  std::string_view name;
  CommandKind kind;
  std::span<const ArgSpec> args;
};

// ---- the schema ------------------------------------------------------------------

// The argument schemas the rows share.
namespace table_args {
using K = ArgKind;
inline constexpr CommandKind Sync = CommandKind::Sync;
inline constexpr CommandKind Async = CommandKind::Async;

inline constexpr ArgSpec kSettings[] = {{"settings", K::Object}};
inline constexpr ArgSpec kToken[] = {{"token", K::OptionalText}};
inline constexpr ArgSpec kTitle[] = {{"title", K::OptionalText}};
inline constexpr ArgSpec kPaused[] = {{"paused", K::Bool}};
inline constexpr ArgSpec kMuted[] = {{"muted", K::Bool}};
inline constexpr ArgSpec kSession[] = {{"session", K::Text}};
inline constexpr ArgSpec kPath[] = {{"path", K::OptionalText}};
inline constexpr ArgSpec kOpen[] = {{"open", K::Bool}};
inline constexpr ArgSpec kByHand[] = {{"byHand", K::Bool}};
inline constexpr ArgSpec kStanding[] = {{"standing", K::Bool}};
inline constexpr ArgSpec kDark[] = {{"dark", K::Bool}};
inline constexpr ArgSpec kExpand[] = {{"expanded", K::Bool}, {"left", K::Bool}};
inline constexpr ArgSpec kCaptureSave[] = {
    {"sel", K::Object}, {"note", K::OptionalText}, {"mark", K::OptionalText}};
inline constexpr ArgSpec kRows[] = {{"rows", K::Array}};
inline constexpr ArgSpec kWhich[] = {{"which", K::OptionalIndex}};
inline constexpr ArgSpec kHeight[] = {{"height", K::Number}};

}  // namespace table_args

// The 43 rows, in the table's order.
inline constexpr std::array<CommandRow, 43> kTable = {{
    {"get_state", table_args::Sync, {}},
    {"get_settings", table_args::Sync, {}},
    {"set_settings", table_args::Async, table_args::kSettings},
    {"desktop_info", table_args::Sync, {}},
    {"get_transcript", table_args::Sync, {}},
    {"list_microphones", table_args::Async, {}},
    {"probe_calls", table_args::Async, {}},
    {"open_log_folder", table_args::Sync, {}},
    {"get_auth_token", table_args::Sync, {}},
    {"set_auth_token", table_args::Async, table_args::kToken},
    {"sign_out", table_args::Async, {}},
    {"start_recording", table_args::Async, table_args::kTitle},
    {"stop_recording", table_args::Async, {}},
    {"record_now", table_args::Async, {}},
    {"set_paused", table_args::Async, table_args::kPaused},
    {"set_muted", table_args::Async, table_args::kMuted},
    {"capture_screen", table_args::Async, {}},
    {"end_notetaker", table_args::Async, table_args::kSession},
    {"open_portal", table_args::Async, table_args::kPath},
    {"open_recorder", table_args::Async, {}},
    {"set_panel", table_args::Async, table_args::kOpen},
    {"portal_ready", table_args::Sync, {}},
    {"retry_portal", table_args::Sync, table_args::kByHand},
    {"companion_bar", table_args::Sync, table_args::kStanding},
    {"set_theme", table_args::Sync, table_args::kDark},
    {"get_theme", table_args::Sync, {}},
    {"bar_expand", table_args::Sync, table_args::kExpand},
    {"bar_done", table_args::Sync, {}},
    {"bar_dismiss", table_args::Sync, {}},
    {"bar_seal", table_args::Async, {}},
    {"open_coach", table_args::Async, {}},
    {"capture_get", table_args::Async, {}},
    {"capture_save", table_args::Async, table_args::kCaptureSave},
    {"capture_close", table_args::Async, {}},
    {"resume_get", table_args::Async, {}},
    {"resume_bring_back", table_args::Async, table_args::kRows},
    {"resume_open", table_args::Async, table_args::kWhich},
    {"resume_close", table_args::Async, {}},
    {"resume_fit", table_args::Async, table_args::kHeight},
    {"download_update", table_args::Async, {}},
    {"install_update", table_args::Async, {}},
    {"open_update", table_args::Sync, {}},
    {"update_now", table_args::Async, {}},
}};

// The table's row of a command, named where its body is registered:
// `sync_command("get_state")`. A name that is not a row of that kind does not
// compile.
struct SyncCommand {
  std::size_t row;
};
struct AsyncCommand {
  std::size_t row;
};

consteval std::size_t row_of(std::string_view name, CommandKind kind) {
  for (std::size_t row = 0; row < kTable.size(); ++row) {
    if (kTable[row].name == name && kTable[row].kind == kind) return row;
  }
  throw "no command of this name and kind in the table";
}
consteval SyncCommand sync_command(std::string_view name) {
  return {row_of(name, CommandKind::Sync)};
}
consteval AsyncCommand async_command(std::string_view name) {
  return {row_of(name, CommandKind::Async)};
}

// The 43 rows, in the table's order.
std::span<const CommandRow> command_table();
const CommandRow* find_command(std::string_view name);

// ---- the bodies --------------------------------------------------------------------

// The body of each row, registered by subject (the `add_*_commands` of this
// folder); a row without one answers that it is not available yet.
class CommandBodies {
 public:
  CommandBodies() = default;
  // Asynchronous bodies run on `executor`.
  explicit CommandBodies(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void add(SyncCommand command, SyncBody body) { sync_[command.row] = std::move(body); }
  void add(AsyncCommand command, AsyncBody body) { async_[command.row] = std::move(body); }

  // Whether the row at `row` has a body.
  bool has(std::size_t row) const {
    return row < kTable.size() && (sync_[row] != nullptr || async_[row] != nullptr);
  }
  const SyncBody& sync(std::size_t row) const { return sync_[row]; }
  const AsyncBody& async(std::size_t row) const { return async_[row]; }
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  asio::any_io_executor executor_;
  std::array<SyncBody, kTable.size()> sync_;
  std::array<AsyncBody, kTable.size()> async_;
};

// Reads `args` (an object, or anything else for none) against `row`; the
// error names the command and the key.
Result<CommandArgs> read_arguments(const CommandRow& row, const nlohmann::json& args);

// `text` as a JSON string (invalid UTF-8 replaced): how a sentence travels.
std::string json_string(std::string_view text);

// The refusals of the shell itself.
std::string unknown_command_sentence(std::string_view name);
std::string refused_command_sentence(std::string_view name);
inline constexpr const char* kNotStartedSentence =
    "Tessavon is still starting; try again in a moment.";
inline constexpr const char* kNotAvailableSentence = "This is not available yet in Tessavon.";

// Runs the command of `row` (a row of the table) with `args_json`: `reply` is
// answered exactly once, now for a synchronous command, from a task for an
// asynchronous one.
void run_page_command(const CommandBodies& bodies, const CommandRow& row,
                      const std::string& args_json, std::shared_ptr<platform::PageReply> reply);

// `dispatch_page_command`: false for a name not in the table (nothing runs,
// `reply` is untouched); else the command runs as above.
bool dispatch_page_command(const CommandBodies& bodies, const std::string& name,
                           const std::string& args_json,
                           std::shared_ptr<platform::PageReply> reply);

}  // namespace shell
}  // namespace tessavon
