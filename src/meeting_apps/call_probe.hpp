#pragma once
// The call probe: which calls are going on now. A small provider interface,
// `CallProbe`, says which programs hold the microphone and, where the
// desktop can, which windows are open; the rest is the same everywhere: the
// meeting-application tables name the calls, and the watch list and the
// exceptions of the settings filter them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/runtime.hpp"
#include "recorder_api/call_app.hpp"

namespace tessavon {

namespace platform {
class AudioServer;
class WindowList;
}  // namespace platform

// A program that may be using the microphone, with an optional tag: a number
// that changes when the program lets go of the microphone and takes it again.
struct MicHolder {
  std::string name;
  std::optional<std::uint64_t> tag;
  bool operator==(const MicHolder&) const = default;
};

// A window as the provider lists it.
struct ProbeWindow {
  std::string owner;
  std::string title;
};

// What the desktop says about the microphone and the windows. One object per
// user of the probe, used by one probe at a time.
class CallProbe {
 public:
  virtual ~CallProbe() = default;
  // The programs that may be using the microphone.
  virtual std::vector<MicHolder> microphone_holders() = 0;
  // The windows of the computer (none where the desktop gives no list).
  virtual std::vector<ProbeWindow> windows() = 0;
  // Applications reported as holding the microphone by other means.
  virtual std::vector<std::string> other_holders() = 0;
  // What `microphone_holders` would give when the desktop has told no change
  // since it last listed them, so that nothing has to be asked; none when it
  // has to ask. Never blocks; a probe that gives them also answers
  // `other_holders` at once.
  virtual std::optional<std::vector<MicHolder>> known_microphone_holders() { return std::nullopt; }

  // The names of `microphone_holders`.
  std::vector<std::string> microphone_users();
};

// One call seen now.
struct CallFact {
  std::string via;                       // how it was seen, for the user
  std::optional<std::string> browser;    // for calls seen in or through a browser
  std::optional<std::string> meet_code;  // read from a Google Meet window title
  CallApp app = CallApp::Browser;
  bool operator==(const CallFact&) const = default;
};

// The fact as the status block's `calls` show it.
CallEntry call_entry(const CallFact& fact);

struct BrowserHolder {
  std::string name;  // base name
  std::optional<std::uint64_t> tag;
  bool operator==(const BrowserHolder&) const = default;
};

struct TitleCall {
  CallApp app = CallApp::Browser;
  std::optional<std::string> code;
  bool operator==(const TitleCall&) const = default;
};

// Everything one probe learned.
struct ProbeResult {
  std::vector<CallFact> facts;  // watched, not excepted, at most one per app
  std::vector<BrowserHolder> browsers;
  std::vector<CallApp> apps;  // meeting apps (not browsers) among the holders
  std::vector<TitleCall> title_calls;
  std::vector<std::string> watch;
  std::vector<std::string> holders;  // base names of all holders
  std::vector<CallApp> unwatched;
  std::vector<CallApp> excepted;
  std::vector<std::string> extra;  // holders only `other_holders` reported

  // Whether it saw any fact, browser or app.
  bool saw_anything() const { return !facts.empty() || !browsers.empty() || !apps.empty(); }
};

// The text after the last "/", "\" or "#".
std::string base_name(const std::string& name);

// A result with every list empty but `watch`.
ProbeResult empty_probe_result(std::vector<std::string> watch);

// Blocking: asks the provider and names the calls.
ProbeResult probe_microphone_users(CallProbe& probe, const std::vector<std::string>& watch,
                                   const std::vector<std::string>& exceptions);

// The facts as JSON: [{"app","via"[,"browser"]}].
std::string write_call_facts(const std::vector<CallFact>& facts);

using CallProbeMaker = std::function<std::unique_ptr<CallProbe>()>;

// The recorder's probe, moved into each blocking run and back.
struct ProbeSlot {
  std::shared_ptr<CallProbe> probe;
  CallProbeMaker make;
};

// Runs the probe on the blocking pool, or at once on the caller's thread when
// it knows the holders and none of them is a browser (whose windows would
// have to be listed): the pool's hop would wake two threads for nothing. An
// empty slot (a probe still out) gives an empty result at once; a failed run
// is logged, gives an empty result, and a new probe takes the slot.
asio::awaitable<ProbeResult> run_call_probe(ProbeSlot& slot, asio::thread_pool& pool,
                                            std::vector<std::string> watch,
                                            std::vector<std::string> exceptions);

// Blocking: a probe of its own, for one question of the pages; only the facts.
std::vector<CallFact> probe_calls_task(const CallProbeMaker& make,
                                       const std::vector<std::string>& watch,
                                       const std::vector<std::string>& exceptions);

// How long the desktop probe waits on the sound server and on the window
// server, each; a server that does not answer by then counts as "nothing".
inline constexpr auto kProbeBound = std::chrono::seconds(1);

// The desktop's probe: the programs recording from a microphone, as the sound
// server reports them (their stream index is the tag), and the window list
// on a connection of the probe's own.
std::unique_ptr<CallProbe> new_call_probe(std::shared_ptr<platform::AudioServer> audio,
                                          std::unique_ptr<platform::WindowList> windows);

// `new_call_probe` on the program's own sound server connection and a new
// window list on the session's display.
std::unique_ptr<CallProbe> desktop_call_probe();

}  // namespace tessavon
