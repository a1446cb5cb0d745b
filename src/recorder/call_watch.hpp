#pragma once
// The call watch: the recorder's periodic step (every 1.5 s, and at once for
// the check-calls command). It runs the call probe and decides, in a fixed
// order, what the recorded call, the held call, the waiting call and a newly
// seen call mean: end a recording, release a held call, ask the service
// again, count down and start a recording by itself. Lines that describe a
// steady state are written only when they change.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "recorder/call_probe.hpp"
#include "recorder/recorder_loop.hpp"

namespace tessavon {

// What the watch keeps besides the recorder: its probe and where it runs.
struct CallWatch {
  ProbeSlot probe;
  asio::thread_pool* pool = nullptr;
};

// One pass of the watch.
asio::awaitable<void> watch_calls(Recorder& recorder, CallWatch& watch);

// Makes `watch_calls` the recorder's call-watch step.
void use_call_watch(RecorderParts& parts, std::shared_ptr<CallWatch> watch);

// The settings line's name of a watched key ("Slack calls", "Any other call
// in a browser", ...); an unknown key unchanged.
std::string watched_app_name(const std::string& key);

}  // namespace tessavon
