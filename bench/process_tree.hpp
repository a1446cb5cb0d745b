#pragma once
// The CPU time of a tree of processes, and a command's output: what the
// benchmarks that measure other programs beside ours share.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tessavon::bench {

// The nanoseconds run so far by every thread of process `root` and of the
// processes below it (/proc/PID/task/TID/schedstat): a figure that the
// machine's load changes far less than a wall time. Threads and processes
// that have ended no longer count.
inline double tree_cpu_ns(pid_t root = ::getpid()) {
  namespace fs = std::filesystem;
  std::map<long, std::vector<long>> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::stol(name));
  }
  double total = 0;
  std::vector<long> todo = {static_cast<long>(root)};
  while (!todo.empty()) {
    const long pid = todo.back();
    todo.pop_back();
    for (long child : children[pid]) todo.push_back(child);
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::ifstream schedstat(task.path() / "schedstat");
      double run_ns = 0;
      if (schedstat >> run_ns) total += run_ns;
    }
  }
  return total;
}

// What `command` writes on its output, its last line's end dropped.
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace tessavon::bench
