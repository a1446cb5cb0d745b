#include "shell/commands/command_table.hpp"

#include <array>
#include <cmath>

#include <boost/asio/co_spawn.hpp>

#include "base/log.hpp"
#include "base/strict_json.hpp"

namespace tessavon::shell {
namespace {

auto command_table_logger() {
  static auto log = log::get("shell");
  return log;
}

using K = ArgKind;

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

asio::awaitable<void> run_async(const CommandRow* row, AsyncBody body, nlohmann::json args,
                                std::shared_ptr<platform::PageReply> reply) {
  try {
    auto read = read_arguments(*row, args);
    if (!read) {
      reply->reject(json_string(read.error()));
      co_return;
    }
    Answer result = not_available(read.value());
    if (body) result = co_await body(std::move(read.value()));
    answer(*reply, result);
  } catch (const std::exception& e) {
    command_table_logger()->error("the command {} failed: {}", row->name, e.what());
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

void run_page_command(const CommandBodies& bodies, const CommandRow& row,
                      const std::string& args_json, std::shared_ptr<platform::PageReply> reply) {
  const auto index = static_cast<std::size_t>(&row - kTable.data());
  auto args = nlohmann::json::parse(args_json, nullptr, false);
  if (args.is_discarded()) args = nlohmann::json();
  // A key given twice would leave one of its values unread: refused before
  // any body runs.
  if (!args.is_null() && !parse_strict(args_json)) {
    reply->reject(json_string("The call to " + std::string(row.name) + " gives a key twice."));
    return;
  }
  if (row.kind == CommandKind::Sync) {
    auto read = read_arguments(row, args);
    if (!read) {
      reply->reject(json_string(read.error()));
      return;
    }
    const SyncBody& body = bodies.sync(index);
    try {
      answer(*reply, body ? body(read.value()) : not_available(read.value()));
    } catch (const std::exception& e) {
      command_table_logger()->error("the command {} failed: {}", row.name, e.what());
      reply->reject(json_string("Tessavon could not finish this."));
    }
    return;
  }
  asio::co_spawn(bodies.executor(),
                 run_async(&row, bodies.async(index), std::move(args), std::move(reply)),
                 [](std::exception_ptr) {});
}

bool dispatch_page_command(const CommandBodies& bodies, const std::string& name,
                           const std::string& args_json,
                           std::shared_ptr<platform::PageReply> reply) {
  const CommandRow* row = find_command(name);
  if (row == nullptr) return false;
  run_page_command(bodies, *row, args_json, std::move(reply));
  return true;
}

}  // namespace tessavon::shell
