#include "meeting_apps/call_probe.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "meeting_apps/tables.hpp"
#include "platform/audio_server.hpp"
#include "platform/window_list.hpp"

namespace tessavon {
namespace {

// The probe's lines are known by the recorder's target.
std::shared_ptr<spdlog::logger> call_probe_logger() {
  return log::get("recorder");
}

// Browser programs that the second source may name.
constexpr std::array<std::string_view, 8> kOtherBrowsers = {
    "chrome.exe", "msedge.exe",  "firefox.exe", "brave.exe",
    "opera.exe",  "vivaldi.exe", "arc.exe",     "chromium.exe",
};

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

template <class T>
bool listed(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

template <class T>
void add_once(std::vector<T>& list, T value) {
  if (!listed(list, value)) list.push_back(std::move(value));
}

void push_fact(std::vector<CallFact>& facts, CallFact fact) {
  for (const auto& f : facts) {
    if (f.app == fact.app) return;
  }
  facts.push_back(std::move(fact));
}

bool has_title_call(const std::vector<TitleCall>& calls, const TitleCall& call) {
  return listed(calls, call);
}

bool key_matches(const std::vector<std::string>& keys, std::string_view text) {
  const std::string folded = alnum_lower(text);
  for (const auto& key : keys) {
    if (contains_text(folded, key)) return true;
  }
  return false;
}

bool window_matches_browser(bool web_view, std::optional<std::string_view> word,
                            const ProbeWindow& window) {
  if (web_view) return !window.owner.empty() && !browser_name_key(window.owner);
  return browser_name_key(window.owner) == word;
}

bool is_excepted(const CallFact& fact, const std::vector<std::string>& keys,
                 const std::vector<MicHolder>& candidates,
                 const std::vector<ProbeWindow>& windows) {
  if (!fact.browser) {
    for (const auto& c : candidates) {
      if (call_app_of_owner(c.name) == fact.app && key_matches(keys, base_name(c.name))) {
        return true;
      }
    }
    return false;
  }
  for (const auto& c : candidates) {
    const std::string base = base_name(c.name);
    if (call_app_of_owner(c.name) != CallApp::Browser || base != *fact.browser) continue;
    if (key_matches(keys, base)) return true;
    const auto word = browser_name_key(base);
    const bool web_view = word == "webview";
    std::vector<const ProbeWindow*> wins;
    for (const auto& w : windows) {
      if (window_matches_browser(web_view, word, w)) wins.push_back(&w);
    }
    const bool key_in_titles = std::any_of(wins.begin(), wins.end(), [&](const ProbeWindow* w) {
      return key_matches(keys, w->title);
    });
    if (!key_in_titles) continue;
    if (web_view) return true;
    // Another call window in the same browser that no exception covers keeps the fact.
    const bool other_call = std::any_of(wins.begin(), wins.end(), [&](const ProbeWindow* w) {
      return call_app_of_title(w->title) && !key_matches(keys, w->title);
    });
    if (!other_call) return true;
  }
  return false;
}

// The probe's run on the blocking pool, with its failure (a throw too) as a value.
asio::awaitable<Result<ProbeResult>> probe_on_pool(asio::thread_pool& pool,
                                                   std::shared_ptr<CallProbe> probe,
                                                   std::vector<std::string> watch,
                                                   std::vector<std::string> exceptions) {
  auto job = [probe = std::move(probe), watch = std::move(watch),
              exceptions = std::move(exceptions)]() -> ProbeResult {
    return probe_microphone_users(*probe, watch, exceptions);
  };
  co_return co_await run_blocking(pool, std::move(job));
}

}  // namespace

std::vector<std::string> CallProbe::microphone_users() {
  std::vector<std::string> names;
  for (auto& holder : microphone_holders()) names.push_back(std::move(holder.name));
  return names;
}

CallEntry call_entry(const CallFact& fact) {
  return CallEntry{fact.app, fact.via, fact.browser};
}

std::string base_name(const std::string& name) {
  const auto cut = name.find_last_of("/\\#");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

ProbeResult empty_probe_result(std::vector<std::string> watch) {
  ProbeResult result;
  result.watch = std::move(watch);
  return result;
}

namespace {

// The calls of `candidates` (the microphone's holders); none when naming them
// needs the window list and `may_list_windows` is false.
std::optional<ProbeResult> name_calls(CallProbe& probe, std::vector<MicHolder> candidates,
                                      const std::vector<std::string>& watch,
                                      const std::vector<std::string>& exceptions,
                                      bool may_list_windows) {
  ProbeResult r = empty_probe_result(watch);

  // 1. Candidates: the holders, then what only the second source names.
  for (const auto& s : probe.other_holders()) {
    if (contains_text(lower_text(s), "webview")) continue;
    const auto app = call_app_of_owner(s);
    if (!app) continue;
    if (*app == CallApp::Browser &&
        std::none_of(kOtherBrowsers.begin(), kOtherBrowsers.end(),
                     [&](std::string_view b) { return equals_ascii_ci(s, b); })) {
      continue;
    }
    const bool covered = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
      return *app == CallApp::Browser ? equals_ascii_ci(base_name(c.name), s)
                                      : call_app_of_owner(c.name) == app;
    });
    if (covered) continue;
    if (std::any_of(r.extra.begin(), r.extra.end(),
                    [&](const auto& e) { return equals_ascii_ci(e, s); })) {
      continue;
    }
    r.extra.push_back(s);
  }
  for (const auto& s : r.extra) candidates.push_back(MicHolder{s, std::nullopt});

  // 2. Window titles only when a browser holds the microphone.
  std::vector<ProbeWindow> windows;
  const bool browser_holds = std::any_of(candidates.begin(), candidates.end(), [](const auto& c) {
    return call_app_of_owner(c.name) == CallApp::Browser;
  });
  if (browser_holds) {
    if (!may_list_windows) return std::nullopt;
    windows = probe.windows();
  }

  // 3. The holders.
  for (const auto& c : candidates) {
    const std::string base = base_name(c.name);
    add_once(r.holders, base);
    const auto app = call_app_of_owner(c.name);
    if (!app) continue;
    if (*app == CallApp::Browser) {
      const bool known = std::any_of(r.browsers.begin(), r.browsers.end(),
                                     [&](const auto& b) { return b.name == base; });
      if (!known) r.browsers.push_back(BrowserHolder{base, c.tag});
    } else {
      add_once(r.apps, *app);
      push_fact(r.facts, CallFact{fmt::format("{} has the microphone", call_app_display_name(*app)),
                                  std::nullopt, std::nullopt, *app});
    }
  }

  // 4. Calls in the browser's windows.
  if (!r.browsers.empty()) {
    const std::string& b = r.browsers.front().name;
    bool titled = false;
    for (const auto& w : windows) {
      const auto app = call_app_of_title(w.title);
      if (!app) continue;
      titled = true;
      auto code = *app == CallApp::Meet ? meet_code_in_title(w.title) : std::nullopt;
      TitleCall call{*app, code};
      if (!has_title_call(r.title_calls, call)) r.title_calls.push_back(call);
      push_fact(r.facts,
                CallFact{fmt::format("{} in {}", call_app_display_name(*app), b), b, code, *app});
    }
    if (!titled) {
      push_fact(r.facts, CallFact{fmt::format("{} has the microphone", b), b, std::nullopt,
                                  CallApp::Browser});
    }
  }

  // 5. The watch list.
  std::vector<CallFact> watched;
  for (auto& fact : r.facts) {
    if (listed(watch, std::string(call_app_key(fact.app)))) {
      watched.push_back(std::move(fact));
    } else {
      r.unwatched.push_back(fact.app);
    }
  }
  r.facts = std::move(watched);

  // 6. The exceptions.
  std::vector<std::string> keys;
  for (const auto& e : exceptions) {
    if (auto key = exception_key(e)) keys.push_back(std::move(*key));
  }
  if (!keys.empty()) {
    std::vector<CallFact> kept;
    for (auto& fact : r.facts) {
      if (is_excepted(fact, keys, candidates, windows)) {
        r.excepted.push_back(fact.app);
      } else {
        kept.push_back(std::move(fact));
      }
    }
    r.facts = std::move(kept);
  }
  return r;
}

}  // namespace

ProbeResult probe_microphone_users(CallProbe& probe, const std::vector<std::string>& watch,
                                   const std::vector<std::string>& exceptions) {
  return std::move(*name_calls(probe, probe.microphone_holders(), watch, exceptions, true));
}

std::string write_call_facts(const std::vector<CallFact>& facts) {
  auto array = nlohmann::json::array();
  for (const auto& fact : facts) {
    nlohmann::json object{{"app", call_app_key(fact.app)}, {"via", fact.via}};
    if (fact.browser) object["browser"] = *fact.browser;
    array.push_back(std::move(object));
  }
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<ProbeResult> run_call_probe(ProbeSlot& slot, asio::thread_pool& pool,
                                            std::vector<std::string> watch,
                                            std::vector<std::string> exceptions) {
  if (!slot.probe) co_return empty_probe_result(std::move(watch));
  // Nothing to wait for: the pass goes on here. A probe that fails here is
  // run on the pool below, which reports the failure.
  std::optional<ProbeResult> named;
  try {
    if (auto known = slot.probe->known_microphone_holders()) {
      named = name_calls(*slot.probe, std::move(*known), watch, exceptions, false);
    }
  } catch (const std::exception&) {
    named.reset();
  }
  if (named) co_return std::move(*named);
  std::shared_ptr<CallProbe> probe = std::move(slot.probe);
  slot.probe.reset();
  auto ran = co_await probe_on_pool(pool, probe, watch, std::move(exceptions));
  if (!ran) {
    call_probe_logger()->warn("call probe failed: {}", ran.error());
    probe.reset();
    if (slot.make) slot.probe = slot.make();
    co_return empty_probe_result(std::move(watch));
  }
  slot.probe = std::move(probe);
  co_return std::move(*ran);
}

std::vector<CallFact> probe_calls_task(const CallProbeMaker& make,
                                       const std::vector<std::string>& watch,
                                       const std::vector<std::string>& exceptions) {
  auto probe = make ? make() : nullptr;
  if (!probe) return {};
  return probe_microphone_users(*probe, watch, exceptions).facts;
}

// ---- the desktop's probe ---------------------------------------------------

namespace {

class DesktopCallProbe final : public CallProbe {
 public:
  DesktopCallProbe(std::shared_ptr<platform::AudioServer> audio,
                   std::unique_ptr<platform::WindowList> windows)
      : audio_(std::move(audio)), windows_(std::move(windows)) {}

  std::vector<MicHolder> microphone_holders() override {
    if (!audio_) return {};
    auto listed = audio_->microphone_holders(std::chrono::steady_clock::now() + kProbeBound);
    if (!listed) {
      if (!audio_failing_)
        call_probe_logger()->warn("who holds the microphone is unknown: {}", listed.error());
      audio_failing_ = true;
      return {};
    }
    return holders_of(std::move(*listed));
  }

  std::optional<std::vector<MicHolder>> known_microphone_holders() override {
    if (!audio_) return std::vector<MicHolder>{};
    auto known = audio_->known_microphone_holders();
    if (!known) return std::nullopt;
    return holders_of(std::move(*known));
  }

  std::vector<ProbeWindow> windows() override {
    if (!windows_) return {};
    std::vector<ProbeWindow> out;
    for (auto& w : windows_->list_windows(std::chrono::steady_clock::now() + kProbeBound)) {
      out.push_back(ProbeWindow{std::move(w.owner_name), std::move(w.title)});
    }
    return out;
  }

  std::vector<std::string> other_holders() override { return {}; }

 private:
  std::vector<MicHolder> holders_of(std::vector<platform::RecordingClient> listed) {
    if (audio_failing_)
      call_probe_logger()->info("the sound server says who holds the microphone again");
    audio_failing_ = false;
    std::vector<MicHolder> holders;
    holders.reserve(listed.size());
    for (auto& client : listed) {
      holders.push_back(MicHolder{std::move(client.name), client.stream});
    }
    return holders;
  }

  std::shared_ptr<platform::AudioServer> audio_;
  std::unique_ptr<platform::WindowList> windows_;
  bool audio_failing_ = false;
};

}  // namespace

std::unique_ptr<CallProbe> new_call_probe(std::shared_ptr<platform::AudioServer> audio,
                                          std::unique_ptr<platform::WindowList> windows) {
  return std::make_unique<DesktopCallProbe>(std::move(audio), std::move(windows));
}

std::unique_ptr<CallProbe> desktop_call_probe() {
  return new_call_probe(platform::audio_server(), platform::open_window_list());
}

}  // namespace tessavon
