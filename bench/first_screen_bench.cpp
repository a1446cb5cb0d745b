// From the start of the program to the portal's first screen, beside
// WebKitGTK's MiniBrowser opening the same page: the stand-in's dashboard
// sends a beacon once its first frame is drawn, and the time to that beacon
// is each one's start. The two are started in turns, and the program's
// median start is also given as a ratio to MiniBrowser's (the aim: at most
// 1.25). Run inside scripts/with-desktop.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "standin/standin.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

// The first frame drawn, then the beacon.
constexpr const char* kDashboard =
    "<!doctype html><body style=\"background:#1e6fd0\"><p>dashboard</p><script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => "
    "navigator.sendBeacon('/first-screen', 'drawn')));</script>";

tessavon::standin::Server& site() {
  static tessavon::standin::Server* server = [] {
    auto* made = new tessavon::standin::Server();
    made->always("GET", "/dashboard",
                 {200, {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}}, kDashboard});
    made->always("POST", "/first-screen", {204, {}, ""});
    return made;
  }();
  return *server;
}

std::filesystem::path home_for(const std::string& name) {
  auto home = std::filesystem::temp_directory_path() /
              ("first-screen-" + name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(home / "config" / "tessavon");
  return home;
}

// The program beside this benchmark in the build folder.
std::string program_path() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tessavon").string();
}

// Starts `argv` with its own home; its process id, or -1.
pid_t start(const std::vector<std::string>& argv, const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
        entry.rfind("XDG_DATA_HOME=", 0) == 0 || entry.rfind("XDG_STATE_HOME=", 0) == 0 ||
        entry.rfind("XDG_CACHE_HOME=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_STATE_HOME=" + (home / "state").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
  if (geteuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Starts `argv` once and times it to the beacon: seconds, or a negative
// value with `error` set.
double first_screen(const std::vector<std::string>& argv, const std::filesystem::path& home,
                    std::string& error) {
  const auto before = site().received("/first-screen").size();
  const auto began = Clock::now();
  const pid_t pid = start(argv, home);
  if (pid < 0) {
    error = argv[0] + " could not start";
    return -1;
  }
  bool drawn = false;
  while (Clock::now() - began < std::chrono::seconds(60)) {
    if (site().received("/first-screen").size() > before) {
      drawn = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  stop(pid);
  if (!drawn) {
    error = argv[0] + " drew no first screen within a minute";
    return -1;
  }
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each iteration starts MiniBrowser and the program once, one after the
// other, the first of the two changing from one iteration to the next: a
// change of the machine's load lands on both sides alike. The iteration's
// time is the program's; the counters give both sides' medians and their
// ratio, and the load average at the end.
void BM_FirstScreenBesideMiniBrowser(benchmark::State& state) {
  if (access(kMiniBrowser, X_OK) != 0) {
    state.SkipWithError("MiniBrowser is not installed");
    return;
  }
  const std::vector<std::string> reference = {kMiniBrowser, site().origin() + "/dashboard"};
  const std::vector<std::string> program = {program_path()};
  const auto reference_home = home_for("minibrowser");
  const auto program_home = home_for("tessavon");
  std::ofstream(program_home / "config" / "tessavon" / "settings.json")
      << "{\"app_origin\": \"" << site().origin() << "\"}\n";
  std::vector<double> reference_s;
  std::vector<double> program_s;
  bool reference_first = true;
  for (auto _ : state) {
    std::string error;
    double ours = -1;
    double theirs = -1;
    if (reference_first) {
      theirs = first_screen(reference, reference_home, error);
      if (theirs >= 0) ours = first_screen(program, program_home, error);
    } else {
      ours = first_screen(program, program_home, error);
      if (ours >= 0) theirs = first_screen(reference, reference_home, error);
    }
    if (ours < 0 || theirs < 0) {
      state.SkipWithError(error.c_str());
      break;
    }
    reference_first = !reference_first;
    state.SetIterationTime(ours);
    program_s.push_back(ours);
    reference_s.push_back(theirs);
  }
  if (program_s.empty()) return;
  const double ours = median(program_s);
  const double theirs = median(reference_s);
  state.counters["tessavon_ms"] = 1000 * ours;
  state.counters["minibrowser_ms"] = 1000 * theirs;
  state.counters["ratio_to_minibrowser"] = ours / theirs;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}
BENCHMARK(BM_FirstScreenBesideMiniBrowser)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace
