#include "support/private_x.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tessavon::testing {

PrivateX::PrivateX(const std::string& screen) {
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "no pipe";
    return;
  }
  server_ = fork();
  if (server_ == 0) {
    close(fds[0]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
           "tcp", "-nolisten", "unix", "-listen", "unix", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 30'000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  display_ = ":" + number;
  xcb_connection_t* conn = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(conn) != 0) {
    xcb_disconnect(conn);
    error_ = "no connection to " + display_;
    return;
  }
  conn_ = conn;
  root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
}

PrivateX::~PrivateX() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
  if (server_ > 0) {
    kill(server_, SIGCONT);
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
  }
}

xcb_window_t PrivateX::make_window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                                   bool mapped) {
  const xcb_window_t window = xcb_generate_id(conn_);
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window, root_, x, y, w, h, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  if (mapped) xcb_map_window(conn_, window);
  return window;
}

void PrivateX::destroy(xcb_window_t window) {
  xcb_destroy_window(conn_, window);
}

xcb_atom_t intern_atom(xcb_connection_t* c, const std::string& name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

xcb_atom_t PrivateX::atom(const std::string& name) {
  return intern_atom(conn_, name);
}

void PrivateX::set_text(xcb_window_t window, const std::string& name, const std::string& type,
                        const std::string& value) {
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window == XCB_WINDOW_NONE ? root_ : window,
                      atom(name), atom(type), 8, static_cast<std::uint32_t>(value.size()),
                      value.data());
}

void PrivateX::set_cardinals(xcb_window_t window, const std::string& name, const std::string& type,
                             const std::vector<std::uint32_t>& values) {
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window == XCB_WINDOW_NONE ? root_ : window,
                      atom(name), atom(type), 32, static_cast<std::uint32_t>(values.size()),
                      values.data());
}

bool PrivateX::own_selection(xcb_window_t window, const std::string& name) {
  const xcb_atom_t selection = atom(name);
  xcb_set_selection_owner(conn_, window, selection, XCB_CURRENT_TIME);
  xcb_get_selection_owner_reply_t* reply =
      xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection), nullptr);
  const bool owned = reply != nullptr && reply->owner == window;
  std::free(reply);
  return owned;
}

void PrivateX::sync() {
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void PrivateX::freeze() {
  kill(server_, SIGSTOP);
}

void PrivateX::thaw() {
  kill(server_, SIGCONT);
}

}  // namespace tessavon::testing
