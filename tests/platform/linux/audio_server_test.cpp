#include "platform/audio_server.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/private_pulse.hpp"

namespace tessavon::platform {
namespace {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

class CountingSink final : public CaptureSink {
 public:
  // Counts, and notes the largest single delivery (one fragment of the
  // server's, whatever the thread's scheduling).
  void on_samples(const float*, std::size_t count) override {
    if (count > largest) largest = count;
    samples += count;
  }
  void on_failure() override { failures += 1; }

  std::atomic<std::size_t> samples{0};
  std::atomic<std::size_t> largest{0};
  std::atomic<int> failures{0};
};

class PulseServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
    pulse_ = std::make_unique<testing::PrivatePulse>(extra_script());
    ASSERT_TRUE(pulse_->ready()) << pulse_->error();
    server_ = connect_audio_server(pulse_->address());
  }
  virtual std::string extra_script() const { return ""; }

  std::unique_ptr<testing::PrivatePulse> pulse_;
  std::shared_ptr<AudioServer> server_;
};

TEST_F(PulseServerTest, InputsAreSourcesThatAreNotMonitors) {
  auto inputs = server_->inputs(in(5s));
  ASSERT_TRUE(inputs) << inputs.error();
  ASSERT_EQ(inputs->size(), 1u);
  EXPECT_EQ(inputs->front().id, "virtual_mic");
  EXPECT_EQ(inputs->front().name, "Virtual-Microphone");
  EXPECT_GT(inputs->front().rate, 0u);
  EXPECT_GT(inputs->front().channels, 0u);

  auto fallback = server_->default_input(in(5s));
  ASSERT_TRUE(fallback) << fallback.error();
  ASSERT_TRUE(*fallback);
  EXPECT_EQ((*fallback)->id, "virtual_mic");

  auto monitor = server_->default_monitor(in(5s));
  ASSERT_TRUE(monitor) << monitor.error();
  ASSERT_TRUE(*monitor);
  EXPECT_EQ((*monitor)->id, "call_sink.monitor");
}

class PulseServerWithMonitorAsDefault : public PulseServerTest {
  std::string extra_script() const override { return "set-default-source mic_feed.monitor\n"; }
};

TEST_F(PulseServerWithMonitorAsDefault, HasNoDefaultInput) {
  auto fallback = server_->default_input(in(5s));
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_FALSE(*fallback);
}

TEST_F(PulseServerTest, CaptureComesInSmallBlocksAndStopsAtTheClose) {
  auto inputs = server_->inputs(in(5s));
  ASSERT_TRUE(inputs && !inputs->empty());
  const auto& mic = inputs->front();
  CountingSink sink;
  auto stream =
      server_->make_capture({mic.id, mic.rate, mic.channels, mic.layout, true}, sink, in(5s));
  ASSERT_TRUE(stream) << stream.error();
  auto started = (*stream)->start(in(5s));
  ASSERT_TRUE(started) << started.error();
  const std::size_t second = std::size_t{mic.rate} * mic.channels;
  ASSERT_TRUE(testing::eventually([&] { return sink.samples >= 3 * second; }, 30s,
                                  "three seconds of the microphone",
                                  [&] { return std::to_string(sink.samples) + " samples"; }));
  // The server's own record fragment (about two seconds, in blocks of up to
  // 64 KiB) would overflow the one-second rings; the stream asks for about
  // 20 ms. A thread that a busy machine starves may take several fragments
  // at once, so their arrival times say nothing; their sizes do.
  EXPECT_LE(sink.largest, second / 10) << "fragments of " << sink.largest << " samples";

  auto closed = (*stream)->close(in(5s));
  EXPECT_TRUE(closed) << closed.error();
  std::size_t at_close = sink.samples;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink.samples, at_close);
  EXPECT_EQ(sink.failures, 0);
}

TEST_F(PulseServerTest, AStreamOnAMissingDeviceDoesNotStart) {
  CountingSink sink;
  auto stream = server_->make_capture({"no_such_source", 48'000, 2, "", true}, sink, in(5s));
  ASSERT_TRUE(stream) << stream.error();
  auto started = (*stream)->start(in(5s));
  EXPECT_FALSE(started);
  EXPECT_FALSE(is_no_answer(started.error()));
}

// Asks for the holders until `wanted` says yes; the last answer.
template <class Wanted>
std::vector<RecordingClient> holders_once(AudioServer& server, Wanted wanted) {
  std::vector<RecordingClient> holders;
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto listed = server.microphone_holders(in(2s));
        if (listed) holders = std::move(*listed);
        return listed && wanted(holders);
      },
      20s, "the holders wanted", [&] { return std::to_string(holders.size()) + " holders"; }));
  return holders;
}

