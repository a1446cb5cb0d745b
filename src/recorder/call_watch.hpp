#pragma once
// The call watch: the recorder's periodic step (every 1.5 s, and at once for
// the check-calls command). It runs the call probe and decides, in a fixed
// order, what the recorded call, the held call, the waiting call and a newly
// seen call mean: end a recording, release a held call, ask the service
// again, count down and start a recording by itself. Lines that describe a
// steady state are written only when they change.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "meeting_apps/call_probe.hpp"
#include "recorder/recorder_loop.hpp"
#include "state/resume_card.hpp"

namespace tessavon {

// What the watch keeps besides the recorder: its probe and where it runs.
struct CallWatch {
  ProbeSlot probe;
  asio::thread_pool* pool = nullptr;
  // Blocking: the user's windows front to back, for the "Back to your work"
  // card; none: no windows are listed.
  std::function<std::vector<WorkWindow>()> work_windows;
};

// The call a fact of `probe` stands for, first seen `now`.
CallRecord call_of_fact(const CallFact& fact, const ProbeResult& probe,
                        std::chrono::system_clock::time_point now);

// The call of the latest probe's first fact, made as the watch makes it;
// none when that probe saw no call.
std::optional<CallRecord> call_of_first_fact(Recorder& recorder);

// One pass of the watch.
asio::awaitable<void> watch_calls(Recorder& recorder, CallWatch& watch);

// The settings line's name of a watched key ("Slack calls", "Any other call
// in a browser", ...); an unknown key unchanged.
std::string watched_app_name(const std::string& key);

}  // namespace tessavon
