// The recorder panel's drawing in real WebKitGTK with a long transcript: the
// panel, shown in a window of its own size, starts on 3,000 transcript
// lines (of which it shows the newest it keeps), then takes 400
// "recorder-state" snapshots (four a second while recording) and 400
// "live-line" events.
// Each event is timed in the page: the page's handling of it, the drawing it
// leaves to a microtask, and the layout it asks for; painting, which follows
// on the next frame, is not counted.
// The page's clock is coarse (WebKit rounds it), so a draw well under a
// millisecond reads 0 or one step. p50, p95 and the longest in milliseconds.
// Then the page's memory after a three-hour meeting: the transcript started
// anew and 3,600 lines handed in (one every three seconds), read as the
// resident size of the page's own web process before and after, each read
// after a second of rest. No garbage collection is asked for first: the
// engine's hook for it (`$vm`, JSC_useDollarVM) is a restricted option that
// a release build of WebKitGTK refuses, and its API has no other.
// Run inside scripts/with-desktop.
//
// Beside each, WebKitGTK alone: a bare page of the same size showing the
// same lines as plain paragraphs under a header of a few words and two
// level bars, whose handler of the same events sets the header's words and
// bars or adds a paragraph, and nothing else; like the panel, it keeps the
// newest 2,000 lines. The same script times both; the events go in four
// rounds, alternating which page takes its round first.

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bare_page.hpp"
#include "context/app_context.hpp"
#include "page_support.hpp"
#include "platform/web_view.hpp"
#include "shell/page_shell.hpp"
#include "state/settings.hpp"

namespace {

using namespace tessavon;
using nlohmann::json;

constexpr int kLines = 3000;
// The most lines the panel keeps, and so the bare page.
constexpr int kKept = 2000;
constexpr int kSamples = 400;
constexpr int kThreeHours = 3 * 60 * 60 / 3;  // a line every three seconds

using tessavon::bench::js;
using tessavon::bench::spin_until;

json snapshot(double level) {
  return {{"phase", "recording"},
          {"signed_in", true},
          {"email", "ana@example.com"},
          {"auto_record", true},
          {"live", "on"},
          {"platform", "linux"},
          {"version", "0.0.0"},
          {"title", "Weekly sync"},
          {"session_id", "s1"},
          {"started_at", 1700000000000},
          {"shortcut", "ok"},
          {"capture_key", "ok"},
          {"levels", {{"mic", level}, {"meeting", 1.0 - level}}}};
}

json transcript_line(int i) {
  return {{"speaker", i % 3 == 0 ? "You" : (i % 3 == 1 ? "Ana" : "Bo")},
          {"text", "Line " + std::to_string(i) +
                       " of the meeting, where someone says a sentence of ordinary length."}};
}

// The bare page: the same lines as paragraphs, and a handler of the events
// under the name the program's bridge gives its own, so that one script
// drives both pages.
std::string bare_html(const json& lines) {
  std::string html =
      "<!doctype html><meta charset=\"utf-8\"><style>body{margin:0;font:14px sans-serif}"
      "header{padding:8px}.bar{height:4px;background:#2a7}#transcript{overflow:auto;"
      "height:760px}</style><header><span id=\"phase\"></span> <span id=\"title\"></span>"
      "<div class=\"bar\" id=\"mic\"></div><div class=\"bar\" id=\"meeting\"></div>"
      "</header><div id=\"transcript\">";
  for (std::size_t i = lines.size() > kKept ? lines.size() - kKept : 0; i < lines.size(); ++i) {
    html += "<p><b>" + lines[i]["speaker"].get<std::string>() + "</b> " +
            lines[i]["text"].get<std::string>() + "</p>";
  }
  html +=
      "</div><script>"
      "const t = document.getElementById('transcript');"
      "function deliver(name, text) {"
      " const e = JSON.parse(text);"
      " if (name === 'recorder-state') {"
      "  document.getElementById('phase').textContent = e.phase;"
      "  document.getElementById('title').textContent = e.title;"
      "  document.getElementById('mic').style.width = e.levels.mic * 100 + '%';"
      "  document.getElementById('meeting').style.width = e.levels.meeting * 100 + '%';"
      " } else if (name === 'live-line') {"
      "  const p = document.createElement('p'); const b = document.createElement('b');"
      "  b.textContent = e.speaker; p.append(b, ' ' + e.text); t.append(p);"
      "  if (t.childElementCount > " +
      std::to_string(kKept) +
      ") t.firstElementChild.remove();"
      " } else if (name === 'live-reset') { t.replaceChildren(); }"
      "}"
      "window.__TESSAVON_BRIDGE__ = {__deliver: deliver};"
      "</script>";
  return html;
}

// The parent and resident size (kB) of process `pid`, from /proc.
std::pair<long, long> parent_and_rss(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  long parent = -1, rss = 0;
  std::string key;
  while (status >> key) {
    if (key == "PPid:") status >> parent;
    if (key == "VmRSS:") status >> rss;
    status.ignore(1 << 16, '\n');
  }
  return {parent, rss};
}

// This process's descendants named like WebKit's web process (the sandbox
// may put one between them).
std::vector<long> web_processes() {
  std::vector<std::tuple<long, long, std::string>> all;  // pid, parent, name
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    all.emplace_back(std::stol(pid), parent_and_rss(pid).first, name);
  }
  std::vector<long> ours{static_cast<long>(getpid())};
  for (std::size_t i = 0; i < ours.size(); ++i) {
    for (const auto& [pid, parent, name] : all) {
      if (parent == ours[i]) ours.push_back(pid);
    }
  }
  std::vector<long> web;
  for (const auto& [pid, parent, name] : all) {
    if (name.rfind("WebKitWebProces", 0) == 0 &&
        std::find(ours.begin(), ours.end(), pid) != ours.end()) {
      web.push_back(pid);
    }
  }
  return web;
}

