#pragma once
// The stand-in service as `make run` runs it: what it keeps (the account
// signed in, the meetings recorded: their title, start, audio, live
// transcript and screen moments), in its folder from one run to the next,
// and the portal pages that show them: "/dashboard" (and "/"), the meetings
// ("/history") and a meeting's report ("/post-meeting/{id}", which the
// program opens after a call). A page that lists the meetings brings the
// list up to date when the program tells the portal "focus" (as it does when
// a recording starts and ends). While a
// recording's audio arrives and the program asks the service for the live
// transcript (`live=1`), it writes one: canned sentences that say where they
// come from. It says each event it receives in one line.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "standin/standin.hpp"

namespace tessavon::standin {

// A flood of live-transcript lines, for measuring the program under one:
// once a recording's live-transcript socket has been open `after`, a line
// every `every` for `length`, beside the lines its audio brings.
struct LiveFlood {
  std::chrono::milliseconds every{0};  // 0: no flood
  std::chrono::milliseconds length{0};
  std::chrono::milliseconds after{0};
};

// One long `transcript_final` on a recording's audio socket, for measuring
// what a long text costs the program: `bytes` of text once the recording's
// audio has lasted `after`.
struct LargeFinal {
  std::size_t bytes = 0;  // 0: none
  std::chrono::milliseconds after{0};
};

class Meetings {
 public:
  using Say = std::function<void(const std::string&)>;
  // With a folder, what an earlier run kept there is read, and what this
  // one receives is kept there; without one, nothing outlives the run.
  explicit Meetings(Say say, std::filesystem::path folder = {}, LiveFlood flood = {},
                    LargeFinal large_final = {});
  ~Meetings();
  Meetings(const Meetings&) = delete;
  Meetings& operator=(const Meetings&) = delete;

  // Answers the meetings' requests and the portal's pages on `server`, and
  // follows its sockets (which this takes over: no other script for them).
  void serve(Server& server);
  // Ends the sockets' waits; before the server stops.
  void close();

  // A new live-transcript line every this many seconds of a meeting's audio.
  static constexpr unsigned kSecondsPerLine = 5;
  // The audio received is said every this many seconds of it.
  static constexpr unsigned kSecondsPerAudioLine = 10;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessavon::standin
