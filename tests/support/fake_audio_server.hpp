#pragma once
// A sound server in memory: one microphone and one output monitor whose
// capture streams start at once and deliver nothing until the test pushes
// samples into the rings itself. Gives real engines without a server.

#include <atomic>
#include <memory>
#include <string>

#include "platform/audio_server.hpp"

namespace tessavon::testing {

class FakeAudioServer final : public platform::AudioServer {
 public:
  explicit FakeAudioServer(std::string microphone = "Fake Microphone");

  Result<std::vector<platform::SoundInput>> inputs(platform::Deadline) override;
  Result<std::optional<platform::SoundInput>> default_input(platform::Deadline) override;
  Result<std::optional<platform::SoundMonitor>> default_monitor(platform::Deadline) override;
  // Nobody else records.
  Result<std::vector<platform::RecordingClient>> microphone_holders(platform::Deadline) override;
  Result<std::unique_ptr<platform::CaptureStream>> make_capture(const platform::CaptureRequest&,
                                                                platform::CaptureSink&,
                                                                platform::Deadline) override;

  // Streams made so far.
  int captures() const { return captures_.load(); }

 private:
  platform::SoundInput microphone_;
  std::atomic<int> captures_{0};
};

}  // namespace tessavon::testing
