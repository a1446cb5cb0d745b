#pragma once
// The command handler of the web pages: the one table of the 43 commands
// (name, synchronous or asynchronous, argument schema, body), the reading of
// the arguments, and `dispatch_page_command`, which answers every call it
// takes exactly once. The permission check has run before a call gets here.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "platform/web_view.hpp"
#include "service/live.hpp"

namespace tessavon {

struct AppShared;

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

// What the bodies reach. The bodies of later parts join through `sync` and
// `async` by command name; a command without one answers that it is not
// available yet.
struct CommandContext {
  AppShared* shared = nullptr;     // none: every body that needs it is refused
  asio::any_io_executor executor;  // where asynchronous bodies run
  // The live transcript the pages are shown; none: an empty transcript.
  Guarded<LiveTranscript>* transcript = nullptr;
  std::function<Result<std::filesystem::path>()> log_folder;
  std::function<Status(const std::filesystem::path&)> open_folder;
  std::map<std::string, SyncBody, std::less<>> sync;
  std::map<std::string, AsyncBody, std::less<>> async;
};

struct CommandRow {
  std::string_view name;
  CommandKind kind;
  std::span<const ArgSpec> args;
};

// The 43 rows, in the table's order.
std::span<const CommandRow> command_table();
const CommandRow* find_command(std::string_view name);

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

// `dispatch_page_command`: false for a name not in the table (nothing runs,
// `reply` is untouched); else true, and `reply` is answered exactly once,
// now for a synchronous command, from a task for an asynchronous one.
bool dispatch_page_command(CommandContext& context, const std::string& name,
                           const std::string& args_json,
                           std::shared_ptr<platform::PageReply> reply);

}  // namespace shell
}  // namespace tessavon
