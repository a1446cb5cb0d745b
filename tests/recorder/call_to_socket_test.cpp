// A call seen on the desktop becomes a recording by itself: a meeting
// program holds the microphone of a private sound server, the call watch
// sees it, the recorder starts against the stand-in service and the
// microphone's sound reaches the audio socket.
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio_server.hpp"
#include "platform/window_list.hpp"
#include "recorder/call_watch.hpp"
#include "recorder/recording.hpp"
#include "recorder/sign_in.hpp"
#include "standin/sockets.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/private_pulse.hpp"
#include "support/service_peer.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSession = "standin-session-1";

class CallToSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
    pulse_ = std::make_unique<testing::PrivatePulse>();
    ASSERT_TRUE(pulse_->ready()) << pulse_->error();

    Settings settings;
    settings.app_origin = server_->origin();
    settings.watch = {"zoom"};
    settings.start_after_seconds = 0;
    settings.live_transcript = false;
    settings.notify_report_ready = false;
    settings.notify_recording_started = false;
    shared_ = std::make_shared<AppState>(dir_.path(), dir_.path() / "models", rt_.executor(),
                                         settings, LocalState{}, std::nullopt);
    shared_->token.set_token("token-1");

    // The desktop's parts, on the private sound server and a display
    // without windows.
    auto watch = std::make_shared<CallWatch>();
    watch->pool = &rt_.blocking();
    watch->probe.make = [address = pulse_->address()] {
      return new_call_probe(platform::connect_audio_server(address),
                            platform::open_window_list(":9999"));
    };
    watch->probe.probe = watch->probe.make();
    auto context = std::make_shared<RecordingContext>();
    context->executor = rt_.executor();
    context->audio_executor = rt_.audio_executor();
    context->blocking = &rt_.blocking();
    context->socket_options.peer.resolve = system_resolver(rt_.blocking());
    context->timings.socket_slice = 2s;
    auto sound = platform::connect_audio_server(pulse_->address());
    context->devices.start_engine = [sound](const audio::Route& route,
                                            std::shared_ptr<audio::AudioShared> rings) {
      return audio::start_audio_engine(route, std::move(rings), sound);
    };
    context->devices.route_for = [sound](const std::string& choice) {
      return audio::route_for(choice, *sound);
    };
    account_ = service_account(*shared_, rt_.blocking());
    RecorderSetup setup;
    setup.ports.account = account_.get();
    setup.context = context;
    setup.watch = watch;

    auto [sender, inbox] = make_command_channel(rt_.executor());
    shared_->commands = sender;
    sender_.emplace(std::move(sender));
    asio::co_spawn(
        asio::make_strand(rt_.executor()),
        recorder_loop(*shared_, std::move(inbox), real_clock(), StatusOutlets{}, std::move(setup)),
        [this](std::exception_ptr) { ended_.set_value(); });
  }

  void TearDown() override {
    if (pulse_ && zoom_ > 0) pulse_->end_client(zoom_);
    // The loop ends once every sender of its channel is gone.
    if (shared_) shared_->commands = CommandSender{nullptr};
    sender_.reset();
    if (shared_) {
      EXPECT_EQ(ended_.get_future().wait_for(20s), std::future_status::ready);
    }
    rt_.stop();
  }

  Status stop() {
    return testing::run_task(rt_, [this]() { return request_stop(*sender_); });
  }

  // Waits until the recording is over: its meeting is ended at the service.
  bool meeting_ended_within(std::chrono::seconds limit) const {
    const std::string path = std::string("/v1/meeting-sessions/") + kSession;
    return testing::eventually([&] { return !server_->received(path).empty(); }, limit,
                               "the meeting's end at the service");
  }

  // Waits until the stand-in's audio socket has read a full audio frame.
  bool recording_within(std::chrono::seconds limit) {
    return server_->sockets().wait_until(
        [](const auto& connections) {
          for (const auto& c : connections) {
            for (const auto& m : c.messages) {
              if (!m.text && m.bytes.size() == 16'000) return true;
            }
          }
          return false;
        },
        limit);
  }

  // Binary messages (audio frames) the stand-in's audio socket read.
  std::size_t frames_heard() const {
    std::size_t n = 0;
    for (const auto& c : server_->sockets().connections()) {
      for (const auto& m : c.messages) n += m.text ? 0 : 1;
    }
    return n;
  }

  testing::TempDir dir_;
  Runtime rt_;
  std::unique_ptr<standin::Server> server_ = testing::http_standin();
  std::unique_ptr<testing::PrivatePulse> pulse_;
  std::shared_ptr<AppState> shared_;
  std::unique_ptr<Account> account_;
  std::optional<CommandSender> sender_;
  std::promise<void> ended_;
  pid_t zoom_ = -1;
};

