#include "support/private_pulse.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "support/eventually.hpp"

extern char** environ;

namespace tessavon::testing {
namespace {

pid_t spawn(const std::vector<std::string>& args, const std::string& output,
            const std::vector<std::string>& overrides = {}) {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& o : overrides) {
      replaced |= entry.substr(0, entry.find('=')) == std::string_view(o).substr(0, o.find('='));
    }
    if (!replaced) env.push_back(*e);
  }
  for (const auto& o : overrides) env.push_back(const_cast<char*>(o.c_str()));
  env.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

PrivatePulse::PrivatePulse(const std::string& extra) {
  auto socket = (dir_ / "native").string();
  address_ = "unix:" + socket;
  write_file(dir_ / "server.pa",
             "load-module module-native-protocol-unix socket=" + socket + " auth-anonymous=1\n" +
                 "load-module module-null-sink sink_name=call_sink "
                 "sink_properties=device.description=Call\n"
                 "load-module module-null-sink sink_name=mic_feed "
                 "sink_properties=device.description=Microphone-Feed\n"
                 "load-module module-remap-source master=mic_feed.monitor source_name=virtual_mic "
                 "source_properties=device.description=Virtual-Microphone\n"
                 "set-default-sink call_sink\n"
                 "set-default-source virtual_mic\n" +
                 extra);
  std::filesystem::create_directories(dir_ / "run");
  server_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                   "--disallow-module-loading=no", "--use-pid-file=no", "--system=no", "-n", "-F",
                   (dir_ / "server.pa").string(), "--log-target=stderr"},
                  (dir_ / "server.log").string(),
                  // Its runtime folder is the test's own and it stays off the
                  // session bus (where the session's own server holds its
                  // name), so that servers of parallel tests never meet.
                  {"PULSE_RUNTIME_PATH=" + (dir_ / "run").string(),
                   "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string()});
  if (server_ < 0) {
    error_ = "pulseaudio could not be started";
    return;
  }
  const auto answered = eventually(
      [&] {
        int rc = -1;
        pactl("info", &rc);
        return rc == 0;
      },
      std::chrono::seconds(30), "the private PulseAudio server to answer");
  ready_ = answered;
  if (!ready_) error_ = std::string(answered.message()) + ": " + read_file(dir_ / "server.log");
}

PrivatePulse::~PrivatePulse() {
  for (pid_t p : recorders_) end_client(p);
  for (pid_t p : players_) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  if (server_ > 0) {
    kill(server_, SIGCONT);
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
  }
}

std::string PrivatePulse::pactl(const std::string& args, int* exit_code) const {
  std::string command = "pactl --server=" + address_ + " " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (exit_code) *exit_code = -1;
    return {};
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (exit_code) *exit_code = rc;
  return rc == 0 ? out : std::string();
}

int PrivatePulse::load_module(const std::string& args) const {
  int rc = -1;
  std::string out = pactl("load-module " + args, &rc);
  if (rc != 0) return -1;
  try {
    return std::stoi(out);
  } catch (...) {
    return -1;
  }
}

void PrivatePulse::play(const std::string& sink, const std::vector<float>& samples) {
  auto file = dir_ / ("tone-" + std::to_string(played_++) + ".raw");
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  pid_t pid = spawn(
      {"pacat", "--server=" + address_, "--playback", "--device=" + sink, "--format=float32le",
       "--rate=48000", "--channels=1", "--raw", "--latency-msec=100", file.string()},
      (dir_ / "players.log").string());
  if (pid > 0) players_.push_back(pid);
}

pid_t PrivatePulse::record_as(const std::string& program, const std::string& source) {
  const auto copy = dir_ / "programs" / program;
  std::error_code error;
  std::filesystem::create_directories(copy.parent_path(), error);
  if (!std::filesystem::exists(copy)) {
    FILE* which = popen("command -v pacat", "r");
    char path[4096] = {};
    if (which == nullptr) return -1;
    const bool found = fgets(path, sizeof path, which) != nullptr;
    pclose(which);
    if (!found) return -1;
    std::string pacat(path);
    while (!pacat.empty() && pacat.back() == '\n') pacat.pop_back();
    std::filesystem::copy_file(pacat, copy, error);
    if (error) return -1;
  }
  pid_t pid = spawn({copy.string(), "--server=" + address_, "--record", "--device=" + source,
                     "--format=s16le", "--rate=16000", "--channels=1", "--raw"},
                    "/dev/null");
  if (pid > 0) recorders_.push_back(pid);
  return pid;
}

void PrivatePulse::end_client(pid_t client) {
  auto it = std::find(recorders_.begin(), recorders_.end(), client);
  if (it == recorders_.end()) return;
  recorders_.erase(it);
  kill(client, SIGKILL);
  waitpid(client, nullptr, 0);
}

void PrivatePulse::wait_players() {
  for (pid_t p : players_) waitpid(p, nullptr, 0);
  players_.clear();
}

void PrivatePulse::freeze() {
  kill(server_, SIGSTOP);
}
void PrivatePulse::thaw() {
  kill(server_, SIGCONT);
}

void PrivatePulse::kill_server() {
  kill(server_, SIGKILL);
  waitpid(server_, nullptr, 0);
  server_ = -1;
}

std::vector<float> tone(double hz, double seconds, float amplitude) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 48'000));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] =
        amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 48'000));
  }
  return out;
}

namespace {

// The frequency of a tone from its zero crossings.
double tone_hz(const std::vector<float>& samples, double rate) {
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  return crossings / 2.0 / (static_cast<double>(samples.size()) / rate);
}

}  // namespace

bool sounds_throughout(const std::vector<float>& samples) {
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::abs(x));
  if (peak < 0.01f) return false;
  std::size_t quiet = 0;
  for (float x : samples) {
    quiet = std::abs(x) < peak / 10 ? quiet + 1 : 0;
    if (quiet > 8) return false;
  }
  return true;
}

std::optional<double> median_tone_hz(const std::vector<std::vector<float>>& frames, double rate) {
  std::vector<double> found;
  for (const auto& frame : frames) {
    if (sounds_throughout(frame)) found.push_back(tone_hz(frame, rate));
  }
  if (found.size() < 4) return std::nullopt;
  std::nth_element(found.begin(), found.begin() + static_cast<long>(found.size() / 2), found.end());
  return found[found.size() / 2];
}

}  // namespace tessavon::testing