// The resident size of processes `pids`, in MB.
double resident_mb(const std::vector<long>& pids) {
  long kb = 0;
  for (long pid : pids) kb += parent_and_rss(std::to_string(pid)).second;
  return static_cast<double>(kb) / 1024.0;
}

// Lets the pages rest a second, the main loop running.
void rest() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  spin_until([&] { return std::chrono::steady_clock::now() >= until; });
}

struct Bench {
  std::optional<context::AppContext> app;
  shell::CommandBodies commands;  // none: the calls are answered below
  std::unique_ptr<shell::PageShell> pages;
  platform::WebView* panel = nullptr;
  std::string transcript;
  std::optional<bench::BarePage> bare;
  // Each page's own web process: the ones that came with it.
  std::vector<long> bare_processes;
  std::vector<long> panel_processes;

  Bench() {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    gtk_init_check(nullptr, nullptr);
    app.emplace(std::move(context::build_app_context("http://127.0.0.1:9").value()));
    pages = std::make_unique<shell::PageShell>(platform::page_host(), *app, commands);
    json lines = json::array();
    for (int i = 0; i < kLines; ++i) lines.push_back(transcript_line(i));
    const std::vector<long> before = web_processes();
    bare.emplace(380, 840, bare_html(lines), "about:blank");
    bare_processes = came_since(before);
    transcript = json({{"session_id", "s1"}, {"lines", lines}, {"interim", nullptr}}).dump();

    platform::PageHostConfig config;
    config.scheme = std::string(context::kPagesScheme);
    config.serve = [this](const std::string& path) { return pages->serve(path); };
    config.on_call = [this](platform::PageCall call, std::shared_ptr<platform::PageReply> reply) {
      if (call.name == "get_settings")
        reply->resolve(settings_to_json(default_settings()).value());
      else if (call.name == "get_state")
        reply->resolve(snapshot(0.1).dump());
      else if (call.name == "get_transcript")
        reply->resolve(transcript);
      else if (call.name == "list_microphones")
        reply->resolve("[]");
      else if (call.name == "get_theme")
        reply->resolve("false");
      else
        reply->resolve("null");
    };
    platform::page_host().configure(std::move(config));
    auto& host = platform::page_host();
    host.open_window({"main", "Tessavon", 380, 840, false});
    host.show_window("main", false);
    panel = host.add_view("main", "panel", platform::ViewKind::page);
    const std::string url = shell::page_url("/panel.html");
    bool loaded = false;
    panel->on_load_finished([&](const std::string& now) { loaded = loaded || now == url; });
    panel->navigate(url);
    spin_until([&] { return loaded; });
    panel->on_load_finished({});
    // It shows the lines it keeps of them at once.
    spin_until([&] {
      return js(panel, "return document.querySelectorAll('#transcript p').length;") != "0";
    });
    std::vector<long> earlier = before;
    earlier.insert(earlier.end(), bare_processes.begin(), bare_processes.end());
    panel_processes = came_since(earlier);
  }

  static std::vector<long> came_since(const std::vector<long>& before) {
    std::vector<long> now = web_processes();
    std::erase_if(now, [&](long pid) {
      return std::find(before.begin(), before.end(), pid) != before.end();
    });
    return now;
  }
};

