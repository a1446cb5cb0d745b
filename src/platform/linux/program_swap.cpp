#include "platform/program_swap.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/read_file.hpp"

extern char** environ;

namespace tessavon::platform {
namespace {

std::shared_ptr<spdlog::logger> program_swap_logger() {
  return log::get("platform::program_swap");
}

// The environment variable that hands the new program its end of the
// watchdog's line.
constexpr const char* kWatchVariable = "TESSAVON_START_WATCH_FD";
// The environment variable that tells the previous version, started again
// by the watchdog, which version did not start.
constexpr const char* kPutBackVariable = "TESSAVON_UPDATE_PUT_BACK";

std::mutex g_mutex;
std::optional<RestartPlan> g_restart;  // under g_mutex
int g_watch_fd = -1;                   // this start's end of the watchdog's line
bool g_watched = false;                // whether a watchdog watches this start

std::vector<char*> argv_of(std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return argv;
}

// Starts the watchdog detached (a grandchild, so that no one has to wait
// for it); only exec-safe calls between fork and exec.
bool start_watchdog(std::vector<std::string> arguments) {
  std::vector<char*> argv = argv_of(arguments);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

std::string os_error(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// The version in the VERSION file of the copy at `root`: its first line,
// digits and dots only; empty when it cannot be read.
std::string version_of(const std::filesystem::path& root) {
  const auto written = read_whole_file(root / "VERSION");
  if (!written) return {};
  const std::string line = written->substr(0, written->find('\n'));
  if (line.empty() || line.size() > 64 ||
      line.find_first_not_of("0123456789.") != std::string::npos)
    return {};
  return line;
}

// Waits for `pid` to end and gives its status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<std::string> program_output(const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds within) {
  constexpr std::size_t kMostOutput = 4096;
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = argv_of(all);

  int line[2];
  if (::pipe2(line, O_CLOEXEC) != 0) return internal("no pipe: " + os_error(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, line[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(line[1]);
  if (spawned != 0) {
    ::close(line[0]);
    return internal("it could not be started: " + os_error(spawned));
  }

  // Its output is read until the line closes; then it must end, all within
  // the time given.
  const auto until = std::chrono::steady_clock::now() + within;
  auto left_ms = [&until] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
  };
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::string output;
  bool open = true;
  bool in_time = true;
  while (open) {
    pollfd wait{line[0], POLLIN, 0};
    const int ready = ::poll(&wait, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      in_time = false;
      break;
    }
    char block[1024];
    const ssize_t got = ::read(line[0], block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      open = false;
    } else if (output.size() < kMostOutput) {
      output.append(block, std::min(static_cast<std::size_t>(got), kMostOutput - output.size()));
    }
  }
  ::close(line[0]);
  if (in_time && ended >= 0) {
    pollfd wait{ended, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&wait, 1, left_ms());
    } while (ready < 0 && errno == EINTR);
    in_time = ready > 0;
  }
  if (ended >= 0) ::close(ended);
  if (!in_time) {
    ::kill(pid, SIGKILL);
    reap(pid);
    return internal(fmt::format("it did not answer within {} ms", within.count()));
  }
  const int status = reap(pid);
  if (WIFSIGNALED(status)) return internal(fmt::format("it ended by signal {}", WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return internal(fmt::format("it ended with status {}", WEXITSTATUS(status)));
  }
  return output;
}

int exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return errno;
  return 0;
}

void request_restart(RestartPlan plan) {
  std::lock_guard lock(g_mutex);
  g_restart = std::move(plan);
}

int restart_if_requested(std::vector<std::string> arguments) {
  std::optional<RestartPlan> plan;
  {
    std::lock_guard lock(g_mutex);
    plan.swap(g_restart);
  }
  if (!plan) return 0;
  const auto program = plan->root / "bin" / "tessavon";
  if (arguments.empty()) arguments.emplace_back();
  arguments.front() = program.string();

  int line[2];
  if (::pipe2(line, O_CLOEXEC) != 0) return errno;
  std::vector<std::string> watchdog = {(plan->previous / "bin" / "tessavon").string(),
                                       kWatchdogFlag,
                                       std::to_string(line[0]),
                                       std::to_string(::getpid()),
                                       plan->root.string(),
                                       plan->previous.string(),
                                       "--"};
  watchdog.insert(watchdog.end(), arguments.begin(), arguments.end());
  // The watchdog keeps the reading end across its exec; this process keeps
  // the writing end across its own.
  ::fcntl(line[0], F_SETFD, 0);
  const bool watched = start_watchdog(std::move(watchdog));
  ::close(line[0]);
  if (watched) {
    ::fcntl(line[1], F_SETFD, 0);
    ::setenv(kWatchVariable, std::to_string(line[1]).c_str(), 1);
  } else {
    program_swap_logger()->warn(
        "the update's watchdog did not start; the new version starts unwatched");
  }
  std::vector<char*> argv = argv_of(arguments);
  ::execv(program.c_str(), argv.data());
  const int error = errno;
  // The watchdog sees its line close and puts the previous copy back.
  ::unsetenv(kWatchVariable);
  ::close(line[1]);
  return error;
}

int run_watchdog(const std::vector<std::string>& arguments, std::chrono::seconds confirm_within) {
  // The program, the flag, the line, the new program's process, the
  // installed folder, the previous copy, "--", then the program's arguments.
  if (arguments.size() < 8 || arguments[6] != "--") return 2;
  const int fd = std::atoi(arguments[2].c_str());
  const pid_t pid = static_cast<pid_t>(std::atol(arguments[3].c_str()));
  const std::filesystem::path root = arguments[4];
  const std::filesystem::path previous = arguments[5];
  std::vector<std::string> start(arguments.begin() + 7, arguments.end());

  pollfd wait{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&wait, 1, static_cast<int>(confirm_within.count() * 1000));
  } while (ready < 0 && errno == EINTR);
  char confirmed = 0;
  if (ready > 0 && ::read(fd, &confirmed, 1) == 1) {
    std::error_code ignored;
    std::filesystem::remove_all(previous, ignored);
    return 0;
  }
  if (ready == 0) {
    program_swap_logger()->warn(
        "the new version did not confirm its start in {} seconds; it is stopped",
        confirm_within.count());
    ::kill(pid, SIGKILL);
  } else {
    program_swap_logger()->warn("the new version ended before it confirmed its start");
  }
  const std::string failed = version_of(root);
  if (const int error = exchange_folders(previous, root)) {
    program_swap_logger()->error("the previous version could not be put back: os error {}", error);
    return 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(previous, ignored);
  program_swap_logger()->info("the previous version is back in {}; it starts again", root.string());
  ::setenv(kPutBackVariable, failed.c_str(), 1);
  const auto program = root / "bin" / "tessavon";
  start.front() = program.string();
  std::vector<char*> argv = argv_of(start);
  ::execv(program.c_str(), argv.data());
  return 1;
}

bool take_start_watch() {
  const char* value = std::getenv(kWatchVariable);
  if (value == nullptr) return false;
  g_watch_fd = std::atoi(value);
  ::unsetenv(kWatchVariable);
  if (g_watch_fd <= 2 || ::fcntl(g_watch_fd, F_SETFD, FD_CLOEXEC) != 0) {
    g_watch_fd = -1;
    return false;
  }
  g_watched = true;
  return true;
}

std::optional<std::string> take_put_back_version() {
  const char* value = std::getenv(kPutBackVariable);
  if (value == nullptr) return std::nullopt;
  std::string version = value;
  ::unsetenv(kPutBackVariable);
  return version;
}

bool start_is_watched() {
  return g_watched;
}

void confirm_start() {
  if (g_watch_fd < 0) return;
  const char confirmed = 1;
  if (::write(g_watch_fd, &confirmed, 1) != 1) {
    program_swap_logger()->warn("the update's watchdog could not be told that the start succeeded");
  }
  ::close(g_watch_fd);
  g_watch_fd = -1;
}

}  // namespace tessavon::platform
