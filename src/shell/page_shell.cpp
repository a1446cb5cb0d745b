#include "shell/page_shell.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "platform/main_thread.hpp"
#include "platform/monitors.hpp"
#include "service/live.hpp"
#include "shell/window_place.hpp"
#include "shell/windows/bar_window.hpp"
#include "shell/windows/main_window.hpp"

namespace tessavon::shell {
namespace {

auto page_shell_logger() {
  static auto log = log::get("shell");
  return log;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool is_shell_command(std::string_view name) {
  return name == context::kEventListen || name == context::kEventUnlisten ||
         name == context::kEventEmit || name == context::kWindowOuterPosition ||
         name == context::kWindowSetPosition;
}

// The one event a page may send to the others.
constexpr std::string_view kPageEvent = "panel-changed";

constexpr std::string_view kRecorderState = "recorder-state";

// The windows whose pages are sent no recorder state while hidden: the
// newest goes to them as the window shows.
constexpr std::array<const char*, 2> kStateWaitsForShow{kMainWindow, kBarWindow};

// The recorder's state as the status strip shows it: without the level
// meters, which move four times a second while a recording hears anything,
// and without the newest lines, which the strip hears as lines.
std::string strip_state(const std::string& state) {
  auto shown = nlohmann::json::parse(state, nullptr, false);
  if (!shown.is_object()) return state;
  shown.erase("levels");
  shown.erase("lines");
  return shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string page_url(std::string_view path) {
  return std::string(context::kPagesOrigin) + std::string(path);
}

std::string content_type_of(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html; charset=utf-8";
  if (ends_with(path, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with(path, ".css")) return "text/css; charset=utf-8";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".json")) return "application/json";
  return "application/octet-stream";
}

PageShell::PageShell(platform::PageHost& host, const context::AppContext& context,
                     const CommandBodies& commands)
    : host_(host), context_(context), commands_(commands) {}

PageShell::~PageShell() {
  *live_ = false;
  if (started_) host_.configure({std::string(context::kPagesScheme), {}, {}});
}

void PageShell::start() {
  started_ = true;
  platform::PageHostConfig config;
  config.scheme = std::string(context::kPagesScheme);
  config.serve = [this](const std::string& path) { return serve(path); };
  config.on_call = [this](platform::PageCall call, std::shared_ptr<platform::PageReply> reply) {
    on_call(std::move(call), std::move(reply));
  };
  host_.configure(std::move(config));
}

std::optional<platform::ServedFile> PageShell::serve(const std::string& path) const {
  auto body = context_.assets.get(path);
  if (!body) {
    page_shell_logger()->info("no page at {}", path);
    return std::nullopt;
  }
  return platform::ServedFile{std::move(*body), content_type_of(path),
                              context::page_policy(context_, path)};
}

void PageShell::on_call(platform::PageCall call, std::shared_ptr<platform::PageReply> reply) {
  // The name is looked up once: its row, or the shell's own command.
  const CommandRow* row = find_command(call.name);
  if (row == nullptr && !is_shell_command(call.name)) {
    reply->reject(json_string(unknown_command_sentence(call.name)));
    return;
  }
  const context::Caller caller{call.window, call.view, call.url};
  if (!context_.permissions.allows(call.name, caller)) {
    page_shell_logger()->info("{} refused to web view {} of window {}", call.name, call.view,
                              call.window);
    reply->reject(json_string(refused_command_sentence(call.name)));
    return;
  }
  if (row == nullptr) {
    shell_command(call, *reply);
    return;
  }
  run_page_command(commands_, *row, call.args, std::move(reply));
}

void PageShell::shell_command(const platform::PageCall& call, platform::PageReply& reply) {
  // Listening is kept by the page itself; the check above is what counts.
  if (call.name == context::kEventListen || call.name == context::kEventUnlisten) {
    reply.resolve("null");
    return;
  }
  if (call.name == context::kEventEmit) {
    auto args = nlohmann::json::parse(call.args, nullptr, false);
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
      reply.reject(json_string("The call to emit needs event as a text."));
      return;
    }
    if (args["event"].get<std::string>() != kPageEvent) {
      reply.reject(json_string("A page may only send the event panel-changed."));
      return;
    }
    const auto payload = args.contains("payload") ? args["payload"] : nlohmann::json();
    deliver(std::string(kPageEvent),
            payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    reply.resolve("null");
    return;
  }
  window_command(call, reply);
}

// A page's own window, never another's: the window is the caller's, whatever
// the arguments say. Positions are the outer frame's top-left corner in
// logical points.
void PageShell::window_command(const platform::PageCall& call, platform::PageReply& reply) {
  if (call.name == context::kWindowOuterPosition) {
    const auto at = host_.window_position(call.window);
    if (!at) {
      reply.reject(json_string("The window is gone."));
      return;
    }
    reply.resolve(nlohmann::json{{"x", at->x}, {"y", at->y}, {"scale", at->scale}}.dump());
    return;
  }
  // Window positions stay within what any screen can hold.
  constexpr double kFar = 1'000'000;
  auto args = nlohmann::json::parse(call.args, nullptr, false);
  auto coordinate = [&args](const char* key) -> std::optional<int> {
    if (!args.is_object() || !args.contains(key) || !args[key].is_number()) return std::nullopt;
    const double v = args[key].get<double>();
    if (!std::isfinite(v) || std::fabs(v) > kFar) return std::nullopt;
    return static_cast<int>(std::lround(v));
  };
  const auto x = coordinate("x");
  const auto y = coordinate("y");
  if (!x || !y) {
    reply.reject(json_string("The position needs x and y as numbers."));
    return;
  }
  // It goes only where it shows whole on a monitor's work area: dragged
  // against an edge it stops there, and it is never let go of partly off
  // the screen. (The one page that moves its window is the floating bar's,
  // whose window has no frame: its size is its frame's.)
  PointFrame to{*x, *y, 0, 0};
  if (const auto size = host_.window_size(call.window)) {
    to = fit_on_monitor({*x, *y, size->first, size->second}, platform::list_monitors());
  }
  if (!host_.move_window(call.window, to.x, to.y)) {
    reply.reject(json_string("The window is gone."));
    return;
  }
  reply.resolve("null");
}

namespace {

// How many events of `name` may wait for a page.
std::size_t kept_waiting(std::string_view name) {
  // Each line counts, but a page shows no more than the transcript keeps.
  if (name == "live-line") return kLiveLineCap;
  // Every other event carries a whole state: the newest is all a page needs.
  return 1;
}

}  // namespace

Status PageShell::emit(std::string_view name, std::string_view payload) {
  bool post = false;
  {
    std::lock_guard guard(outbox_->lock);
    outbox_->events.push(std::string(name), std::string(payload), kept_waiting(name));
    post = !std::exchange(outbox_->posted, true);
  }
  // One job on the main loop takes whatever waits by the time it runs.
  if (post) {
    platform::run_on_main([this, live = live_, outbox = outbox_] {
      std::vector<WaitingEvents::Event> events;
      {
        std::lock_guard guard(outbox->lock);
        events = outbox->events.take();
        outbox->posted = false;
      }
      if (!*live) return;
      for (const auto& event : events) deliver(event.name, event.payload);
    });
  }
  return {};
}

std::size_t PageShell::waiting_events() const {
  std::lock_guard guard(outbox_->lock);
  return outbox_->events.size();
}

bool PageShell::hears(platform::WebView& view, std::string_view name) const {
  const context::Caller listener{view.window_label(), view.label(), view.url()};
  // Only the program's own pages hear events, and only those allowed to listen.
  if (!context::is_local_page(listener.url)) return false;
  if (!context_.permissions.allows(context::kEventListen, listener)) return false;
  // The snapshot carries the account and the meeting: never to a web site's view.
  return name != kRecorderState || (listener.view != kPortalView && listener.window != "coach");
}

void PageShell::send_state(platform::WebView& view, bool showing) {
  const std::string& window = view.window_label();
  const std::string key = window + "/" + view.label();
  const bool waits = std::find(kStateWaitsForShow.begin(), kStateWaitsForShow.end(), window) !=
                     kStateWaitsForShow.end();
  if (waits && !showing && !host_.window_visible(window)) {
    // Nothing of it is on screen: the newest goes to it as its window shows.
    state_sent_.erase(key);
    return;
  }
  std::string shown =
      window == kMainWindow && view.label() == kStatusView ? strip_state(state_) : state_;
  auto sent = state_sent_.find(key);
  if (sent != state_sent_.end() && sent->second == shown) return;
  view.emit(std::string(kRecorderState), shown, kept_waiting(kRecorderState));
  state_sent_[key] = std::move(shown);
}

void PageShell::deliver(const std::string& name, const std::string& payload) {
  if (name == kRecorderState) {
    state_ = payload;
    if (shows_.empty()) {
      // The windows' shows are watched from the first state on, for every
      // window built under their labels since or later.
      for (const char* window : kStateWaitsForShow) {
        platform::WindowEvents events;
        events.showing = [this, live = live_, label = std::string(window)] {
          if (!*live || state_.empty()) return;
          for (platform::WebView* view : host_.views()) {
            if (view->window_label() == label && hears(*view, kRecorderState)) {
              send_state(*view, true);
            }
          }
        };
        shows_.push_back(host_.subscribe(window, std::move(events)));
      }
    }
  }
  for (platform::WebView* view : host_.views()) {
    if (!hears(*view, name)) continue;
    if (name == kRecorderState) {
      send_state(*view, false);
      continue;
    }
    view->emit(name, payload, kept_waiting(name));
  }
}

void PageShell::run_portal_script(const std::string& script) {
  platform::run_on_main([this, live = live_, script] {
    if (!*live) return;
    if (auto* portal = host_.find_view(kMainWindow, kPortalView)) {
      portal->eval(script);
    }
  });
}

}  // namespace tessavon::shell
