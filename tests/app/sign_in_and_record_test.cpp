// A new user's first meeting through the whole program: the real App with
// its own window "main" in WebKitGTK, the desktop's keyring, a sound server
// of the test's own and the stand-in service. The stand-in's sign-in page
// signs in; the strip's first Record opens the recorder panel, left on its
// Settings, at its note, and the panel's Record records a call that a
// meeting application holds the microphone for; Pause, Resume and Stop are
// pressed in the panel, and the transcript the service wrote comes back
// through the page's bridge. The panel's Sign out ends it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "shell/page_shell.hpp"
#include "shell/windows/main_window.hpp"
#include "standin/portal_pages.hpp"
#include "standin/sockets.hpp"
#include "standin/standin.hpp"
#include "state/local_state.hpp"
#include "state/settings.hpp"
#include "support/eventually.hpp"
#include "support/keyring.hpp"
#include "support/log_capture.hpp"
#include "support/no_tray.hpp"
#include "support/page_wait.hpp"
#include "support/private_pulse.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using standin::SocketServer;
using testing::js;
using testing::spin_until;

constexpr const char* kSession = "standin-session-1";

// The service's live transcript of the meeting, as its socket sends it.
const char* const kLines[] = {
    R"({"event":"chunk_received","data":{"speaker":"Ana","content":"Shall we begin?"}})",
    R"({"event":"chunk_received","data":{"speaker":"Ben","content":"Yes, the budget first."}})",
};

std::string header(const standin::Received& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

class SignInAndRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
    ASSERT_TRUE(pulse.ready()) << pulse.error();
    // The program's one sound server is the test's own.
    ::setenv("PULSE_SERVER", pulse.address().c_str(), 1);
    ASSERT_TRUE(testing::start_web_views()) << "no display";
    standin::serve_portal_pages(site, outside);
    site.sockets().set_script([this](SocketServer::Session& s, std::size_t index) {
      const auto connections = site.sockets().connections();
      const bool live =
          index < connections.size() && connections[index].target.rfind("/ws/meeting/", 0) == 0;
      s.read();  // the sign-in
      if (live) {
        for (const char* line : kLines) s.send_text(line);
      }
      while (s.read()) {
      }
    });

    AppConfig config = testing::stand_in_app_config(dir.path(), site.origin(), account);
    app = std::make_unique<App>(std::move(config));
    // The stand-in is the service; a call is watched for but would start
    // by itself only after two minutes, the transcript is the service's,
    // and nothing pops up.
    (void)change_settings(app->shared(), [this](Settings& s) {
      s.app_origin = site.origin();
      s.auto_record = true;
      s.start_after_seconds = 120;
      s.live_transcript = true;
      s.notify_report_ready = false;
      s.notify_recording_started = false;
    });
  }

  void TearDown() override {
    if (app) app->shared().token.set_token(std::nullopt);
    app.reset();
    ::unsetenv("PULSE_SERVER");
  }

  platform::WebView* view(const char* label) {
    return platform::page_host().find_view(shell::kMainWindow, label);
  }
  // A program page that has loaded and started its script.
  bool page_started(platform::WebView* page, const std::string& path, const std::string& ready) {
    const std::string check =
        "return location.href === " + nlohmann::json(shell::page_url(path)).dump() +
        " && document.readyState === 'complete' && (" + ready + ");";
    return spin_until([&] { return js(page, check) == "true"; });
  }
  RecorderSnapshot status() { return app->shared().status.get(); }
  bool status_until(const std::function<bool(const RecorderSnapshot&)>& done) {
    return spin_until([&] { return done(status()); }, 60s);
  }
  std::string click(platform::WebView* page, const std::string& id) {
    return js(page,
              "document.getElementById(" + nlohmann::json(id).dump() + ").click(); return true;");
  }

  // Whether the stand-in's audio socket has read a whole frame.
  bool audio_reached_the_socket() {
    for (const auto& c : site.sockets().connections()) {
      if (c.target.rfind(std::string("/ws/") + kSession + "/audio-stream", 0) != 0) continue;
      for (const auto& m : c.messages) {
        if (!m.text && m.bytes.size() == 16'000) return true;
      }
    }
    return false;
  }

  testing::LogCapture log;  // first: it hears everything below
  testing::PrivatePulse pulse;
  testing::TempDir dir;
  standin::Server site;
  standin::Server outside{standin::ServerOptions{
      .tls = false, .certificate_pem = {}, .key_pem = {}, .port = 0, .address = "127.0.0.2"}};
  std::string account = "portal-token-app-" + std::to_string(::getpid());
  std::unique_ptr<App> app;
};