TEST_F(CallToSocketTest, AZoomCallOnTheMicrophoneIsRecordedAndItsSoundReachesTheSocket) {
  pulse_->play("mic_feed", testing::tone(440, 30, 0.5f));
  zoom_ = pulse_->record_as("zoom", "virtual_mic");
  ASSERT_GT(zoom_, 0);

  // The call watch sees the call and starts recording it by itself.
  auto& sockets = server_->sockets();
  ASSERT_TRUE(sockets.wait_until(
      [](const auto& connections) {
        for (const auto& c : connections) {
          for (const auto& m : c.messages) {
            if (!m.text && m.bytes.size() == 16'000) return true;
          }
        }
        return false;
      },
      30s));
  const auto started = server_->received("/v1/live/start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].body.find(R"("app":"zoom")"), std::string::npos) << started[0].body;
  EXPECT_NE(started[0].body.find(R"("manual":false)"), std::string::npos) << started[0].body;
  const auto connections = sockets.connections();
  EXPECT_EQ(connections.front().target.rfind(std::string("/ws/") + kSession + "/audio-stream", 0),
            0u);
  auto status = shared_->status.get();
  EXPECT_EQ(status.phase, RecorderPhase::Recording);
  EXPECT_EQ(status.app, CallApp::Zoom);

  // The microphone's tone is in the frames, on the microphone's side.
  bool loud = false;
  for (const auto& c : connections) {
    for (const auto& m : c.messages) {
      if (m.text || m.bytes.size() != 16'000) continue;
      for (std::size_t i = 0; i < 4'000 && !loud; ++i) {
        const auto sample = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(static_cast<unsigned char>(m.bytes[4 * i]) |
                                       (static_cast<unsigned char>(m.bytes[4 * i + 1]) << 8)));
        loud = std::abs(sample) > 1'000;
      }
    }
  }
  EXPECT_TRUE(loud);

  ASSERT_TRUE(stop());
  EXPECT_EQ(shared_->status.get().phase, RecorderPhase::Idle);
  EXPECT_EQ(server_->received(std::string("/v1/meeting-sessions/") + kSession).size(), 1u);
  EXPECT_GE(frames_heard(), 1u);
}

// Letting go of the microphone ends the call: once it has looked over for
// `end_after_seconds`, the recording ends by itself and its meeting is ended.
TEST_F(CallToSocketTest, LettingGoOfTheMicrophoneEndsTheRecordingAfterItsWait) {
  shared_->settings.change([](Settings& s) { s.end_after_seconds = 2; });
  zoom_ = pulse_->record_as("zoom", "virtual_mic");
  ASSERT_GT(zoom_, 0);
  ASSERT_TRUE(recording_within(30s));
  ASSERT_EQ(shared_->status.get().phase, RecorderPhase::Recording);

  testing::LogCapture log;
  const auto let_go = std::chrono::steady_clock::now();
  pulse_->end_client(zoom_);
  zoom_ = -1;
  ASSERT_TRUE(meeting_ended_within(30s));
  EXPECT_GE(std::chrono::steady_clock::now() - let_go, 2s);
  EXPECT_TRUE(log.contains("the Zoom call looks over"));
  EXPECT_TRUE(log.contains("; ending the recording"));
  EXPECT_EQ(server_->received("/v1/live/start").size(), 1u);
}

}  // namespace
}  // namespace tessavon
