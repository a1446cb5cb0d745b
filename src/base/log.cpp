#include "base/log.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tessavon::log {
namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%e%z %l %n: %v";

// Whether `message` reaches the sinks unchanged.
bool plain(std::string_view message) {
  if (message.size() > kMessageBytes) return false;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(message[i + 1]) <= 0x9f) {
      return false;  // a C1 control in UTF-8
    }
  }
  return true;
}

// Every logger's lines pass through here on their way to the sinks.
class EscapingSink final : public spdlog::sinks::dist_sink_mt {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (plain(payload)) {
      spdlog::sinks::dist_sink_mt::sink_it_(msg);
      return;
    }
    const std::string escaped = loggable(payload);
    spdlog::details::log_msg copy(msg);
    copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    spdlog::sinks::dist_sink_mt::sink_it_(copy);
  }
};

struct Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<EscapingSink> sinks = [] {
    auto dist = std::make_shared<EscapingSink>();
    dist->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    dist->set_pattern(kPattern);
    return dist;
  }();
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every static that logs at exit
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view module) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  if (auto it = r.loggers.find(module); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(
      std::string("tessavon_desktop_lib::").append(module), r.sinks);
  logger->set_level(spdlog::level::info);
  // A warning may be the last line before an abrupt end.
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(module), logger);
  return logger;
}

void add_sink(spdlog::sink_ptr sink) {
  sink->set_pattern(kPattern);
  registry().sinks->add_sink(std::move(sink));
}

void remove_sink(const spdlog::sink_ptr& sink) {
  registry().sinks->remove_sink(sink);
}

std::string loggable(std::string_view message) {
  std::string out;
  const std::size_t kept = std::min(message.size(), kMessageBytes);
  out.reserve(kept + 64);
  std::size_t i = 0;
  for (; i < kept; ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < message.size() &&
               static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(message[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(message[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (i < message.size()) {
    // Cut on a character's first byte, never inside one.
    while (i > 0 && (static_cast<unsigned char>(message[i]) & 0xc0) == 0x80) {
      --i;
      out.pop_back();
    }
    out += fmt::format(" [{} more bytes left out]", message.size() - i);
  }
  return out;
}

}  // namespace tessavon::log
