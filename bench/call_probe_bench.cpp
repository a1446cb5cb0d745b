// The time of one call probe, which the recorder runs every 1.5 s: the
// naming and filtering alone over a fixed desk, and the whole probe on the
// desktop's sound and window servers with 50 windows and 10 recording
// streams (run inside scripts/with-desktop), beside the plain way to learn
// the same: `pactl list source-outputs` for the recording programs and, on
// a connection of its own, the window stack with each window's class and
// title read in one go; the two in turns, the first changing each round.
// Most of the plain way's time is starting a process (`pactl` through a
// shell); the same start with nothing asked of the sound server
// (`pactl --version`) is timed beside it, in the same turns.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include "meeting_apps/call_probe.hpp"
#include "platform/audio_server.hpp"
#include "platform/window_list.hpp"
#include "process_tree.hpp"

extern char** environ;

namespace {

using namespace tessavon;

const std::vector<std::string> kWatch = {"teams", "zoom", "meet", "webex", "slack", "browser"};
const std::vector<std::string> kExceptions = {"https://www.example.com/standup", "Board meeting"};

class FixedProbe final : public CallProbe {
 public:
  std::vector<MicHolder> holders;
  std::vector<ProbeWindow> list;
  std::vector<MicHolder> microphone_holders() override { return holders; }
  std::vector<ProbeWindow> windows() override { return list; }
  std::vector<std::string> other_holders() override { return {}; }
};

void BM_ProbeLogic(benchmark::State& state) {
  FixedProbe probe;
  const char* programs[] = {"chrome", "zoom", "slack", "firefox-esr", "obs"};
  for (std::uint64_t i = 0; i < 10; ++i) probe.holders.push_back({programs[i % 5], i});
  for (int i = 0; i < 50; ++i) {
    probe.list.push_back({i % 2 ? "Google-chrome" : "Firefox-esr",
                          i == 7 ? "Meet - abc-defg-hij - Google Chrome"
                                 : "Document " + std::to_string(i) + " - Editor"});
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(probe_microphone_users(probe, kWatch, kExceptions));
  }
}
BENCHMARK(BM_ProbeLogic)->Unit(benchmark::kMicrosecond);

// The desk of the whole-probe benchmark: 50 client windows on the session's
// X server (the benchmark plays the window manager) and 10 programs recording
// from the session's virtual microphone.
class Desk {
 public:
  Desk() {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_) != 0) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const auto pid = static_cast<std::uint32_t>(getpid());
    std::vector<xcb_window_t> stack;
    for (int i = 0; i < 50; ++i) {
      const xcb_window_t w = xcb_generate_id(conn_);
      xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root, 10, 10, 400, 300, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
      xcb_map_window(conn_, w);
      const std::string title =
          i == 7 ? "Meet - abc-defg-hij - Google Chrome" : "Document " + std::to_string(i);
      set(w, "_NET_WM_NAME", "UTF8_STRING", 8, title.data(), title.size());
      const char klass[] = "google-chrome\0Google-chrome";
      set(w, "WM_CLASS", "STRING", 8, klass, sizeof klass);
      set(w, "_NET_WM_PID", "CARDINAL", 32, &pid, 1);
      stack.push_back(w);
    }
    set(root, "_NET_CLIENT_LIST_STACKING", "WINDOW", 32, stack.data(), stack.size());
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));

    folder_ = std::filesystem::temp_directory_path() / ("probe-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    const char* programs[] = {"chrome", "zoom", "slack", "firefox-esr", "obs"};
    for (int i = 0; i < 10; ++i) start_recorder(programs[i % 5]);
  }

  ~Desk() {
    for (pid_t p : recorders_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    if (conn_ != nullptr) xcb_disconnect(conn_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  bool ready() const { return conn_ != nullptr && recorders_.size() == 10; }

 private:
  void set(xcb_window_t w, const char* name, const char* type, std::uint8_t format,
           const void* data, std::size_t count) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom(name), atom(type), format,
                        static_cast<std::uint32_t>(count), data);
  }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }

  // A copy of pacat under the program's name (the client library names a
  // program after its own executable), recording from the microphone.
  void start_recorder(const std::string& program) {
    const auto copy = folder_ / program;
    if (!std::filesystem::exists(copy)) {
      std::error_code error;
      std::filesystem::copy_file("/usr/bin/pacat", copy, error);
      if (error) return;
    }
    std::vector<std::string> args = {copy.string(),    "--record",     "--device=virtual_mic",
                                     "--format=s16le", "--rate=16000", "--channels=1",
                                     "--raw"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      recorders_.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  xcb_connection_t* conn_ = nullptr;
  std::filesystem::path folder_;
  std::vector<pid_t> recorders_;
};

xcb_atom_t intern(xcb_connection_t* conn, const char* name) {
  auto* reply = xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return a;
}

// The plain probe: the recording programs as `pactl` lists them and the
// windows' classes and titles, all asked before any answer is read.
class PlainProbe {
 public:
  PlainProbe() : conn_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(conn_) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    stacking_ = intern(conn_, "_NET_CLIENT_LIST_STACKING");
    name_ = intern(conn_, "_NET_WM_NAME");
    utf8_ = intern(conn_, "UTF8_STRING");
  }
  ~PlainProbe() { xcb_disconnect(conn_); }
  PlainProbe(const PlainProbe&) = delete;
  PlainProbe& operator=(const PlainProbe&) = delete;

  // The lines `pactl` gave and the windows whose class and title came.
  std::pair<std::size_t, std::size_t> probe() {
    const std::string outputs = bench::command_output("pactl list source-outputs");
    const auto lines = static_cast<std::size_t>(std::count(outputs.begin(), outputs.end(), '\n'));
    if (root_ == 0) return {lines, 0};
    auto* list = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, root_, stacking_, XCB_ATOM_WINDOW, 0, 1024), nullptr);
    if (list == nullptr) return {lines, 0};
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
    const int count = xcb_get_property_value_length(list) / 4;
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> asked;
    for (int i = 0; i < count; ++i) {
      asked.emplace_back(
          xcb_get_property(conn_, 0, windows[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
          xcb_get_property(conn_, 0, windows[i], name_, utf8_, 0, 256));
    }
    std::size_t named = 0;
    for (const auto& [klass, title] : asked) {
      auto* k = xcb_get_property_reply(conn_, klass, nullptr);
      auto* t = xcb_get_property_reply(conn_, title, nullptr);
      if (k != nullptr && t != nullptr && xcb_get_property_value_length(t) > 0) ++named;
      std::free(k);
      std::free(t);
    }
    std::free(list);
    return {lines, named};
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
  xcb_atom_t stacking_ = XCB_ATOM_NONE;
  xcb_atom_t name_ = XCB_ATOM_NONE;
  xcb_atom_t utf8_ = XCB_ATOM_NONE;
};

void BM_WholeProbeOnTheDesktop(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  if (std::getenv("TESSAVON_DESKTOP_SESSION") == nullptr) {
    state.SkipWithError("needs the private desktop session: run inside scripts/with-desktop");
    return;
  }
  Desk desk;
  if (!desk.ready()) {
    state.SkipWithError("the windows or the recording programs could not be made");
    return;
  }
  auto probe = new_call_probe(platform::audio_server(), platform::open_window_list());
  // Wait until the sound server lists all ten streams.
  for (int i = 0; i < 500; ++i) {
    if (probe->microphone_holders().size() == 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  PlainProbe plain;
  ProbeResult last;
  std::pair<std::size_t, std::size_t> plain_found;
  double ours_s = 0;
  double plain_s = 0;
  double start_s = 0;
  bool plain_first = true;
  const auto plain_probe = [&] {
    auto begun = Clock::now();
    plain_found = plain.probe();
    plain_s += std::chrono::duration<double>(Clock::now() - begun).count();
    begun = Clock::now();
    benchmark::DoNotOptimize(bench::command_output("pactl --version"));
    start_s += std::chrono::duration<double>(Clock::now() - begun).count();
  };
  for (auto _ : state) {
    if (plain_first) plain_probe();
    const auto begun = Clock::now();
    last = probe_microphone_users(*probe, kWatch, kExceptions);
    const double took = std::chrono::duration<double>(Clock::now() - begun).count();
    state.SetIterationTime(took);
    ours_s += took;
    benchmark::DoNotOptimize(last);
    if (!plain_first) plain_probe();
    plain_first = !plain_first;
  }
  state.counters["holders"] = static_cast<double>(last.holders.size());
  state.counters["facts"] = static_cast<double>(last.facts.size());
  state.counters["plain_ms"] = plain_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["plain_windows"] = static_cast<double>(plain_found.second);
  state.counters["ratio_to_plain"] = plain_s > 0 ? ours_s / plain_s : 0;
  // What of the plain way is the process start alone.
  state.counters["plain_start_ms"] = start_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["start_share_of_plain"] = plain_s > 0 ? start_s / plain_s : 0;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}
// The iteration's time is the program's probe alone.
BENCHMARK(BM_WholeProbeOnTheDesktop)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
