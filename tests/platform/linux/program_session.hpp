#pragma once
// Runs the built program inside a session of its own: private HOME and XDG
// folders, a message bus of the test's choosing, and the X display of the
// desktop session, so that tests running side by side never meet.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tessavon::testing {

class ProgramSession {
 public:
  // `bus_address`: the session bus the program sees (an address nobody
  // listens at stands for "no session bus").
  explicit ProgramSession(const std::string& bus_address) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) env_[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    const auto& root = dir_.path();
    env_["HOME"] = root / "home";
    env_["XDG_CONFIG_HOME"] = root / "home/.config";
    env_["XDG_DATA_HOME"] = root / "home/.local/share";
    env_["XDG_STATE_HOME"] = root / "home/.local/state";
    env_["XDG_CACHE_HOME"] = root / "home/.cache";
    env_["XDG_RUNTIME_DIR"] = root / "run";
    env_["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
    env_.erase("XDG_CURRENT_DESKTOP");
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                             "XDG_RUNTIME_DIR"}) {
      std::filesystem::create_directories(env_[name]);
    }
    ::chmod(env_["XDG_RUNTIME_DIR"].c_str(), 0700);
    // Every program shares the session's X server: none may hold the global
    // shortcuts that the shortcut tests grab at the same time.
    testing::write_file(std::filesystem::path(env_["XDG_CONFIG_HOME"]) / "tessavon/settings.json",
                        R"({"shortcut_enabled": false})");
  }

  ~ProgramSession() {
    for (pid_t pid : children_) {
      if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  // Sets (or, with none, removes) a variable of the program's environment.
  void set_env(const std::string& name, std::optional<std::string> value) {
    if (value) {
      env_[name] = *value;
    } else {
      env_.erase(name);
    }
  }

  std::filesystem::path path(const std::string& var, const std::string& rest) {
    return std::filesystem::path(env_[var]) / rest;
  }

  static std::string program() { return std::string(TESSAVON_BINARY_DIR) + "/tessavon"; }

  // Starts the program with `args`; its output goes to `<output>`.
  pid_t start(const std::vector<std::string>& args, const std::string& output) {
    std::vector<std::string> argv_text = {program()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    return spawn(argv_text, output);
  }

  // Runs a shell command in the session and gives its standard output.
  std::string shell(const std::string& command) {
    const auto out = dir_.path() / ("shell-" + std::to_string(++shells_) + ".txt");
    pid_t pid = spawn({"/bin/sh", "-c", command}, out.filename());
    wait_exit(pid, std::chrono::seconds(30));
    return read_file(out);
  }

  std::string output(const std::string& name) { return read_file(dir_.path() / name); }

  ::testing::AssertionResult wait_for_output(
      const std::string& name, const std::string& text,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] { return output(name).find(text) != std::string::npos; }, limit,
                      "\"" + text + "\" in " + name, [&] { return output(name); });
  }

  // The exit status, or none when the process did not end in time.
  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> status;
    EXPECT_TRUE(eventually(
        [&] {
          int raw = 0;
          if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          return true;
        },
        limit, "process " + std::to_string(pid) + " to end"));
    return status;
  }

  // The X window ids of the windows "main" of `pid`.
  std::vector<unsigned long> main_windows(pid_t pid) {
    const std::string script =
        "for id in $(xwininfo -root -tree 2>/dev/null | awk '$2 ~ /^\"Tessavon\":/ {print $1}'); "
        "do "
        "  props=$(xprop -id $id _NET_WM_PID WM_WINDOW_ROLE 2>/dev/null); "
        "  echo \"$props\" | grep -q '_NET_WM_PID(CARDINAL) = " +
        std::to_string(pid) +
        "$' || continue; "
        "  echo \"$props\" | grep -q 'WM_WINDOW_ROLE(STRING) = \"main\"' && echo $id; "
        "done";
    std::vector<unsigned long> ids;
    std::istringstream lines(shell(script));
    // Only window ids count: the shell's own complaints (a window of another
    // test gone while the tree was walked) share the output.
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("0x", 0) != 0) continue;
      char* end = nullptr;
      const unsigned long id = std::strtoul(line.c_str(), &end, 16);
      if (end != line.c_str() && *end == '\0') ids.push_back(id);
    }
    return ids;
  }

  // How many windows "main" of `pid` are mapped and viewable.
  int viewable_main_windows(pid_t pid) {
    int count = 0;
    for (unsigned long id : main_windows(pid)) {
      const auto info = shell("xwininfo -id " + std::to_string(id));
      if (info.find("Map State: IsViewable") != std::string::npos) ++count;
    }
    return count;
  }

 private:
  pid_t spawn(const std::vector<std::string>& argv_text, const std::string& output) {
    std::vector<char*> argv;
    for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env_) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto out = (dir_.path() / output).string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0) children_.push_back(pid);
    return pid;
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::vector<pid_t> children_;
  int shells_ = 0;
};

}  // namespace tessavon::testing
