#pragma once
// The program's own pages in real WebKitGTK: served from the embedded table
// under their policy, with a stand-in for the program's commands that
// answers as each test scripts it, and a steppable clock put into the page
// before any of its scripts run.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "platform/web_view.hpp"
#include "shell/page_shell.hpp"
#include "support/page_wait.hpp"

namespace tessavon::testing {

// The stepped clock's start, in the page's milliseconds.
inline constexpr long long kNow = 1700000000000;

// Replaces the page's timers and Date.now with a clock that moves only when
// `__clock.advance(ms)` is called; `__clock.pending` counts live timers.
inline constexpr const char* kSteppedClock = R"JS((() => {
  let now = 1700000000000;
  let next = 1;
  const timers = new Map();
  Date.now = () => now;
  const add = (fn, ms, every) => {
    const id = next++;
    const wait = Math.max(0, Number(ms) || 0);
    timers.set(id, { fn, at: now + wait, every: every ? Math.max(1, wait) : 0 });
    return id;
  };
  window.setTimeout = (fn, ms) => add(fn, ms, false);
  window.setInterval = (fn, ms) => add(fn, ms, true);
  window.clearTimeout = (id) => { timers.delete(id); };
  window.clearInterval = (id) => { timers.delete(id); };
  window.__clock = {
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
        if (!due) break;
        now = due[1].at;
        if (due[1].every) due[1].at += due[1].every; else timers.delete(due[0]);
        due[1].fn();
      }
      now = end;
    },
    get pending() { return timers.size; },
  };
})();)JS";

// One scripted answer of the stand-in.
struct Scripted {
  bool ok = true;
  std::string json = "null";  // the value, or the rejection (a JSON text)
  bool hold = false;          // kept unanswered until the test answers it
};

inline Scripted resolves(std::string json) {
  return {true, std::move(json), false};
}
inline Scripted rejects(const std::string& sentence) {
  return {false, nlohmann::json(sentence).dump(), false};
}
inline Scripted held() {
  return {true, "null", true};
}

// `object` with `changes` written over it.
inline nlohmann::json with(nlohmann::json object, const nlohmann::json& changes) {
  object.update(changes);
  return object;
}

struct HeldCall {
  platform::PageCall call;
  std::shared_ptr<platform::PageReply> reply;
};

// The page host serving the program's pages, one per process.
class PageStage {
 public:
  // None when there is no display.
  static PageStage* get() {
    static PageStage* stage = [] {
      if (!testing::start_web_views()) return static_cast<PageStage*>(nullptr);
      return new PageStage();  // lives to the end of the process, as WebKit does
    }();
    return stage;
  }

  // Forgets the calls, the scripted answers and the held calls.
  void reset() {
    calls.clear();
    answers.clear();
    held_calls.clear();
  }

  // Web view `label` of window "main", made on first use with the stepped
  // clock and, when `dark`, the website's dark flag set before any script.
  platform::WebView* view(const std::string& label, bool dark = false) {
    auto& host = platform::page_host();
    host.open_window({"main", "main", 1000, 300, false});
    if (auto* existing = host.find_view("main", label)) return existing;
    auto* made = host.add_view("main", label, platform::ViewKind::page);
    made->add_init_script(kSteppedClock);
    if (dark) made->add_init_script("window.__TESSAVON_THEME__ = \"dark\";");
    return made;
  }

  // Loads the program's page `path` into `view`.
  bool open(platform::WebView* view, const std::string& path) {
    return load(view, shell::page_url(path));
  }

  // The argument objects of the calls of `name`, in order.
  std::vector<nlohmann::json> args_of(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& c : calls) {
      if (c.name == name) out.push_back(nlohmann::json::parse(c.args, nullptr, false));
    }
    return out;
  }

  // Answers the first held call of `name`; false when none is held.
  bool answer(const std::string& name, const Scripted& with) {
    for (auto it = held_calls.begin(); it != held_calls.end(); ++it) {
      if (it->call.name != name) continue;
      auto reply = it->reply;
      held_calls.erase(it);
      with.ok ? reply->resolve(with.json) : reply->reject(with.json);
      return true;
    }
    return false;
  }

  std::vector<platform::PageCall> calls;
  std::map<std::string, Scripted> answers;
  std::vector<HeldCall> held_calls;

 private:
  PageStage() {
    auto built = context::build_app_context("http://127.0.0.1:9");
    if (!built) throw std::runtime_error(built.error());
    app_.emplace(std::move(built.value()));
    platform::PageHostConfig config;
    config.scheme = std::string(context::kPagesScheme);
    config.serve = [this](const std::string& path) -> std::optional<platform::ServedFile> {
      auto body = app_->assets.get(path);
      if (!body) return std::nullopt;
      return platform::ServedFile{std::move(*body), shell::content_type_of(path),
                                  context::page_policy(*app_, path)};
    };
    config.on_call = [this](platform::PageCall call, std::shared_ptr<platform::PageReply> reply) {
      calls.push_back(call);
      if (call.name == "event:listen" || call.name == "event:unlisten") {
        reply->resolve("null");
        return;
      }
      auto it = answers.find(call.name);
      if (it == answers.end()) {
        reply->reject(nlohmann::json("No answer for " + call.name + ".").dump());
      } else if (it->second.hold) {
        held_calls.push_back({std::move(call), std::move(reply)});
      } else if (it->second.ok) {
        reply->resolve(it->second.json);
      } else {
        reply->reject(it->second.json);
      }
    };
    platform::page_host().configure(std::move(config));
  }

  std::optional<context::AppContext> app_;
};

// Fixture base: the stage, fresh answers for each test.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(PageStage::get(), nullptr) << "no display";
    stage().reset();
  }
  static PageStage& stage() { return *PageStage::get(); }

  // The page's value of `expression` as JSON text.
  static std::string value(platform::WebView* view, const std::string& expression) {
    return js(view, "return " + expression + ";");
  }
  // The arguments of the calls of `name`, once there are at least `count`.
  static std::vector<nlohmann::json> calls_of(const std::string& name, std::size_t count) {
    (void)spin_until([&] { return stage().args_of(name).size() >= count; },
                     std::chrono::seconds(10));
    return stage().args_of(name);
  }
  // Sends event `name` and waits until the page has taken it.
  static void send(platform::WebView* view, const std::string& name,
                   const nlohmann::json& payload) {
    view->emit(name, payload.dump());
    (void)value(view, "1");
  }
  static void click(platform::WebView* view, const std::string& id) {
    (void)value(view, "document.getElementById('" + id + "').click()");
  }
  // Waits until `expression` is true in the page.
  static bool until(platform::WebView* view, const std::string& expression) {
    return spin_until([&] { return value(view, expression) == "true"; });
  }
};

}  // namespace tessavon::testing