TEST_F(PulseServerTest, TheProgramRecordingTheMicrophoneHoldsIt) {
  // The virtual microphone's own remap stream records from mic_feed's
  // monitor all along; it belongs to no client and is never a holder.
  auto none = server_->microphone_holders(in(5s));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  // This program's own capture is never a holder either.
  CountingSink sink;
  auto own = server_->make_capture({"virtual_mic", 48'000, 1, "", true}, sink, in(5s));
  ASSERT_TRUE(own && (*own)->start(in(5s)));

  // A program recording the computer's sound (a monitor) holds no microphone.
  const pid_t listener = pulse_->record_as("chrome", "call_sink.monitor");
  const pid_t zoom = pulse_->record_as("zoom", "virtual_mic");
  ASSERT_GT(listener, 0);
  ASSERT_GT(zoom, 0);
  auto holders = holders_once(*server_, [](const auto& h) { return !h.empty(); });
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].name, "zoom");
  EXPECT_EQ(holders[0].pid, zoom);
  const std::uint32_t first_stream = holders[0].stream;

  // Letting go and taking it again is a new stream.
  pulse_->end_client(zoom);
  holders = holders_once(*server_, [](const auto& h) { return h.empty(); });
  EXPECT_TRUE(holders.empty());
  const pid_t again = pulse_->record_as("zoom", "virtual_mic");
  holders = holders_once(*server_, [](const auto& h) { return !h.empty(); });
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].pid, again);
  EXPECT_NE(holders[0].stream, first_stream);
}

TEST_F(PulseServerTest, AFrozenServerAnswersNoHoldersWithinTheDeadline) {
  // Connected, but the holders never listed: the question goes to the server.
  ASSERT_TRUE(server_->inputs(in(5s)));
  // The server thaws only after the question: that it is answered at all
  // shows that the deadline was kept (a wait on the server would hang).
  pulse_->freeze();
  const auto start = std::chrono::steady_clock::now();
  auto holders = server_->microphone_holders(in(500ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 499ms) << "it gave the server its time";
  ASSERT_FALSE(holders);
  EXPECT_TRUE(is_no_answer(holders.error()));
  pulse_->thaw();
  EXPECT_TRUE(server_->microphone_holders(in(5s)));
}

TEST_F(PulseServerTest, HoldersListedOnceAreKeptUntilTheServerTellsAChange) {
  ASSERT_TRUE(server_->microphone_holders(in(5s)));
  // Nothing can change on a stopped server, so the last listing stands and
  // no question waits on it.
  pulse_->freeze();
  auto kept = server_->microphone_holders(in(5s));
  pulse_->thaw();
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(kept->empty());
  // A stream that starts afterwards is told, and listed.
  const pid_t zoom = pulse_->record_as("zoom", "virtual_mic");
  ASSERT_GT(zoom, 0);
  auto holders = holders_once(*server_, [](const auto& h) { return !h.empty(); });
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].pid, zoom);
}

TEST_F(PulseServerTest, HoldersAreKnownWithoutAskingOnlyWhileNoChangeWasTold) {
  // Connected, but never listed: they have to be asked.
  ASSERT_TRUE(server_->inputs(in(5s)));
  EXPECT_FALSE(server_->known_microphone_holders());
  auto listed = server_->microphone_holders(in(5s));
  ASSERT_TRUE(listed) << listed.error();
  auto known = server_->known_microphone_holders();
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->empty());

  // A stream that starts is told: the kept listing is no longer known until
  // the server is asked again, and then it names the new holder.
  const pid_t zoom = pulse_->record_as("zoom", "virtual_mic");
  ASSERT_GT(zoom, 0);
  EXPECT_TRUE(testing::eventually([&] { return !server_->known_microphone_holders(); }, 20s,
                                  "the server telling the new stream"));
  holders_once(*server_, [](const auto& h) { return !h.empty(); });
  EXPECT_TRUE(testing::eventually(
      [&] {
        // The stream's later changes (it starts running) are told too.
        (void)server_->microphone_holders(in(2s));
        known = server_->known_microphone_holders();
        return known && known->size() == 1;
      },
      20s, "the new holder known"));
  ASSERT_TRUE(known);
  ASSERT_EQ(known->size(), 1u);
  EXPECT_EQ((*known)[0].pid, zoom);
}

}  // namespace
}  // namespace tessavon::platform
