// From the start of the program to the portal's first screen, beside
// WebKitGTK's MiniBrowser opening the same page: the stand-in's dashboard
// sends a beacon once its first frame is drawn, and the time to that beacon
// is each one's start. The program's time per start is also given as a ratio
// to MiniBrowser's (the aim: at most 1.25). Run inside scripts/with-desktop.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Starts `argv` once per iteration and times it to the beacon.
double run_starts(benchmark::State& state, const std::vector<std::string>& argv,
                  const std::filesystem::path& home) {
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto before = site().received("/first-screen").size();
    const auto began = Clock::now();
    const pid_t pid = start(argv, home);
    if (pid < 0) {
      state.SkipWithError("the program could not start");
      break;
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
      state.SkipWithError("no first screen within a minute");
      break;
    }
    state.SetIterationTime(seconds);
    total += seconds;
    ++runs;
  }
  return runs == 0 ? 0.0 : total / runs;
}

double g_minibrowser_seconds = 0;

void BM_MiniBrowserFirstScreen(benchmark::State& state) {
  if (access(kMiniBrowser, X_OK) != 0) {
    state.SkipWithError("MiniBrowser is not installed");
    return;
  }
  const auto home = home_for("minibrowser");
  g_minibrowser_seconds = run_starts(state, {kMiniBrowser, site().origin() + "/dashboard"}, home);
}
BENCHMARK(BM_MiniBrowserFirstScreen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_TessavonFirstScreen(benchmark::State& state) {
  const auto home = home_for("tessavon");
  std::ofstream(home / "config" / "tessavon" / "settings.json")
      << "{\"app_origin\": \"" << site().origin() << "\"}\n";
  const double seconds = run_starts(state, {program_path()}, home);
  if (g_minibrowser_seconds > 0 && seconds > 0) {
    state.counters["ratio_to_minibrowser"] = seconds / g_minibrowser_seconds;
  }
}
BENCHMARK(BM_TessavonFirstScreen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