TEST_F(SignInAndRecord, ANewUserSignsInRecordsACallFromTheStripAndPanelAndSignsOut) {
  const auto icon = platform::RgbaImage{std::vector<std::uint8_t>(32 * 32 * 4, 0), 32, 32};
  ASSERT_TRUE(testing::start_app(*app, {"tessavon"}, false, icon));

  // The stand-in's sign-in page, in the program's own portal.
  platform::WebView* portal = nullptr;
  ASSERT_TRUE(spin_until([&] { return (portal = view(shell::kPortalView)) != nullptr; }));
  ASSERT_TRUE(testing::load(portal, site.origin() + "/login"));
  ASSERT_EQ(js(portal, "document.getElementById('sign-in').click(); return true;"), "true");
  ASSERT_TRUE(spin_until([&] { return app->shared().token.current_token().has_value(); }));
  const std::string token = *app->shared().token.current_token();
  EXPECT_EQ(token.rfind("standin-", 0), 0u);
  // The keyring is written after the token is held, on a loaded machine
  // noticeably later.
  EXPECT_TRUE(spin_until([&] { return testing::secret_tool_lookup(account) == token; }));
  // The recorder asks the service again with the new token, no restart.
  ASSERT_TRUE(status_until([](const RecorderSnapshot& s) {
    return s.signed_in && s.email == std::optional<std::string>("newcomer@tessavon.example");
  }));
  const auto asked = site.received("/v1/users/me");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(header(asked.back(), "authorization"), "Bearer " + token);

  // A meeting application holds the microphone.
  pulse.play("mic_feed", testing::tone(440, 60, 0.5f));
  const pid_t zoom = pulse.record_as("zoom", "virtual_mic");
  ASSERT_GT(zoom, 0);
  ASSERT_TRUE(status_until([](const RecorderSnapshot& s) { return !s.calls.empty(); }))
      << "the call watch sees the call";
  ASSERT_NE(status().phase, RecorderPhase::Recording);

  // The newcomer looked at the panel's Settings first and closed it there.
  platform::WebView* strip = view(shell::kStatusView);
  ASSERT_NE(strip, nullptr);
  ASSERT_TRUE(page_started(strip, "/status.html",
                           "document.getElementById('main').textContent !== 'Starting up'"));
  auto& main_window = static_cast<shell::MainWindow&>(app->main_window());
  ASSERT_EQ(click(strip, "panelBtn"), "true");
  platform::WebView* panel = nullptr;
  ASSERT_TRUE(spin_until([&] { return (panel = view(shell::kPanelView)) != nullptr; }));
  ASSERT_TRUE(page_started(panel, "/panel.html",
                           "document.getElementById('who').textContent === "
                           "'newcomer@tessavon.example'"));
  ASSERT_EQ(click(panel, "tabSettings"), "true");
  ASSERT_EQ(click(panel, "close"), "true");
  ASSERT_TRUE(spin_until([&] { return !main_window.panel_open(); }));

  // The strip's first Record opens the panel and records nothing.
  ASSERT_EQ(click(strip, "recordBtn"), "true");
  EXPECT_TRUE(spin_until([&] { return main_window.panel_open(); }));
  EXPECT_TRUE(site.received("/v1/live/start").empty());
  EXPECT_FALSE(local_state_snapshot(app->shared()).note_seen);

  // The panel shows its note and Start recording, not the Settings it was
  // left on; its Start records.
  EXPECT_TRUE(spin_until([&] {
    return js(panel,
              "const hidden = (id) => document.getElementById(id).classList.contains('hidden');"
              "return hidden('viewSettings') && !hidden('viewRecorder') && !hidden('consent') && "
              "!hidden('idleControls');") == "true";
  })) << "the panel opened for its note shows it";
  ASSERT_EQ(click(panel, "startBtn"), "true");
  ASSERT_TRUE(spin_until([&] { return audio_reached_the_socket(); }, 60s))
      << "the microphone's sound at the stand-in's audio socket";
  // Sound may reach the socket while the start is still being told.
  EXPECT_TRUE(spin_until([&] { return status().phase == RecorderPhase::Recording; }));
  EXPECT_TRUE(local_state_snapshot(app->shared()).note_seen);
  const auto started = site.received("/v1/live/start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].body.find(R"("app":"zoom")"), std::string::npos) << started[0].body;
  EXPECT_NE(started[0].body.find(R"("manual":true)"), std::string::npos) << started[0].body;

  // The service's lines reach the recorder's transcript and the page.
  const std::string ask = "return await window.__TESSAVON_BRIDGE__.invoke('get_transcript');";
  nlohmann::json transcript;
  ASSERT_TRUE(spin_until([&] {
    transcript = nlohmann::json::parse(js(panel, ask), nullptr, false);
    return transcript.is_object() && transcript["lines"].size() == 2;
  })) << transcript.dump();
  EXPECT_EQ(transcript["session_id"], kSession);
  EXPECT_EQ(transcript["lines"][0]["speaker"], "Ana");
  EXPECT_EQ(transcript["lines"][0]["text"], "Shall we begin?");
  EXPECT_EQ(transcript["lines"][1]["speaker"], "Ben");
  EXPECT_EQ(transcript["lines"][1]["text"], "Yes, the budget first.");
  EXPECT_TRUE(spin_until([&] {
    return js(panel,
              "return document.getElementById('transcript').textContent"
              ".includes('Yes, the budget first.');") == "true";
  }));

  // Pause and Resume in the panel, each pressed once the page has drawn
  // the state before it.
  const auto page_paused = [&](bool paused) {
    const std::string drawn = paused ? "\"recording paused\"" : "\"recording\"";
    return spin_until([&] {
      return js(panel,
                "const stop = document.getElementById('stopBtn');"
                "const timer = document.getElementById('timer');"
                "return (stop.disabled ? 'idle' : 'recording') + "
                "(timer.classList.contains('paused') ? ' paused' : '');") == drawn;
    });
  };
  ASSERT_TRUE(page_paused(false));
  ASSERT_EQ(click(panel, "pauseBtn"), "true");
  EXPECT_TRUE(status_until([](const RecorderSnapshot& s) { return s.paused; }));
  ASSERT_TRUE(page_paused(true));
  ASSERT_EQ(click(panel, "pauseBtn"), "true");
  EXPECT_TRUE(status_until([](const RecorderSnapshot& s) { return !s.paused; }));
  ASSERT_TRUE(page_paused(false));

  // Stop ends the recording and its meeting at the service.
  ASSERT_EQ(click(panel, "stopBtn"), "true");
  EXPECT_TRUE(status_until([](const RecorderSnapshot& s) {
    return s.phase != RecorderPhase::Recording && s.phase != RecorderPhase::Stopping;
  }));
  const std::string meeting = std::string("/v1/meeting-sessions/") + kSession;
  EXPECT_TRUE(spin_until([&] {
    for (const auto& r : site.received(meeting)) {
      if (r.method == "PATCH") return true;
    }
    return false;
  })) << "the meeting's end at the service";
  pulse.end_client(zoom);

  // The panel's Sign out: the keyring entry goes, and the portal's cookies
  // and storage are gone before its sign-in page loads; the pages' own
  // storage (the panel's tab) stays.
  ASSERT_TRUE(testing::load(portal, site.origin() + "/test-links"));
  js(portal,
     "document.cookie = 'sid=kept; path=/'; localStorage.setItem('de.auth.token', 'web');"
     "return true;");
  ASSERT_EQ(js(panel, "return localStorage.getItem('panel.tab');"), "\"recorder\"");
  const auto logins = site.received("/login").size();
  ASSERT_EQ(click(panel, "signOut"), "true");
  ASSERT_TRUE(spin_until([&] {
    return site.received("/login").size() > logins &&
           js(portal, "return [location.pathname, document.readyState];") ==
               R"(["/login","complete"])";
  }));
  EXPECT_EQ(header(site.received("/login").back(), "cookie"), "");
  EXPECT_EQ(js(portal, "return [localStorage.getItem('de.auth.token'), document.cookie];"),
            R"([null,""])");
  EXPECT_EQ(app->shared().token.current_token(), std::nullopt);
  EXPECT_TRUE(spin_until([&] { return testing::secret_tool_lookup(account).empty(); }));
  EXPECT_TRUE(status_until([](const RecorderSnapshot& s) { return !s.signed_in; }));
  EXPECT_EQ(js(panel, "return localStorage.getItem('panel.tab');"), "\"recorder\"");

  // The website's Record while window "main" is minimised is refused, and
  // the recorder hears nothing of it.
  ASSERT_TRUE(platform::page_host().minimize_window(shell::kMainWindow));
  ASSERT_TRUE(
      spin_until([] { return platform::page_host().window_minimized(shell::kMainWindow); }));
  const auto starts = site.received("/v1/live/start").size();
  EXPECT_EQ(js(portal,
               "try { await window.__TESSAVON_BRIDGE__.invoke('record_now'); return 'asked'; }"
               "catch (e) { return String(e && e.message !== undefined ? e.message : e); }"),
            "\"Tessavon starts a recording only from a press in its own window.\"");
  EXPECT_NE(status().phase, RecorderPhase::Starting);
  EXPECT_EQ(site.received("/v1/live/start").size(), starts);

  // The token is in the keyring only: not in the log.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

}  // namespace
}  // namespace tessavon
