#pragma once
// What the program needs of the desktop's sound server: its input devices,
// its default input, and capture streams of 32-bit float samples from an
// input or from the monitor of the default output (the computer's own sound).
// One server object owns the connection; capture streams and listings borrow it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessavon::platform {

using Deadline = std::chrono::steady_clock::time_point;

// The error text of every call that ran into its deadline, so that callers can
// tell a server that does not answer from one that answers "no".
inline constexpr std::string_view kServerNoAnswer = "the sound server did not answer in time";
bool is_no_answer(const std::string& error);

// How the error text of every call that found no connection to the server
// (none is running, or it went away) begins; the system's reason follows in
// parentheses. A capture stream's failure() says so too when the server went.
inline constexpr std::string_view kNoServer = "there is no connection to the sound server";
bool is_no_server(const std::string& error);

// An input device of the server (never the monitor of an output).
struct SoundInput {
  std::string id;    // the server's own name for it, used to open it
  std::string name;  // what users see (its description); empty when unreadable
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::string layout;  // the server's channel layout, kept for opening it unchanged
};

// The monitor of the default output: what the computer plays.
struct SoundMonitor {
  std::string id;
  std::string name;
  std::uint16_t channels = 0;
};

// Receives the audio of one capture stream. Both are called on the sound
// server's thread, never at the same time for one stream: they must not
// block, allocate or log.
class CaptureSink {
 public:
  // One block of interleaved 32-bit float samples (whole frames).
  virtual void on_samples(const float* interleaved, std::size_t count) = 0;
  // The stream has stopped for good (the device went away, the server was
  // lost). Called at most once; CaptureStream::failure() gives the reason.
  virtual void on_failure() = 0;

 protected:
  ~CaptureSink() = default;
};

// A capture stream: made, then started; it delivers to its sink from the
// start until it is closed or dropped.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Connects the stream and waits until it delivers, fails, or `deadline` passes.
  virtual Status start(Deadline deadline) = 0;
  // The server's reason once the sink has heard on_failure ("" before).
  virtual std::string failure() const = 0;
  // Stops delivering at once and waits until `deadline` for the server to let
  // go of the stream. Dropping a stream stops it without waiting.
  virtual Status close(Deadline deadline) = 0;
};

// What to capture, always as 32-bit float samples.
struct CaptureRequest {
  std::string device;  // a SoundInput's or SoundMonitor's id
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::string layout;  // "" for the server's default layout of `channels`
  // Fail when the device goes away, rather than move to another device.
  bool stay_on_device = true;
};

// A program that records from an input device: who holds the microphone.
struct RecordingClient {
  // The program's binary name as it reported it, else its application name
  // (valid UTF-8; "" when it gave neither).
  std::string name;
  // The recording stream's index: a program that lets go and takes the
  // microphone again gets a new one.
  std::uint32_t stream = 0;
  std::optional<std::int32_t> pid;  // as the program reported it
};

class AudioServer {
 public:
  virtual ~AudioServer() = default;

  // The input devices in the server's order, monitors left out.
  virtual Result<std::vector<SoundInput>> inputs(Deadline deadline) = 0;
  // The default input; none when there is none or when it is a monitor (the
  // call's sound is not a microphone).
  virtual Result<std::optional<SoundInput>> default_input(Deadline deadline) = 0;
  // The monitor of the default output; none when there is no output.
  virtual Result<std::optional<SoundMonitor>> default_monitor(Deadline deadline) = 0;

  // The programs recording from an input device now, by stream index: only
  // running streams (not corked) of client programs on a device that is not
  // a monitor, and never this program's own.
  virtual Result<std::vector<RecordingClient>> microphone_holders(Deadline deadline) = 0;
  // What `microphone_holders` would give when it is known without asking the
  // server: the server has told no change of its sources and recording
  // streams since it last listed them. None when it has to be asked. Never
  // waits on the server.
  virtual std::optional<std::vector<RecordingClient>> known_microphone_holders() {
    return std::nullopt;
  }

  // Makes (without starting) a capture stream. `sink` must outlive the stream.
  virtual Result<std::unique_ptr<CaptureStream>> make_capture(const CaptureRequest& request,
                                                              CaptureSink& sink,
                                                              Deadline deadline) = 0;
};

// The desktop's own sound server, one connection for the whole program.
std::shared_ptr<AudioServer> audio_server();
// A server at `address` (the server's address syntax; "" for the default).
std::shared_ptr<AudioServer> connect_audio_server(std::string address);

}  // namespace tessavon::platform
