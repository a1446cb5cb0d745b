// The page bridge's round trip in real WebKitGTK, beside the bare echo: a
// page invokes a command, the program checks and answers it, the page's
// promise settles and the page sends the next call. The reference is the
// least WebKitGTK does for the same: a web view of its own context showing
// the same page, with a script-message handler with reply in the page's own
// world that answers each message at once with its own text.
//
// The page's own clock is coarsened to 1 ms, so the time is taken where
// each call arrives in the process: the time between two arrivals of 1,000
// back-to-back calls is one round trip. Each benchmark runs three rounds of
// every side, in an order that turns each round (each side first once), so
// that a change of the machine's load lands on all of them; it gives p50,
// p99 and the mean in microseconds of each side (the medians of the rounds'
// figures), the ratio of the p50s and the load average. A synchronous
// command (desktop_info) and an asynchronous one (stop_recording, answered
// by a body on the run time, so its trip also holds the hop there and
// back). Run inside scripts/with-desktop.
//
// A third side tells WebKit's share from the program's: the same bare echo
// behind the bridge's own two halves (the page's script and the isolated
// world's, which hold the handler away from the page and pass each call and
// answer through DOM events), answering each call at once in the isolated
// world. Its p50 beside the bare echo's is what the two worlds cost in
// WebKit; the program's beside it is what the program adds.

#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "context/app_context.hpp"
#include "page_support.hpp"
#include "platform/linux/page_host_native.hpp"
#include "process_tree.hpp"
#include "shell/commands/recorder_commands.hpp"
#include "shell/page_shell.hpp"
#include "standin/standin.hpp"
#include "state/app_state.hpp"

namespace {

using namespace tessavon;

using tessavon::bench::js;
using tessavon::bench::spin_until;
using tessavon::bench::tree_cpu_ns;

using Clock = std::chrono::steady_clock;

// The figures of one run of back-to-back calls, in microseconds: the
// round trip's, and the processor time of this process and the processes
// it started (the web and network processes) per call.
struct Trips {
  double p50 = 0;
  double p99 = 0;
  double mean = 0;
  double cpu = 0;
};

// The gaps between successive arrivals; none when fewer than two came.
std::optional<Trips> trips_of(const std::vector<Clock::time_point>& arrivals, double cpu_ns) {
  if (arrivals.size() < 2) return std::nullopt;
  std::vector<double> gaps;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    gaps.push_back(
        std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
  }
  std::sort(gaps.begin(), gaps.end());
  Trips out;
  out.p50 = gaps[gaps.size() / 2];
  out.p99 = gaps[gaps.size() * 99 / 100];
  out.mean = std::chrono::duration<double, std::micro>(arrivals.back() - arrivals.front()).count() /
             static_cast<double>(gaps.size());
  out.cpu = cpu_ns / 1000 / static_cast<double>(gaps.size());
  return out;
}

constexpr int kCalls = 1001;

// The bare echo: WebKitGTK alone, in the same process and main loop; with
// `relay`, behind the bridge's two halves, its handler in their isolated
// world answering as the program answers a command whose value is null.
struct BareEcho {
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* manager = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  std::vector<Clock::time_point> arrivals;  // main thread
  bool relay = false;

  BareEcho(const std::string& url, bool through_bridge) : relay(through_bridge) {
    context = webkit_web_context_new_ephemeral();
    manager = webkit_user_content_manager_new();
    const platform::BridgeScripts bridge = platform::bridge_scripts("0123456789abcdef");
    const std::string handler = relay ? bridge.handler : "echo";
    webkit_user_content_manager_register_script_message_handler_with_reply(
        manager, handler.c_str(), relay ? bridge.world_name.c_str() : nullptr);
    g_signal_connect(manager, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                       auto* self = static_cast<BareEcho*>(data);
                       self->arrivals.push_back(Clock::now());
                       if (!self->relay) {
                         webkit_script_message_reply_return_value(reply, value);
                         return TRUE;
                       }
                       JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value),
                                                               R"({"ok":true,"value":null})");
                       webkit_script_message_reply_return_value(reply, answer);
                       g_object_unref(answer);
                       return TRUE;
                     }),
                     this);
    if (relay) {
      WebKitUserScript* world = webkit_user_script_new_for_world(
          bridge.world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge.world_name.c_str(), nullptr, nullptr);
      WebKitUserScript* page =
          webkit_user_script_new(bridge.page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      for (WebKitUserScript* script : {world, page}) {
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
      }
    }
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", manager, nullptr));
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    bool loaded = false;
    const gulong watch = g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
          if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
        }),
        &loaded);
    webkit_web_view_load_uri(view, url.c_str());
    spin_until([&] { return loaded; });
    g_signal_handler_disconnect(view, watch);
  }

  // The calls of `body`, run as a function of the page; whether it gave true.
  bool run(const std::string& body) {
    std::optional<bool> done;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, nullptr);
          *static_cast<std::optional<bool>*>(data) =
              value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
          if (value != nullptr) g_object_unref(value);
        },
        &done);
    spin_until([&] { return done.has_value(); });
    return done.value_or(false);
  }

  std::optional<Trips> round(const std::string& command) {
    arrivals.clear();
    const std::string body =
        relay ? "for (let i = 0; i < " + std::to_string(kCalls) +
                    "; i++) await __TESSAVON_BRIDGE__.invoke(\"" + command + "\"); return true;"
              : "const echo = window.webkit.messageHandlers.echo; const call = JSON.stringify({ "
                "id: 1, "
                "c: \"" +
                    command + "\", a: {} }); for (let i = 0; i < " + std::to_string(kCalls) +
                    "; i++) await echo.postMessage(call); return true;";
    const double cpu = tree_cpu_ns();
    if (!run(body)) return std::nullopt;
    return trips_of(arrivals, tree_cpu_ns() - cpu);
  }
};

