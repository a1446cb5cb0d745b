#include "audio/route.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/private_pulse.hpp"

namespace tessavon::audio {
namespace {

using namespace std::chrono_literals;

TEST(Route, DebugFormNamesBothFields) {
  Route route;
  EXPECT_EQ(debug_form(route), "Route { output: none, input: none }");
  route.input = "USB Mic";
  EXPECT_EQ(debug_form(route), "Route { output: none, input: \"USB Mic\" }");
}

class MicrophoneList : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
    // Beside the session's own devices: two inputs with one name, names that
    // differ only in case, and an output (whose monitor is no microphone).
    pulse_ = std::make_unique<testing::PrivatePulse>(
        "load-module module-remap-source master=mic_feed.monitor source_name=a "
        "source_properties=device.description=mic\n"
        "load-module module-remap-source master=mic_feed.monitor source_name=b "
        "source_properties=device.description=Twin\n"
        "load-module module-remap-source master=mic_feed.monitor source_name=c "
        "source_properties=device.description=Mic\n"
        "load-module module-remap-source master=mic_feed.monitor source_name=d "
        "source_properties=device.description=Twin\n"
        "load-module module-null-sink sink_name=speakers "
        "sink_properties=device.description=Speakers\n");
    ASSERT_TRUE(pulse_->ready()) << pulse_->error();
    server_ = platform::connect_audio_server(pulse_->address());
  }

  std::unique_ptr<testing::PrivatePulse> pulse_;
  std::shared_ptr<platform::AudioServer> server_;
};

TEST_F(MicrophoneList, ListsInputsSortedByteWiseOnceEachWithoutOutputsOrMonitors) {
  EXPECT_EQ(microphone_names(*server_),
            (std::vector<std::string>{"Mic", "Twin", "Virtual-Microphone", "mic"}));
}

TEST_F(MicrophoneList, RoutesOnlyToAMicrophoneListedUnderExactlyThatName) {
  struct Case {
    std::string choice;
    std::optional<std::string> input;
  } cases[] = {
      {"", std::nullopt},      {"Twin", "Twin"},           {"twin", std::nullopt},
      {"Mic", "Mic"},          {"Speakers", std::nullopt}, {"Monitor of Call", std::nullopt},
      {"Twin ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    auto route = route_for(c.choice, *server_);
    EXPECT_EQ(route.input, c.input);
    EXPECT_EQ(route.output, std::nullopt);
  }
}

TEST_F(MicrophoneList, AMicrophoneUnpluggedRoutesToTheDefaultInput) {
  int module = pulse_->load_module(
      "module-remap-source master=mic_feed.monitor source_name=usb "
      "source_properties=device.description=USB-Mic");
  ASSERT_GE(module, 0);
  EXPECT_EQ(route_for("USB-Mic", *server_).input, "USB-Mic");
  pulse_->pactl("unload-module " + std::to_string(module));
  EXPECT_EQ(route_for("USB-Mic", *server_).input, std::nullopt);
}

TEST(MicrophoneListWithoutServer, IsEmptyWithOneWarningForEachListing) {
  if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
  testing::TempDir dir;
  // No server at all, then a server that is gone.
  auto nobody = platform::connect_audio_server("unix:" + (dir / "nobody").string());
  testing::LogCapture log;
  EXPECT_TRUE(microphone_names(*nobody).empty());
  EXPECT_EQ(route_for("Mic", *nobody), Route{});
  int warnings = 0;
  for (const auto& line : log.lines()) {
    warnings += line.find("audio::route: warning: the microphones could not be listed: ") !=
                std::string::npos;
  }
  EXPECT_EQ(warnings, 2);  // one for each listing

  testing::PrivatePulse pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.error();
  auto server = platform::connect_audio_server(pulse.address());
  EXPECT_FALSE(microphone_names(*server).empty());
  pulse.kill_server();
  EXPECT_TRUE(microphone_names(*server).empty());
}

TEST(MicrophoneListWithoutServer, AHungServerIsGivenUpOnAtTheBound) {
  if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
  testing::PrivatePulse pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.error();
  auto server = platform::connect_audio_server(pulse.address());
  pulse.freeze();
  testing::LogCapture log;
  EXPECT_TRUE(microphone_names(*server, 300ms).empty());
  EXPECT_TRUE(
      log.contains("the microphones could not be listed: the sound server did not answer in time"));
  // The same connection answers again once the server does.
  pulse.thaw();
  EXPECT_FALSE(microphone_names(*server, 5s).empty());
}

}  // namespace
}  // namespace tessavon::audio
