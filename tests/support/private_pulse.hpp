#pragma once
// A PulseAudio server of one test's own, so that tests running side by side
// never share devices, defaults or tones. It starts like the private desktop
// session's server: a null sink "call_sink" (default; its monitor is the
// call's sound) and a microphone "virtual_mic" (default source) that hears
// what is played into the null sink "mic_feed".

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tessavon::testing {

class PrivatePulse {
 public:
  // `extra` is appended to the server's start-up script.
  explicit PrivatePulse(const std::string& extra = "");
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // Whether the server answers; the error explains why not.
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  // The server's address, for the audio server and for pactl.
  const std::string& address() const { return address_; }

  // Runs `pactl ARGS` against this server; its standard output ("" on failure).
  std::string pactl(const std::string& args, int* exit_code = nullptr) const;
  // Loads a module; its index, or -1.
  int load_module(const std::string& args) const;

  // Plays mono 32-bit float samples at 48 kHz into `sink`, in the background.
  void play(const std::string& sink, const std::vector<float>& samples);
  // Waits for every player started so far to end.
  void wait_players();

  // Starts a recording client that calls itself `program` (a copy of pacat
  // under that name: the client library names the program after its own
  // executable) recording from `source`; its process id, or -1.
  pid_t record_as(const std::string& program, const std::string& source);
  // Ends a client started by `record_as`.
  void end_client(pid_t client);

  // Stops and resumes the server process (SIGSTOP, SIGCONT): a server that
  // does not answer.
  void freeze();
  void thaw();
  // Ends the server at once: a lost server.
  void kill_server();

 private:
  TempDir dir_;
  std::string address_;
  pid_t server_ = -1;
  bool ready_ = false;
  std::string error_;
  std::vector<pid_t> players_;
  std::vector<pid_t> recorders_;
  int played_ = 0;
};

// A sine tone of `seconds` at 48 kHz with peak `amplitude`.
std::vector<float> tone(double hz, double seconds, float amplitude);

// Whether a frame holds sound from end to end: no stretch of near silence
// longer than the zero crossings of a tone allow. A player starved by a
// loaded machine leaves gaps, which are the test desktop's, not the program's.
bool sounds_throughout(const std::vector<float>& samples);

// The median frequency of a tone over the frames that sound throughout;
// nothing when fewer than four do.
std::optional<double> median_tone_hz(const std::vector<std::vector<float>>& frames, double rate);

}  // namespace tessavon::testing
