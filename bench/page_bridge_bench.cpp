// The page bridge's round trip in real WebKitGTK: a page invokes a command,
// the program checks and answers it, the page's promise settles and the page
// sends the next call. The page's own clock is coarsened to 1 ms, so the
// time is taken where each call arrives in the program: the time between
// two arrivals of 1,000 back-to-back calls is one round trip. A synchronous
// command (desktop_info) and an asynchronous one (stop_recording, answered
// by a body on the run time), as p50, p99 and the mean in microseconds.
// Run inside scripts/with-desktop.

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "context/app_context.hpp"
#include "page_support.hpp"
#include "shell/commands/recorder_commands.hpp"
#include "shell/page_shell.hpp"
#include "standin/standin.hpp"
#include "state/app_state.hpp"

namespace {

using namespace tessavon;

using tessavon::bench::js;
using tessavon::bench::spin_until;

struct Bench {
  standin::Server site;
  Runtime runtime;
  std::filesystem::path dir;
  std::shared_ptr<AppState> shared;
  std::optional<context::AppContext> app;
  shell::CommandBodies commands;
  std::unique_ptr<shell::PageShell> pages;
  platform::WebView* portal = nullptr;
  std::vector<std::chrono::steady_clock::time_point> arrivals;  // main thread

  Bench() {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    gtk_init_check(nullptr, nullptr);
    char folder[] = "/tmp/tessavon-bench-XXXXXX";
    dir = mkdtemp(folder);
    shared = AppState::load(dir, dir / "models", runtime.executor());
    app.emplace(std::move(context::build_app_context(site.origin()).value()));
    commands = shell::CommandBodies(runtime.executor());
    shell::add_recorder_commands(commands, shared->status, nullptr);
    commands.add(shell::async_command("stop_recording"),
                 [](shell::CommandArgs) -> asio::awaitable<shell::Answer> {
                   co_return std::string("null");
                 });
    pages = std::make_unique<shell::PageShell>(platform::page_host(), *app, commands);
    platform::PageHostConfig config;
    config.scheme = std::string(context::kPagesScheme);
    config.serve = [this](const std::string& path) { return pages->serve(path); };
    config.on_call = [this](platform::PageCall call, std::shared_ptr<platform::PageReply> reply) {
      arrivals.push_back(std::chrono::steady_clock::now());
      pages->on_call(std::move(call), std::move(reply));
    };
    platform::page_host().configure(std::move(config));
    site.always("GET", "/", {200, {{"Content-Type", "text/html"}}, "<p>portal</p>"});
    auto& host = platform::page_host();
    host.open_window({"main", "Tessavon", 800, 600, false});
    portal = host.add_view("main", "portal", platform::ViewKind::remote);
    const std::string url = site.origin() + "/";
    bool loaded = false;
    portal->on_load_finished([&](const std::string& now) { loaded = loaded || now == url; });
    portal->navigate(url);
    spin_until([&] { return loaded; });
    portal->on_load_finished({});
  }
  ~Bench() { std::filesystem::remove_all(dir); }
};

Bench& bench() {
  static Bench* b = new Bench();
  return *b;
}

void round_trips(benchmark::State& state, const char* command) {
  auto& b = bench();
  const std::string body = std::string(
                               "for (let i = 0; i < 1001; i++) await "
                               "__TESSAVON_BRIDGE__.invoke(\"") +
                           command + "\"); return true;";
  std::vector<double> all;
  double total_us = 0;
  for (auto _ : state) {
    b.arrivals.clear();
    if (js(b.portal, body) != "true" || b.arrivals.size() < 2) break;
    for (std::size_t i = 1; i < b.arrivals.size(); ++i) {
      all.push_back(
          std::chrono::duration<double, std::micro>(b.arrivals[i] - b.arrivals[i - 1]).count());
    }
    total_us +=
        std::chrono::duration<double, std::micro>(b.arrivals.back() - b.arrivals.front()).count();
  }
  if (all.empty()) {
    state.SkipWithError("no round trip completed");
    return;
  }
  std::sort(all.begin(), all.end());
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[all.size() * 99 / 100];
  state.counters["mean_us"] = total_us / static_cast<double>(all.size());
  state.counters["calls"] = static_cast<double>(all.size());
}

void BM_PageBridgeSync(benchmark::State& state) {
  round_trips(state, "desktop_info");
}
void BM_PageBridgeAsync(benchmark::State& state) {
  round_trips(state, "stop_recording");
}
BENCHMARK(BM_PageBridgeSync)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageBridgeAsync)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
