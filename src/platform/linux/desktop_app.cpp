// The desktop application on Linux: a GtkApplication that handles command
// lines, so that a second launch hands its arguments to the first over the
// session bus and ends. Without a session bus GApplication would quietly run
// a second copy, so the first copy also holds a lock file in the runtime
// folder, and a copy that cannot take it ends.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "base/log.hpp"
#include "platform/desktop_app.hpp"
#include "platform/folders.hpp"
#include "platform/linux/webkit_library.hpp"
#include "platform/main_thread.hpp"

namespace tessavon::platform {
namespace {

constexpr guint kSignalGraceSeconds = 10;

auto desktop_app_logger() {
  static auto log = log::get("platform::desktop_app");
  return log;
}

struct Running {
  GtkApplication* app = nullptr;
  AppHandlers handlers;
  int exit_code = 0;
  int lock_fd = -1;
  bool ready = false;
  bool quitting = false;
  int signals = 0;
};

Running* g_running = nullptr;  // main thread only

// Chooses GTK's display back end: X11, which window positions, global
// shortcuts and screen pictures need; Wayland only where there is no X11.
void choose_backend() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && wayland != nullptr && *wayland != '\0') {
    desktop_app_logger()->warn(
        "no X11 display in this Wayland session, so window positions, global shortcuts and "
        "screen pictures are unavailable");
    gdk_set_allowed_backends("wayland");
    return;
  }
  gdk_set_allowed_backends("x11");
}

bool take_lock(const std::string& app_id, Running& running) {
  const auto path = runtime_folder() / (app_id + ".lock");
  // A link planted at the lock's name is not followed: the lock would make its target.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ELOOP) {
    desktop_app_logger()->warn("the instance lock {} is a symbolic link, so it is not used",
                               path.string());
    return true;
  }
  if (fd < 0) {
    // Without the lock the session bus alone keeps one copy.
    desktop_app_logger()->warn("the instance lock {} could not be opened: {}", path.string(),
                               g_strerror(errno));
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  running.lock_fd = fd;
  return true;
}

void end_loop(int code) {
  if (g_running == nullptr || g_running->app == nullptr) return;
  g_running->exit_code = code;
  g_application_quit(G_APPLICATION(g_running->app));
}

gboolean on_signal(gpointer) {
  Running& running = *g_running;
  ++running.signals;
  if (running.signals > 1) {
    desktop_app_logger()->warn("a second signal came, so Tessavon ends at once");
    desktop_app_logger()->flush();
    _exit(0);
  }
  desktop_app_logger()->info("asked to quit by a signal");
  if (running.handlers.on_quit_signal) running.handlers.on_quit_signal();
  // Should the clean quit not come, the program ends after a grace period.
  g_timeout_add_seconds(
      kSignalGraceSeconds,
      +[](gpointer) -> gboolean {
        desktop_app_logger()->warn("the quit did not finish in {} seconds, so Tessavon ends now",
                                   kSignalGraceSeconds);
        end_loop(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  return G_SOURCE_CONTINUE;
}

// SIGUSR1 and SIGUSR2 mean nothing to this program; left to their default
// they would end the program without the quit, so they are ignored here.
gboolean on_user_signal(gpointer signal) {
  desktop_app_logger()->info("a user signal ({}) came and is ignored",
                             GPOINTER_TO_INT(signal) == SIGUSR2 ? "SIGUSR2" : "SIGUSR1");
  return G_SOURCE_CONTINUE;
}

std::vector<std::string> arguments_of(GApplicationCommandLine* line) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

int on_command_line(GApplication* app, GApplicationCommandLine* line, gpointer) {
  Running& running = *g_running;
  if (g_application_command_line_get_is_remote(line)) {
    const gchar* cwd = g_application_command_line_get_cwd(line);
    if (running.ready && running.handlers.on_second_launch) {
      running.handlers.on_second_launch(arguments_of(line), cwd != nullptr ? cwd : "");
    }
    return 0;
  }
  if (running.ready || running.quitting) return 0;
  g_application_hold(app);  // closing the last window never ends the program
  running.ready = true;
  auto started = running.handlers.on_ready(arguments_of(line));
  if (!started) {
    std::fprintf(stderr, "Tessavon could not start: %s\n", started.error().c_str());
    desktop_app_logger()->error("panic: {}", started.error());
    end_loop(1);
    return 1;
  }
  return 0;
}

void on_startup(GApplication* app, gpointer data) {
  Running& running = *g_running;
  if (!take_lock(*static_cast<std::string*>(data), running)) {
    desktop_app_logger()->info("Tessavon is already running for this user, so this launch ends");
    running.quitting = true;
    g_application_quit(app);
    return;
  }
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  // A closed terminal or the end of the session.
  g_unix_signal_add(SIGHUP, on_signal, nullptr);
  g_unix_signal_add(SIGUSR1, on_user_signal, GINT_TO_POINTER(SIGUSR1));
  g_unix_signal_add(SIGUSR2, on_user_signal, GINT_TO_POINTER(SIGUSR2));
  // The web engine's signal, which it stops its threads with, from outside.
  guard_gc_signal();
}

void on_shutdown(GApplication*, gpointer) {
  Running& running = *g_running;
  if (running.ready && running.handlers.on_exit) running.handlers.on_exit();
}

}  // namespace

int run_app(const std::string& app_id, int argc, char** argv, AppHandlers handlers) {
  choose_backend();
  choose_web_renderer();
  if (!gtk_init_check(&argc, &argv)) {
    // A start from a terminal with no display is the user's ordinary mistake,
    // not a fault of the program: the one sentence says it, nothing more.
    std::fprintf(stderr, "Tessavon could not start: there is no display to show it on\n");
    return 1;
  }
  Running running;
  running.handlers = std::move(handlers);
  g_running = &running;
  std::string id = app_id;
  running.app = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(running.app, "startup", G_CALLBACK(on_startup), &id);
  g_signal_connect(running.app, "command-line", G_CALLBACK(on_command_line), nullptr);
  g_signal_connect(running.app, "shutdown", G_CALLBACK(on_shutdown), nullptr);
  int status = g_application_run(G_APPLICATION(running.app), argc, argv);
  // A start that found Tessavon running handed its command line over (it
  // neither started here nor ended at the lock), and the running one came
  // forward; nothing else of this start says so.
  if (status == 0 && !running.ready && !running.quitting) {
    desktop_app_logger()->info(
        "Tessavon is already running for this user, so this start brought it forward and ends");
  }
  if (running.ready || running.exit_code != 0) status = running.exit_code;
  g_object_unref(running.app);
  running.app = nullptr;
  if (running.lock_fd >= 0) ::close(running.lock_fd);
  g_running = nullptr;
  return status;
}

void quit_app(int code) {
  run_on_main([code] { end_loop(code); });
}

std::string program_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

}  // namespace tessavon::platform