struct Bench {
  standin::Server site;
  Runtime runtime;
  std::filesystem::path dir;
  std::shared_ptr<AppState> shared;
  std::optional<context::AppContext> app;
  shell::CommandBodies commands;
  std::unique_ptr<shell::PageShell> pages;
  platform::WebView* portal = nullptr;
  std::vector<Clock::time_point> arrivals;  // main thread
  std::optional<BareEcho> echo;
  std::optional<BareEcho> relayed;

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
      arrivals.push_back(Clock::now());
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
    echo.emplace(url, false);
    relayed.emplace(url, true);
  }
  ~Bench() { std::filesystem::remove_all(dir); }

  std::optional<Trips> round(const std::string& command) {
    arrivals.clear();
    const std::string body = "for (let i = 0; i < " + std::to_string(kCalls) +
                             "; i++) await __TESSAVON_BRIDGE__.invoke(\"" + command +
                             "\"); return true;";
    const double cpu = tree_cpu_ns();
    if (js(portal, body) != "true") return std::nullopt;
    return trips_of(arrivals, tree_cpu_ns() - cpu);
  }
};

Bench& bench() {
  static Bench* b = new Bench();
  return *b;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void round_trips(benchmark::State& state, const char* command) {
  auto& b = bench();
  std::vector<Trips> ours;
  std::vector<Trips> bare;
  std::vector<Trips> relayed;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      // The order turns each round, so that each side runs first, second and
      // third once: neither a drift of the load nor what a run leaves warm for
      // the next lands on one side.
      std::optional<Trips> reference;
      std::optional<Trips> through;
      std::optional<Trips> program;
      const std::array<std::function<void()>, 3> sides = {
          [&] { reference = b.echo->round(command); }, [&] { through = b.relayed->round(command); },
          [&] { program = b.round(command); }};
      for (std::size_t k = 0; k < sides.size(); ++k) sides[(round + k) % sides.size()]();
      if (!reference || !through || !program) {
        state.SkipWithError(!reference ? "the bare echo completed no round trip"
                            : !through ? "the relayed echo completed no round trip"
                                       : "the program completed no round trip");
        return;
      }
      bare.push_back(*reference);
      relayed.push_back(*through);
      ours.push_back(*program);
    }
  }
  auto figure = [](const std::vector<Trips>& runs, double Trips::*field) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.*field);
    return median(values);
  };
  state.counters["p50_us"] = figure(ours, &Trips::p50);
  state.counters["p99_us"] = figure(ours, &Trips::p99);
  state.counters["mean_us"] = figure(ours, &Trips::mean);
  state.counters["bare_p50_us"] = figure(bare, &Trips::p50);
  state.counters["bare_p99_us"] = figure(bare, &Trips::p99);
  state.counters["bare_mean_us"] = figure(bare, &Trips::mean);
  state.counters["cpu_us"] = figure(ours, &Trips::cpu);
  state.counters["bare_cpu_us"] = figure(bare, &Trips::cpu);
  state.counters["relay_p50_us"] = figure(relayed, &Trips::p50);
  state.counters["relay_cpu_us"] = figure(relayed, &Trips::cpu);
  state.counters["p50_ratio"] = figure(ours, &Trips::p50) / figure(bare, &Trips::p50);
  // WebKit's two worlds beside the bare echo, and the program beside them.
  state.counters["relay_ratio"] = figure(relayed, &Trips::p50) / figure(bare, &Trips::p50);
  state.counters["own_ratio"] = figure(ours, &Trips::p50) / figure(relayed, &Trips::p50);
  state.counters["cpu_ratio"] = figure(ours, &Trips::cpu) / figure(bare, &Trips::cpu);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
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