Bench& bench() {
  static Bench* b = new Bench();
  return *b;
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// Hands each page `kSamples` events `event` whose payload is the script
// expression `payload` of i, each timed in the page with the layout it
// asks for, in four rounds that alternate which page goes first.
void draws(benchmark::State& state, const char* event, const std::string& payload) {
  auto& b = bench();
  constexpr int kRounds = 4;
  const auto body = [&](int from, int to) {
    return "const deliver = __TESSAVON_BRIDGE__.__deliver; const took = [];"
           "for (let i = " +
           std::to_string(from) + "; i < " + std::to_string(to) +
           "; i++) {"
           "  const text = JSON.stringify(" +
           payload +
           ");"
           "  const start = performance.now();"
           "  deliver(" +
           json(event).dump() +
           ", text);"
           // The panel draws what came in a microtask after the event:
           // let it run before the layout is asked for.
           "  await null;"
           "  void document.body.offsetHeight;"
           "  took.push(performance.now() - start);"
           "}"
           "return took;";
  };
  const auto run = [](std::vector<double>& into, const std::string& answer) {
    const json got = json::parse(answer, nullptr, false);
    if (!got.is_array()) return false;
    for (const auto& t : got) into.push_back(t.get<double>());
    return true;
  };
  std::vector<double> took;
  std::vector<double> bare_took;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string script = body(round * kSamples / kRounds, (round + 1) * kSamples / kRounds);
      const auto ours = [&] { return run(took, js(b.panel, script)); };
      const auto bare = [&] { return run(bare_took, b.bare->js(script)); };
      if (!(round % 2 == 0 ? ours() && bare() : bare() && ours())) break;
    }
  }
  if (took.empty() || bare_took.empty()) {
    state.SkipWithError("the page did not answer");
    return;
  }
  state.counters["p50_ms"] = percentile(took, 0.50);
  state.counters["p95_ms"] = percentile(took, 0.95);
  state.counters["max_ms"] = percentile(took, 1.0);
  state.counters["lines"] =
      std::stod(js(b.panel, "return document.querySelectorAll('#transcript p').length;"));
  state.counters["bare_p50_ms"] = percentile(bare_took, 0.50);
  state.counters["bare_p95_ms"] = percentile(bare_took, 0.95);
  state.counters["bare_max_ms"] = percentile(bare_took, 1.0);
}

void BM_PanelRecorderState(benchmark::State& state) {
  draws(state, "recorder-state",
        "Object.assign(" + snapshot(0).dump() +
            ", {levels: {mic: (i % 10) / 10, meeting: 1 - (i % 10) / 10}})");
}
void BM_PanelLiveLine(benchmark::State& state) {
  draws(state, "live-line",
        "{speaker: ['You', 'Ana', 'Bo'][i % 3], text: 'Line ' + i + ' of the meeting, where "
        "someone says a sentence of ordinary length.'}");
}

void BM_PanelThreeHourTranscriptMemory(benchmark::State& state) {
  auto& b = bench();
  if (b.panel_processes.size() != 1 || b.bare_processes.size() != 1) {
    state.SkipWithError("each page's own web process could not be told apart");
    return;
  }
  const std::string reset =
      "__TESSAVON_BRIDGE__.__deliver('live-reset', JSON.stringify({session_id: 's2', lines: [], "
      "interim: null})); await null; return document.querySelectorAll('#transcript p').length;";
  const std::string three_hours =
      "const deliver = __TESSAVON_BRIDGE__.__deliver;"
      "for (let i = 0; i < " +
      std::to_string(kThreeHours) +
      "; i++) {"
      "  deliver('live-line', JSON.stringify({speaker: ['You', 'Ana', 'Bo'][i % 3], text: 'Line ' "
      "+ i + ' of the meeting, where someone says a sentence of ordinary length.'}));"
      "}"
      "await null;"
      "void document.body.offsetHeight;"
      "return document.querySelectorAll('#transcript p').length;";
  const auto panel = [&](const std::string& script) { return js(b.panel, script); };
  const auto bare = [&](const std::string& script) { return b.bare->js(script); };
  // A page's resident size before and after the three hours, and the lines
  // it holds then.
  struct Held {
    double before = 0, after = 0;
    std::string lines;
  };
  const auto three_hours_in = [&](const auto& run, const std::vector<long>& processes) {
    Held held;
    run(reset);
    rest();
    held.before = resident_mb(processes);
    held.lines = run(three_hours);
    rest();
    held.after = resident_mb(processes);
    return held;
  };
  Held ours, theirs;
  for (auto _ : state) {
    ours = three_hours_in(panel, b.panel_processes);
    theirs = three_hours_in(bare, b.bare_processes);
  }
  if (ours.lines == "null" || theirs.lines == "null") {
    state.SkipWithError("the page did not answer");
    return;
  }
  const double before = ours.before, after = ours.after;
  const double bare_before = theirs.before, bare_after = theirs.after;
  const std::string& lines = ours.lines;
  const std::string& bare_lines = theirs.lines;
  state.counters["lines"] = std::stod(lines);
  state.counters["web_mb_before"] = before;
  state.counters["web_mb_after"] = after;
  state.counters["growth_mb"] = after - before;
  state.counters["bare_lines"] = std::stod(bare_lines);
  state.counters["bare_web_mb_before"] = bare_before;
  state.counters["bare_web_mb_after"] = bare_after;
  state.counters["bare_growth_mb"] = bare_after - bare_before;
  state.counters["after_ratio"] = bare_after > 0 ? after / bare_after : 0;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}

BENCHMARK(BM_PanelRecorderState)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PanelLiveLine)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PanelThreeHourTranscriptMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
