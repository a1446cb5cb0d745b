#pragma once
// The shell of the web pages: serves the program's own pages with their
// policy, checks every page call against the permission table and hands it
// to the command handler, answers the shell's own commands (events), and
// delivers events to the pages that may hear them.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/waiting_events.hpp"
#include "context/app_context.hpp"
#include "platform/page_events.hpp"
#include "platform/web_view.hpp"
#include "shell/commands/command_table.hpp"

namespace tessavon::shell {

// The address of the program's page at `path` ("/status.html").
std::string page_url(std::string_view path);

// The content type the page host serves a file of `path` with.
std::string content_type_of(std::string_view path);

class PageShell final : public platform::PageEvents {
 public:
  // `host`, `context` and `commands` outlive the shell; bodies may join
  // `commands` after it is made.
  PageShell(platform::PageHost& host, const context::AppContext& context,
            const CommandBodies& commands);
  // Takes the shell's handlers off the page host.
  ~PageShell() override;
  PageShell(const PageShell&) = delete;
  PageShell& operator=(const PageShell&) = delete;

  // Configures the page host: the scheme, the files, the calls. Main
  // thread, once, before the first web view.
  void start();

  // Emits `name` with `payload` (JSON text) to every one of the program's
  // own pages allowed to listen; from any thread. "recorder-state" never
  // goes to the portal or the coaching window, and each page is sent only
  // the changes it shows: the status strip shows no level meters and no
  // lines of the state, and a page of window "main" or "bar" while its
  // window is hidden shows nothing (it is sent the newest state as its
  // window shows). Events wait for the main loop, and then for each page,
  // in bounded room: of a "live-line" the newest 2,000 (as many as the
  // transcript keeps), of any other event (a whole state) the newest.
  Status emit(std::string_view name, std::string_view payload) override;

  // How many events wait for the main loop now.
  std::size_t waiting_events() const;

  // The same, on the main thread.
  void deliver(const std::string& name, const std::string& payload);

  // Runs `script` in web view "portal" of window "main" when it exists;
  // from any thread.
  void run_portal_script(const std::string& script);

  // The program's file at `path` with its content type and policy.
  std::optional<platform::ServedFile> serve(const std::string& path) const;

  // One call of a page (the host's handler); main thread.
  void on_call(platform::PageCall call, std::shared_ptr<platform::PageReply> reply);

 private:
  void shell_command(const platform::PageCall& call, platform::PageReply& reply);
  void window_command(const platform::PageCall& call, platform::PageReply& reply);
  // Whether `view` may hear `name`.
  bool hears(platform::WebView& view, std::string_view name) const;
  // Sends `view` the newest recorder state as it shows it, unless that is
  // what it was sent last; `showing` while its window is about to show.
  void send_state(platform::WebView& view, bool showing);

  platform::PageHost& host_;
  const context::AppContext& context_;
  const CommandBodies& commands_;
  bool started_ = false;
  // False once the shell is gone: a delivery or script still queued on the
  // main loop then does nothing.
  std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);
  // Events emitted from any thread, until the main loop takes them; one
  // job is posted for them at a time.
  struct Outbox {
    mutable std::mutex lock;
    WaitingEvents events;  // under lock
    bool posted = false;   // under lock
  };
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
  // Main thread: the newest recorder state, what each page ("window/view")
  // was sent of it last, and the shows of the windows whose pages wait for
  // it while hidden.
  std::string state_;
  std::map<std::string, std::string> state_sent_;
  std::vector<platform::WindowSubscription> shows_;
};

}  // namespace tessavon::shell
