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

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "support/private_x.hpp"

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
    // Only children not reaped yet: a reaped child's number may belong to
    // any process by now (another test's X server among them), since the
    // numbers wrap around quickly while the suite runs.
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // What the program started on its own (an update's watchdog and the
    // copy it starts, the web engine's processes) is found by the session's
    // home folder in its environment. The web engine's processes end
    // shortly after the program that started them; what is left after that
    // is stopped, and named.
    const std::string home = "HOME=" + env_["HOME"];
    (void)eventually([&] { return processes_with(home).empty(); }, std::chrono::seconds(5),
                     "the session's processes to end");
    for (pid_t pid : processes_with(home)) {
      std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(command.begin(), command.end(), '\0', ' ');
      std::fprintf(stderr, "process %d of the program's session still ran after it; stopped: %s\n",
                   static_cast<int>(pid), command.c_str());
      ::kill(pid, SIGKILL);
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
    return start_program(program(), args, output);
  }

  // The same with another link of the program (an installed copy).
  pid_t start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::string& output) {
    std::vector<std::string> argv_text = {program.string()};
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
          std::erase(children_, pid);  // reaped: its number is free for others
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          return true;
        },
        limit, "process " + std::to_string(pid) + " to end"));
    return status;
  }

  // The web engine's processes that the program started, found by the
  // session's home folder in their environment.
  std::vector<pid_t> web_engine_processes() {
    std::vector<pid_t> found;
    for (pid_t pid : processes_with("HOME=" + env_["HOME"])) {
      if (read_file("/proc/" + std::to_string(pid) + "/comm").rfind("WebKit", 0) == 0) {
        found.push_back(pid);
      }
    }
    return found;
  }

  // The environment `pid` was started with, one "NAME=value" each.
  static std::vector<std::string> environment_of(pid_t pid) {
    std::vector<std::string> entries;
    const std::string environment = read_file("/proc/" + std::to_string(pid) + "/environ");
    std::size_t at = 0;
    while (at < environment.size()) {
      std::size_t end = environment.find('\0', at);
      if (end == std::string::npos) end = environment.size();
      entries.push_back(environment.substr(at, end - at));
      at = end + 1;
    }
    return entries;
  }

  // How many windows "main" of `pid` are mapped and viewable.
  int viewable_main_windows(pid_t pid) {
    return static_cast<int>(find_main_windows(pid, true).size());
  }

  // The X window ids of the windows "main" of `pid`.
  std::vector<unsigned long> main_windows(pid_t pid) { return find_main_windows(pid, false); }

 private:
  // Walks the display's window tree for the windows of `pid` whose role is
  // "main". The tests beside this one make and drop windows on the same
  // display all the time: a window gone while the tree is walked is passed
  // over, where a walk by xwininfo would stop at it and list nothing after.
  static std::vector<unsigned long> find_main_windows(pid_t pid, bool viewable_only) {
    std::vector<unsigned long> found;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) {
      xcb_disconnect(c);
      return found;
    }
    auto atom = [c](const std::string& name) { return intern_atom(c, name); };
    // The property's bytes, none when it or the window is gone.
    auto property = [c](xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
      std::string value;
      xcb_get_property_reply_t* reply =
          xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, 64), nullptr);
      if (reply != nullptr) {
        value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply)));
      }
      std::free(reply);
      return value;
    };
    const xcb_atom_t pid_atom = atom("_NET_WM_PID");
    const xcb_atom_t role_atom = atom("WM_WINDOW_ROLE");
    std::vector<xcb_window_t> to_visit;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0; xcb_screen_next(&it)) {
      to_visit.push_back(it.data->root);
    }
    while (!to_visit.empty()) {
      const xcb_window_t window = to_visit.back();
      to_visit.pop_back();
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
      if (tree == nullptr) continue;  // gone meanwhile
      const xcb_window_t* children = xcb_query_tree_children(tree);
      to_visit.insert(to_visit.end(), children, children + xcb_query_tree_children_length(tree));
      std::free(tree);
      const std::string owner = property(window, pid_atom, XCB_ATOM_CARDINAL);
      if (owner.size() != 4) continue;
      std::uint32_t owner_pid = 0;
      std::memcpy(&owner_pid, owner.data(), 4);
      if (owner_pid != static_cast<std::uint32_t>(pid)) continue;
      if (property(window, role_atom, XCB_ATOM_STRING) != "main") continue;
      if (viewable_only) {
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        const bool viewable =
            attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!viewable) continue;
      }
      found.push_back(window);
    }
    xcb_disconnect(c);
    return found;
  }

  // The live processes whose environment holds `entry`.
  static std::vector<pid_t> processes_with(const std::string& entry) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = process.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string environment = read_file(process.path() / "environ");
      std::size_t at = 0;
      while (at < environment.size()) {
        std::size_t end = environment.find('\0', at);
        if (end == std::string::npos) end = environment.size();
        if (environment.compare(at, end - at, entry) == 0) {
          found.push_back(static_cast<pid_t>(std::stol(name)));
          break;
        }
        at = end + 1;
      }
    }
    return found;
  }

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
    // None of the test's own descriptors: a process the program leaves
    // behind must not hold a pipe the test runner waits on (GLib's test bus
    // watcher keeps the runner's output open until its pipe closes).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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
