#include "shell/commands/command_table.hpp"

#include <array>
#include <cmath>

#include <boost/asio/co_spawn.hpp>

#include "base/log.hpp"
#include "shell/commands/inline_bodies.hpp"

namespace tessavon::shell {
namespace {

auto logger() {
  static auto log = log::get("shell");
  return log;
}

using K = ArgKind;
constexpr CommandKind Sync = CommandKind::Sync;
constexpr CommandKind Async = CommandKind::Async;

constexpr ArgSpec kSettings[] = {{"settings", K::Object}};
constexpr ArgSpec kToken[] = {{"token", K::OptionalText}};
constexpr ArgSpec kTitle[] = {{"title", K::OptionalText}};
constexpr ArgSpec kPaused[] = {{"paused", K::Bool}};
constexpr ArgSpec kMuted[] = {{"muted", K::Bool}};
constexpr ArgSpec kSession[] = {{"session", K::Text}};
constexpr ArgSpec kPath[] = {{"path", K::OptionalText}};
constexpr ArgSpec kOpen[] = {{"open", K::Bool}};
constexpr ArgSpec kByHand[] = {{"byHand", K::Bool}};
constexpr ArgSpec kStanding[] = {{"standing", K::Bool}};
constexpr ArgSpec kDark[] = {{"dark", K::Bool}};
constexpr ArgSpec kExpand[] = {{"expanded", K::Bool}, {"left", K::Bool}};
constexpr ArgSpec kCaptureSave[] = {
    {"sel", K::Object}, {"note", K::OptionalText}, {"mark", K::OptionalText}};
constexpr ArgSpec kRows[] = {{"rows", K::Array}};
constexpr ArgSpec kWhich[] = {{"which", K::OptionalIndex}};
constexpr ArgSpec kHeight[] = {{"height", K::Number}};

constexpr std::array<CommandRow, 43> kTable = {{
    {"get_state", Sync, {}},
    {"get_settings", Sync, {}},
    {"set_settings", Async, kSettings},
    {"desktop_info", Sync, {}},
    {"get_transcript", Sync, {}},
    {"list_microphones", Async, {}},
    {"probe_calls", Async, {}},
    {"open_log_folder", Sync, {}},
    {"get_auth_token", Sync, {}},
    {"set_auth_token", Async, kToken},
    {"sign_out", Async, {}},
    {"start_recording", Async, kTitle},
    {"stop_recording", Async, {}},
    {"record_now", Async, {}},
    {"set_paused", Async, kPaused},
    {"set_muted", Async, kMuted},
    {"capture_screen", Async, {}},
    {"end_notetaker", Async, kSession},
    {"open_portal", Async, kPath},
    {"open_recorder", Async, {}},
    {"set_panel", Async, kOpen},
    {"portal_ready", Sync, {}},
    {"retry_portal", Sync, kByHand},
    {"companion_bar", Sync, kStanding},
    {"set_theme", Sync, kDark},
    {"get_theme", Sync, {}},
    {"bar_expand", Sync, kExpand},
    {"bar_done", Sync, {}},
    {"bar_dismiss", Sync, {}},
    {"bar_seal", Async, {}},
    {"open_coach", Async, {}},
    {"capture_get", Async, {}},
    {"capture_save", Async, kCaptureSave},
    {"capture_close", Async, {}},
    {"resume_get", Async, {}},
    {"resume_bring_back", Async, kRows},
    {"resume_open", Async, kWhich},
    {"resume_close", Async, {}},
    {"resume_fit", Async, kHeight},
    {"download_update", Async, {}},
    {"install_update", Async, {}},
    {"open_update", Sync, {}},
    {"update_now", Async, {}},
}};

// A command name as a sentence may show it: at most 64 bytes.
std::string shown_name(std::string_view name) {
  return std::string(name.substr(0, 64));
}

const char* kind_words(ArgKind kind) {
  switch (kind) {
    case K::Bool:
      return "true or false";
    case K::Text:
      return "a text";
    case K::OptionalText:
      return "a text or null";
    case K::Object:
      return "an object";
    case K::Array:
      return "a list";
    case K::Number:
      return "a number";
    case K::OptionalIndex:
      return "a whole number or null";
  }
  return "a value";
}

bool kind_matches(ArgKind kind, const nlohmann::json* value) {
  const bool absent = value == nullptr || value->is_null();
  switch (kind) {
    case K::Bool:
      return value != nullptr && value->is_boolean();
    case K::Text:
      return value != nullptr && value->is_string();
    case K::OptionalText:
      return absent || value->is_string();
    case K::Object:
      return value != nullptr && value->is_object();
    case K::Array:
      return value != nullptr && value->is_array();
    case K::Number:
      return value != nullptr && value->is_number() && std::isfinite(value->get<double>());
    case K::OptionalIndex:
      return absent || value->is_number_unsigned() ||
             (value->is_number_integer() && value->get<std::int64_t>() >= 0);
  }
  return false;
}

void answer(platform::PageReply& reply, const Answer& result) {
  if (result) {
    reply.resolve(result.value());
  } else {
    reply.reject(json_string(result.error()));
  }
}

Answer not_available(const CommandArgs&) {
  return fail(kNotAvailableSentence);
}

SyncBody sync_body(CommandContext& context, std::string_view name) {
  auto inline_body = [&context](Answer (*fn)(const CommandContext&)) -> SyncBody {
    return [&context, fn](const CommandArgs&) { return fn(context); };
  };
  if (name == "get_state") return inline_body(&get_state);
  if (name == "get_settings") return inline_body(&get_settings);
  if (name == "desktop_info") return inline_body(&desktop_info);
  if (name == "get_auth_token") return inline_body(&get_auth_token);
  if (name == "get_transcript") return inline_body(&get_transcript);
  if (name == "open_log_folder") return inline_body(&open_log_folder);
  if (auto found = context.sync.find(name); found != context.sync.end() && found->second) {
    return found->second;
  }
  return &not_available;
}

AsyncBody async_body(CommandContext& context, std::string_view name) {
  if (auto found = context.async.find(name); found != context.async.end() && found->second) {
    return found->second;
  }
  return [](CommandArgs args) -> asio::awaitable<Answer> { co_return not_available(args); };
}

asio::awaitable<void> run_async(const CommandRow* row, AsyncBody body, nlohmann::json args,
                                std::shared_ptr<platform::PageReply> reply) {
  try {
    auto read = read_arguments(*row, args);
    if (!read) {
      reply->reject(json_string(read.error()));
      co_return;
    }
    Answer result = co_await body(std::move(read.value()));
    answer(*reply, result);
  } catch (const std::exception& e) {
    logger()->error("the command {} failed: {}", row->name, e.what());
    reply->reject(json_string("Tessavon could not finish this."));
  }
}

}  // namespace

bool CommandArgs::flag(std::string_view key) const {
  return value(key).get<bool>();
}
std::string CommandArgs::text(std::string_view key) const {
  return value(key).get<std::string>();
}
std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
  const auto& v = value(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}
std::optional<std::uint64_t> CommandArgs::optional_index(std::string_view key) const {
  const auto& v = value(key);
  if (!v.is_number()) return std::nullopt;
  return v.get<std::uint64_t>();
}
double CommandArgs::number(std::string_view key) const {
  return value(key).get<double>();
}
const nlohmann::json& CommandArgs::value(std::string_view key) const {
  static const nlohmann::json none;
  if (!object_.is_object()) return none;
  auto found = object_.find(std::string(key));
  return found == object_.end() ? none : *found;
}

std::span<const CommandRow> command_table() {
  return kTable;
}

const CommandRow* find_command(std::string_view name) {
  // Every name is 8 to 17 bytes long; anything else is declined unread.
  if (name.size() < 8 || name.size() > 17) return nullptr;
  for (const auto& row : kTable) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

Result<CommandArgs> read_arguments(const CommandRow& row, const nlohmann::json& args) {
  for (const auto& spec : row.args) {
    const nlohmann::json* value = nullptr;
    if (args.is_object()) {
      auto found = args.find(std::string(spec.key));
      if (found != args.end()) value = &*found;
    }
    if (!kind_matches(spec.kind, value)) {
      return fail("The call to " + std::string(row.name) + " needs " + std::string(spec.key) +
                  " as " + kind_words(spec.kind) + ".");
    }
  }
  return CommandArgs(args.is_object() ? args : nlohmann::json::object());
}

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string unknown_command_sentence(std::string_view name) {
  return "Tessavon has no command called " + shown_name(name) + ".";
}

std::string refused_command_sentence(std::string_view name) {
  return "This page may not use the command " + shown_name(name) + ".";
}

bool dispatch_page_command(CommandContext& context, const std::string& name,
                           const std::string& args_json,
                           std::shared_ptr<platform::PageReply> reply) {
  const CommandRow* row = find_command(name);
  if (row == nullptr) return false;
  auto args = nlohmann::json::parse(args_json, nullptr, false);
  if (args.is_discarded()) args = nlohmann::json();
  if (row->kind == CommandKind::Sync) {
    auto read = read_arguments(*row, args);
    if (!read) {
      reply->reject(json_string(read.error()));
      return true;
    }
    try {
      answer(*reply, sync_body(context, row->name)(read.value()));
    } catch (const std::exception& e) {
      logger()->error("the command {} failed: {}", row->name, e.what());
      reply->reject(json_string("Tessavon could not finish this."));
    }
    return true;
  }
  asio::co_spawn(context.executor,
                 run_async(row, async_body(context, row->name), std::move(args), std::move(reply)),
                 [](std::exception_ptr) {});
  return true;
}

}  // namespace tessavon::shell
