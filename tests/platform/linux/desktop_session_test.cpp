// The private desktop session that the integration tests run in: each of its
// parts proven once with the library the application itself uses for it.

#include <libsecret/secret.h>
#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_pulse.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names of the headers above.
#include <X11/Xlib.h>

namespace {

bool in_desktop_session() {
  return std::getenv("TESSAVON_DESKTOP_SESSION") != nullptr;
}

#define REQUIRE_DESKTOP_SESSION()                                               \
  if (!in_desktop_session()) {                                                  \
    GTEST_SKIP() << "needs the private desktop session (scripts/with-desktop)"; \
  }

TEST(DesktopSession, AWindowMapsOnTheXServer) {
  REQUIRE_DESKTOP_SESSION();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no X server at DISPLAY";
  Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 200, 100, 0, 0, 0);
  XSelectInput(display, window, StructureNotifyMask);
  XMapWindow(display, window);
  XFlush(display);

  // Wait for MapNotify; the deadline only keeps a broken server from hanging
  // the test.
  bool mapped = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!mapped && std::chrono::steady_clock::now() < deadline) {
    while (!mapped && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      mapped = event.type == MapNotify && event.xmap.window == window;
    }
    if (!mapped) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      ::poll(&fd, 1, 100);
    }
  }
  EXPECT_TRUE(mapped);
  XWindowAttributes attributes{};
  ASSERT_NE(XGetWindowAttributes(display, window, &attributes), 0);
  EXPECT_EQ(attributes.map_state, IsViewable);

  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

TEST(DesktopSession, ASecretStoredInTheKeyringReadsBack) {
  REQUIRE_DESKTOP_SESSION();
  static const SecretSchema schema = {
      "com.tessavon.desktop.test",
      SECRET_SCHEMA_NONE,
      {{"run", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  std::random_device random;
  const std::string run = std::to_string(::getpid()) + "-" + std::to_string(random());
  const std::string secret = "secret for run " + run;

  GError* error = nullptr;
  gboolean stored =
      secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "Tessavon test",
                                 secret.c_str(), nullptr, &error, "run", run.c_str(), nullptr);
  ASSERT_TRUE(stored) << (error ? error->message : "no error given");

  gchar* read = secret_password_lookup_sync(&schema, nullptr, &error, "run", run.c_str(), nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(std::string(read), secret);
  secret_password_free(read);

  EXPECT_TRUE(secret_password_clear_sync(&schema, nullptr, &error, "run", run.c_str(), nullptr));
  ASSERT_EQ(error, nullptr) << error->message;
  gchar* gone = secret_password_lookup_sync(&schema, nullptr, &error, "run", run.c_str(), nullptr);
  EXPECT_EQ(gone, nullptr);
  secret_password_free(gone);
  if (error) g_error_free(error);
}

TEST(DesktopSession, AToneIntoTheCallSinkIsHeardOnItsMonitor) {
  REQUIRE_DESKTOP_SESSION();
  constexpr int kRate = 16000;
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
  int error = 0;

  // Listen first, so the whole tone is caught.
  pa_simple* monitor =
      pa_simple_new(nullptr, "tessavon-test", PA_STREAM_RECORD, "call_sink.monitor", "call sound",
                    &spec, nullptr, nullptr, &error);
  ASSERT_NE(monitor, nullptr) << pa_strerror(error);

  // The tone plays, a tenth of a second at a time (a whole number of its
  // periods), until the monitor has heard enough of it.
  constexpr std::size_t kFrame = kRate / 10;
  std::atomic<bool> heard_enough{false};
  std::thread player([&spec, &heard_enough] {
    int play_error = 0;
    pa_simple* sink = pa_simple_new(nullptr, "tessavon-test", PA_STREAM_PLAYBACK, "call_sink",
                                    "tone", &spec, nullptr, nullptr, &play_error);
    if (!sink) return;
    std::vector<std::int16_t> tone(kFrame);  // 1 kHz at half scale
    for (std::size_t i = 0; i < tone.size(); ++i) {
      tone[i] = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 1000.0 * i / kRate));
    }
    while (!heard_enough) {
      if (pa_simple_write(sink, tone.data(), tone.size() * sizeof(std::int16_t), &play_error) < 0) {
        break;
      }
    }
    pa_simple_free(sink);
  });

  // The monitor's sound in tenths of a second, until ten of them sound
  // throughout: a player starved by a loaded machine leaves gaps (and the
  // sink may wake up late and cut the start), which are not the monitor's.
  // The bound of half a minute only catches a tone that never comes.
  std::vector<std::vector<float>> frames;
  std::vector<std::int16_t> chunk(kFrame);
  int sounding = 0;
  int read = 0;
  while (sounding < 10 && frames.size() < 300) {
    read = pa_simple_read(monitor, chunk.data(), chunk.size() * sizeof(std::int16_t), &error);
    if (read < 0) break;
    auto& frame = frames.emplace_back();
    for (std::int16_t x : chunk) frame.push_back(x / 32768.0f);
    sounding += tessavon::testing::sounds_throughout(frame) ? 1 : 0;
  }
  heard_enough = true;
  player.join();
  pa_simple_free(monitor);
  ASSERT_EQ(read, 0) << pa_strerror(error);
  ASSERT_EQ(sounding, 10) << "the tone was not heard throughout a second on the monitor";

  // Its pitch and level over the tenths that sound throughout.
  const auto frequency = tessavon::testing::median_tone_hz(frames, kRate);
  ASSERT_TRUE(frequency);
  EXPECT_NEAR(*frequency, 1000.0, 30.0);
  double energy = 0;
  std::size_t samples = 0;
  for (const auto& frame : frames) {
    if (!tessavon::testing::sounds_throughout(frame)) continue;
    for (float x : frame) energy += static_cast<double>(x) * x;
    samples += frame.size();
  }
  const double rms = 32768.0 * std::sqrt(energy / static_cast<double>(samples));
  EXPECT_GT(rms, 5000.0) << "a half-scale sine has an RMS of about 11,300";
}

}  // namespace
