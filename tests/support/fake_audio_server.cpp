#include "support/fake_audio_server.hpp"

namespace tessavon::testing {
namespace {

class QuietStream final : public platform::CaptureStream {
 public:
  Status start(platform::Deadline) override { return {}; }
  std::string failure() const override { return ""; }
  Status close(platform::Deadline) override { return {}; }
};

}  // namespace

FakeAudioServer::FakeAudioServer(std::string microphone) {
  microphone_.id = "fake-input";
  microphone_.name = std::move(microphone);
  microphone_.rate = 16'000;
  microphone_.channels = 1;
}

Result<std::vector<platform::SoundInput>> FakeAudioServer::inputs(platform::Deadline) {
  return std::vector<platform::SoundInput>{microphone_};
}

Result<std::optional<platform::SoundInput>> FakeAudioServer::default_input(platform::Deadline) {
  return std::optional<platform::SoundInput>(microphone_);
}

Result<std::optional<platform::SoundMonitor>> FakeAudioServer::default_monitor(platform::Deadline) {
  return std::optional<platform::SoundMonitor>(platform::SoundMonitor{"fake-monitor", "Fake", 2});
}

Result<std::vector<platform::RecordingClient>> FakeAudioServer::microphone_holders(
    platform::Deadline) {
  return std::vector<platform::RecordingClient>{};
}

Result<std::unique_ptr<platform::CaptureStream>> FakeAudioServer::make_capture(
    const platform::CaptureRequest&, platform::CaptureSink&, platform::Deadline) {
  ++captures_;
  return std::unique_ptr<platform::CaptureStream>(std::make_unique<QuietStream>());
}

}  // namespace tessavon::testing
