#include "base/log.hpp"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tessavon::log {
namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    dist->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %l %n: %v");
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
  r.loggers.emplace(std::string(module), logger);
  return logger;
}

void add_sink(spdlog::sink_ptr sink) {
  sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %l %n: %v");
  registry().sinks->add_sink(std::move(sink));
}

void remove_sink(const spdlog::sink_ptr& sink) {
  registry().sinks->remove_sink(sink);
}

}  // namespace tessavon::log
