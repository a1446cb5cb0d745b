// The start and the stop of a recording against the stand-in service, its
// sockets and an audio server (in memory, or the desktop session's own).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "local_asr/sound.hpp"
#include "recorder/pending_ends.hpp"
#include "recorder/recording.hpp"
#include "recorder/sign_in.hpp"
#include "service/live_start.hpp"
#include "service/token_store.hpp"
#include "standin/sockets.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "support/eventually.hpp"
#include "support/fake_audio_server.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_recorder_windows.hpp"
#include "support/fake_slide_watching.hpp"
#include "support/log_capture.hpp"
#include "support/private_pulse.hpp"
#include "support/service_peer.hpp"
#include "support/signed_in_shared.hpp"
#include "support/speech_model.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using standin::Reply;
using standin::SocketServer;

constexpr const char* kSession = "standin-session-1";

std::string refusal(const std::string& code, const std::string& message) {
  return R"({"detail":{"code":")" + code + R"(","message":")" + message + R"("}})";
}

class RecordingTest : public ::testing::Test {
 protected:
  RecordingTest() {
    Settings settings;
    settings.app_origin = server_->origin();
    settings.live_transcript = false;
    settings.notify_report_ready = false;
    shared_ = testing::signed_in_shared(dir_.path(), rt_.executor(), settings, inbox_);

    ctx_.executor = rt_.executor();
    ctx_.audio_executor = rt_.audio_executor();
    ctx_.blocking = &rt_.blocking();
    ctx_.api_options.timeout = 5s;
    ctx_.api_options.retry_waits = {1ms, 1ms, 1ms, 1ms};
    const std::uint16_t port = sockets_.port();
    ctx_.socket_options.peer.resolve =
        [port](std::string, std::uint16_t) -> asio::awaitable<Result<std::vector<tcp::endpoint>>> {
      co_return std::vector<tcp::endpoint>{
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
    };
    ctx_.socket_options.waits.table = {50ms, 100ms};
    ctx_.socket_options.final_connect = 2s;
    use_devices(fake_);
    ctx_.timings.socket_slice = 1s;
    ctx_.timings.socket_limit = 3s;
    ctx_.timings.live_stop_delay = 10ms;
    account_ = service_account(*shared_, rt_.blocking());
    RecorderSetup setup;
    setup.ports.account = account_.get();
    setup.ports.windows = &windows_;
    setup.ports.notices = &said_;
    setup.ports.slides = &slides_;
    // The recorder's context is the fixture's (which outlives it).
    setup.context = std::shared_ptr<RecordingContext>(std::shared_ptr<void>(), &ctx_);
    setup_ = setup;
    recorder_ = std::make_unique<Recorder>(*shared_, real_clock(), StatusOutlets{}, setup);
  }

  // What the recorder said: "title / body", and the exits it asked for.
  class SaidNotices final : public Notices {
   public:
    explicit SaidNotices(RecordingTest& test) : test_(test) {}
    void notify(const std::string& title, const std::string& body,
                const std::optional<std::string>&) override {
      std::lock_guard guard(test_.lock_);
      test_.notices_.push_back(title + " / " + body);
    }
    void exit_app(int code) override { test_.exit_codes_.push_back(code); }

   private:
    RecordingTest& test_;
  };

  // The call watch's latest probe saw the Zoom call of `zoom_call()`, or nothing.
  void probe_sees_zoom() {
    ProbeResult probe;
    probe.facts = {CallFact{"zoom", std::nullopt, "123", CallApp::Zoom}};
    recorder_->last_probe = probe;
  }
  void probe_sees_nothing() { recorder_->last_probe = ProbeResult{}; }

  ~RecordingTest() override {
    // Nothing of a recording may outlive the run time's threads; what still
    // runs after a stop (the live transcript kept for its last lines) is let
    // go while the fixture's state is there.
    if (recorder_ && recorder_->recording) finish();
    rt_.shut_down();
  }

  void use_devices(std::shared_ptr<platform::AudioServer> server) {
    ctx_.devices.start_engine = [server](const audio::Route& route,
                                         std::shared_ptr<audio::AudioShared> rings) {
      return audio::start_audio_engine(route, std::move(rings), server);
    };
    ctx_.devices.route_for = [server](const std::string& choice) {
      return audio::route_for(choice, *server);
    };
  }

  // `count` samples of `level` into the recording's microphone ring.
  void push_mic(std::size_t count, float level) {
    auto rings = recorder_->recording->owned->rings;
    std::lock_guard guard(rings->lock);
    std::vector<float> samples(count, level);
    audio::ring_push(rings->mic, samples);
  }

  Status begin(StartSource source, std::optional<CallRecord> call = std::nullopt) {
    return testing::run_task(
        rt_, [&] { return begin_recording(*recorder_, ctx_, call, std::nullopt, source); });
  }
  // A stop by hand unless told otherwise.
  void finish(std::optional<RecorderNotice> notice = std::nullopt,
              StopCause cause = StopCause::ByHand) {
    testing::run_task(rt_, [&]() -> asio::awaitable<bool> {
      co_await finish_recording(*recorder_, ctx_, cause, notice);
      co_return true;
    });
  }
  RecorderSnapshot status() const { return shared_->status.get(); }
  // One pass of the background retries of meeting ends, for `shared`.
  void retry_pending_ends(AppState& shared) {
    PendingEndsContext retry;
    retry.shared = &shared;
    retry.blocking = &rt_.blocking();
    retry.api_options = ctx_.api_options;
    testing::run_task(rt_, [&]() -> asio::awaitable<bool> {
      co_await retry_pending_ends_once(retry);
      co_return true;
    });
  }

  static CallRecord zoom_call() {
    CallRecord call;
    call.app = CallApp::Zoom;
    call.meet_code = "123";
    call.first_seen = std::chrono::system_clock::time_point(std::chrono::seconds(1'772'357'400));
    return call;
  }

  Runtime rt_;
  testing::TempDir dir_;
  std::unique_ptr<standin::Server> server_ = testing::http_standin();
  SocketServer sockets_;
  std::shared_ptr<testing::FakeAudioServer> fake_ = std::make_shared<testing::FakeAudioServer>();
  std::shared_ptr<AppState> shared_;
  std::optional<CommandReceiver> inbox_;
  RecordingContext ctx_;
  std::mutex lock_;
  std::vector<std::string> notices_;
  std::vector<int> exit_codes_;
  std::unique_ptr<Account> account_;
  testing::FakeRecorderWindows windows_;
  testing::FakeSlideWatching slides_;
  SaidNotices said_{*this};
  // What the recorder is made of, for one made again as at a start.
  RecorderSetup setup_;
  std::unique_ptr<Recorder> recorder_;
};

std::int16_t pcm_at(const std::string& bytes, std::size_t index) {
  return static_cast<std::int16_t>(
      static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[index * 2]) |
                                 (static_cast<unsigned char>(bytes[index * 2 + 1]) << 8)));
}

TEST_F(RecordingTest, FramesGoOutThenTheLastShortFrameTheStopMessageAndTheEnd) {
  probe_sees_zoom();
  ASSERT_TRUE(begin(StartSource::ByHand));
  auto s = status();
  EXPECT_EQ(s.phase, RecorderPhase::Recording);
  EXPECT_EQ(s.session_id, kSession);
  EXPECT_EQ(s.title, "Zoom call");
  ASSERT_TRUE(local_state_snapshot(*shared_).active_call);
  const auto body = server_->received("/v1/live/start").at(0).body;
  EXPECT_NE(body.find(R"("disclosed":true,"app":"zoom","meet_code":"123")"), std::string::npos);

  auto rings = recorder_->recording->owned->rings;
  {
    std::lock_guard guard(rings->lock);
    std::vector<float> mic(13'000, 0.5f);
    std::vector<float> call(13'000, -0.25f);
    audio::ring_push(rings->mic, mic);
    audio::ring_push(rings->meeting, call);
  }
  ASSERT_TRUE(sockets_.wait_until([](const auto& connections) {
    std::size_t binary = 0;
    for (const auto& c : connections) {
      for (const auto& m : c.messages) binary += m.text ? 0 : 1;
    }
    return binary >= 3;
  }));
  finish();
  // The peer records what it read on its own thread.
  ASSERT_TRUE(sockets_.wait_until(
      [](const auto& connections) { return connections.back().client_closed; }));

  const auto connections = sockets_.connections();
  ASSERT_FALSE(connections.empty());
  EXPECT_EQ(connections.front().target,
            std::string("/ws/") + kSession + "/audio-stream?channels=2");
  std::vector<std::size_t> sizes;
  std::string stop;
  for (const auto& c : connections) {
    EXPECT_EQ(c.target.find("token-1"), std::string::npos);
    for (const auto& m : c.messages) {
      if (!m.text) {
        sizes.push_back(m.bytes.size());
        EXPECT_EQ(pcm_at(m.bytes, 0), 16'383);
        EXPECT_EQ(pcm_at(m.bytes, 1), -8'192);
      } else {
        stop = m.bytes;
      }
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16'000, 16'000, 16'000, 4'000}));
  EXPECT_EQ(stop, R"({"type":"stop"})");

  const auto ends = server_->received(std::string("/v1/meeting-sessions/") + kSession);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].method, "PATCH");
  s = status();
  EXPECT_EQ(s.phase, RecorderPhase::Idle);
  EXPECT_EQ(s.last_report_url, server_->origin() + "/history");
  ASSERT_TRUE(s.notice);
  EXPECT_EQ(s.notice->text, "Saved. The report is being written in Tessavon.");
  EXPECT_FALSE(local_state_snapshot(*shared_).active_call);
  EXPECT_FALSE(recorder_->recording);
}

TEST_F(RecordingTest, TheStandInsOwnPortServesTheAudioSocket) {
  ctx_.socket_options.peer.resolve = system_resolver(rt_.blocking());
  ASSERT_TRUE(begin(StartSource::ByHand));
  push_mic(5'000, 0.5f);
  finish();
  auto& sockets = server_->sockets();
  ASSERT_TRUE(
      sockets.wait_until([](const auto& connections) { return connections.back().client_closed; }));
  std::vector<std::size_t> sizes;
  std::string last_text;
  for (const auto& c : sockets.connections()) {
    EXPECT_EQ(c.target.rfind(std::string("/ws/") + kSession + "/audio-stream?channels=2", 0), 0u);
    for (const auto& m : c.messages) {
      if (m.text) {
        last_text = m.bytes;
      } else {
        sizes.push_back(m.bytes.size());
      }
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16'000, 4'000}));
  EXPECT_EQ(last_text, R"({"type":"stop"})");
  EXPECT_EQ(sockets_.connection_count(), 0u);
}

// settings.json may keep the address in any spelling of its site (a
// hand-edited file, an older version's save): each recording's audio still
// reaches that site's own audio socket, and its links name the site.
TEST_F(RecordingTest, AnAddressKeptInAnySpellingOfItsSiteRecordsToItsAudioSocket) {
  auto tls_site = testing::https_standin();
  ctx_.socket_options.peer.resolve = system_resolver(rt_.blocking());
  const std::string http_port = std::to_string(server_->port());
  const std::string tls_port = std::to_string(tls_site->port());
  struct Case {
    std::string kept;
    standin::Server* site;
  };
  const std::vector<Case> cases = {
      {"HTTP://127.0.0.1:" + http_port, server_.get()},
      {"http://127.0.0.1:0" + http_port, server_.get()},
      {" Http://127.0.0.1:00" + http_port + "/ ", server_.get()},
      {"HTTPS://LOCALHOST:" + tls_port, tls_site.get()},
      {"https://LocalHost:0" + tls_port + "//", tls_site.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    shared_->settings.change([&](Settings& s) { s.app_origin = c.kept; });
    refresh_origin(*shared_);
    EXPECT_EQ(current_origin(*shared_), c.site->origin());
    auto& sockets = c.site->sockets();
    const std::size_t before = sockets.connections().size();

    ASSERT_TRUE(begin(StartSource::ByHand));
    push_mic(5'000, 0.5f);
    finish();
    ASSERT_TRUE(sockets.wait_until([before](const auto& connections) {
      return connections.size() > before && connections.back().client_closed;
    }));
    std::size_t frames = 0;
    const auto connections = sockets.connections();
    for (std::size_t i = before; i < connections.size(); ++i) {
      for (const auto& m : connections[i].messages) frames += m.text ? 0 : 1;
    }
    EXPECT_EQ(frames, 2u) << "a whole frame and the last short one";
    EXPECT_EQ(status().last_report_url, c.site->origin() + "/history");
  }
}

TEST_F(RecordingTest, ASocketThatNeverConnectsIsAbortedAfterASliceWithoutProgress) {
  sockets_.set_mode(SocketServer::Mode::Silent);
  ctx_.timings.socket_slice = 500ms;
  // The last connection would wait a minute: the stop gives up on it first.
  ctx_.socket_options.final_connect = 60s;
  ctx_.socket_options.peer.limits.handshake = 60s;
  ASSERT_TRUE(begin(StartSource::ByHand));
  push_mic(9'000, 0.1f);
  testing::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  finish();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);  // a slice without progress
  EXPECT_TRUE(log.contains("the audio socket did not finish in time"));
  EXPECT_TRUE(log.contains("3 audio frames were not sent before the recording ended"));
  EXPECT_EQ(server_->received(std::string("/v1/meeting-sessions/") + kSession).size(), 1u);
  EXPECT_EQ(status().phase, RecorderPhase::Idle);
}

TEST_F(RecordingTest, AudioTheServiceStoppedTakingIsToldAtTheStopNotCountedSaved) {
  // The service signs each connection in, then stops reading and leaves it
  // open; its small receive buffer takes less than a frame.
  ctx_.socket_options.stall = 300ms;
  sockets_.set_receive_buffer(4'096);
  sockets_.set_script([](SocketServer::Session& s, std::size_t) {
    if (s.read()) s.stop_reading();
  });
  ASSERT_TRUE(begin(StartSource::ByHand));
  push_mic(9 * 4'000, 0.5f);  // nine whole frames
  testing::LogCapture log;
  finish();

  EXPECT_EQ(status().phase, RecorderPhase::Idle);
  ASSERT_TRUE(status().notice);
  EXPECT_EQ(*status().notice,
            (RecorderNotice{RecorderNotice::Kind::Warn,
                            "Saved, but up to 3 s of the audio may be missing: the server did not "
                            "take it.",
                            false}));
  EXPECT_TRUE(log.contains("9 audio frames were not sent before the recording ended"));
  EXPECT_TRUE(log.contains(", of which up to 3 s of audio did not reach the server"));
  // The meeting is still ended.
  EXPECT_EQ(server_->received(std::string("/v1/meeting-sessions/") + kSession).size(), 1u);
}

TEST_F(RecordingTest, AWaitingCallAsksFirstAndAFailedAudioEndsTheGrantedSession) {
  ctx_.devices.start_engine =
      [](const audio::Route&, std::shared_ptr<audio::AudioShared>) -> Result<audio::AudioEngine> {
    return fail("The microphone could not be opened.");
  };
  for (const bool reachable : {true, false}) {
    WaitingCall waiting;
    waiting.call = zoom_call();
    waiting.code = "meeting_in_progress";
    recorder_->waiting = waiting;
    if (!reachable) {
      server_->script("PATCH", std::string("/v1/meeting-sessions/") + kSession,
                      Reply::json(503, R"({"detail":"busy"})"));
    }
    auto started = begin(StartSource::CallWatch, zoom_call());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "The microphone could not be opened.");
    EXPECT_FALSE(recorder_->recording);
    EXPECT_FALSE(recorder_->waiting);
    ASSERT_TRUE(recorder_->held);  // the call is left alone now
    const auto pending = local_state_snapshot(*shared_).pending_ends;
    if (reachable) {
      EXPECT_TRUE(pending.empty());
    } else {
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_EQ(pending[0].session_id, kSession);
      EXPECT_EQ(pending[0].origin, server_->origin());
    }
  }
  const auto received = server_->received();
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0].path, "/v1/live/start");
  EXPECT_EQ(received[1].method, "PATCH");
  EXPECT_EQ(notices_.back(),
            "Tessavon could not record this call / The microphone could not be opened.");
}

TEST_F(RecordingTest, TheChosenMicrophoneFallsBackOnceAndOnlyWhenListed) {
  int starts = 0;
  ctx_.devices.route_for = [](const std::string& choice) {
    return choice == "Listed Mic" ? audio::Route{std::nullopt, choice} : audio::Route{};
  };
  ctx_.devices.start_engine =
      [&, server = fake_](const audio::Route& route,
                          std::shared_ptr<audio::AudioShared> rings) -> Result<audio::AudioEngine> {
    ++starts;
    if (route.input == "Listed Mic") return fail("the device is busy");
    return audio::start_audio_engine(audio::Route{}, std::move(rings), server);
  };
  struct Case {
    const char* choice;
    int starts;
    bool fell_back;
  };
  for (auto c : {Case{"Listed Mic", 2, true}, Case{"Unlisted Mic", 1, false}, Case{"", 1, false}}) {
    testing::LogCapture log;
    starts = 0;
    auto rings = std::make_shared<audio::AudioShared>();
    auto route = ctx_.devices.route_for(c.choice);
    auto started =
        *testing::run_task(rt_, [&]() -> asio::awaitable<std::optional<Result<StartedAudio>>> {
          co_return co_await start_audio(rt_.blocking(), ctx_.devices, route, rings, c.choice);
        });
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(starts, c.starts) << c.choice;
    EXPECT_EQ(started->fell_back, c.fell_back) << c.choice;
    EXPECT_EQ(log.contains("the chosen microphone did not open (the device is busy)"), c.fell_back);
  }
  ctx_.devices.start_engine =
      [&](const audio::Route&, std::shared_ptr<audio::AudioShared>) -> Result<audio::AudioEngine> {
    ++starts;
    return fail("No microphone.");
  };
  starts = 0;
  auto rings = std::make_shared<audio::AudioShared>();
  auto none =
      *testing::run_task(rt_, [&]() -> asio::awaitable<std::optional<Result<StartedAudio>>> {
        co_return co_await start_audio(rt_.blocking(), ctx_.devices, audio::Route{}, rings, "");
      });
  EXPECT_EQ(none.error(), "No microphone.");
  EXPECT_EQ(starts, 1);
}

TEST_F(RecordingTest, TheStartsRefusalsAndWaitingAnswers) {
  // A 401 signs out.
  server_->script("POST", "/v1/live/start", Reply::json(401, "{}"));
  auto signed_out = begin(StartSource::ByHand);
  ASSERT_FALSE(signed_out);
  EXPECT_FALSE(shared_->token.current_token());
  EXPECT_EQ(recorder_->generation.borrow(), 1u);
  EXPECT_FALSE(status().signed_in);
  EXPECT_EQ(status().phase, RecorderPhase::Idle);
  // Without a token nothing is asked.
  const auto asked = server_->received("/v1/live/start").size();
  EXPECT_FALSE(begin(StartSource::ByHand));
  EXPECT_EQ(server_->received("/v1/live/start").size(), asked);
  shared_->token.set_token("token-1");

  // A press by hand while the notetaker records is noted, and the notetaker
  // is shown for the call; a second press forces.
  probe_sees_zoom();
  server_->script(
      "POST", "/v1/live/start",
      Reply::json(
          409,
          R"({"detail":{"code":"notetaker_recording","message":"<b>Recording & more</b>","session_id":"nt-9"}})"));
  ASSERT_TRUE(begin(StartSource::ByHand));
  EXPECT_FALSE(recorder_->recording);
  ASSERT_TRUE(recorder_->second_press_offer);
  ASSERT_TRUE(recorder_->question);
  EXPECT_TRUE(recorder_->question->keep_without_call);
  EXPECT_EQ(recorder_->question->answer->session_id, "nt-9");
  ASSERT_TRUE(status().notice);
  EXPECT_EQ(status().notice->kind, RecorderNotice::Kind::Warn);
  EXPECT_EQ(status().notice->text.rfind("Your notetaker is already recording this meeting. Press "
                                        "Record again within a minute",
                                        0),
            0u);
  ASSERT_TRUE(begin(StartSource::ByHand));
  EXPECT_NE(server_->received("/v1/live/start").back().body.find(R"("force":true)"),
            std::string::npos);
  EXPECT_FALSE(recorder_->question);  // nothing is asked while recording
  finish();
  probe_sees_nothing();

  // The notetaker joining fails a press by hand with the service's text.
  server_->script("POST", "/v1/live/start",
                  Reply::json(409, refusal("notetaker_joining", "The notetaker is joining.")));
  auto joining = begin(StartSource::ByHand);
  ASSERT_FALSE(joining);
  EXPECT_EQ(joining.error(), "The notetaker is joining.");

  // The call watch waits, with the code's text for a blank message.
  server_->script("POST", "/v1/live/start",
                  Reply::json(409, refusal("meeting_in_progress", "   ")));
  ASSERT_TRUE(begin(StartSource::CallWatch, zoom_call()));
  ASSERT_TRUE(recorder_->waiting);
  EXPECT_EQ(recorder_->waiting->message, waiting_message("meeting_in_progress"));
  EXPECT_EQ(status().phase, RecorderPhase::Waiting);
  EXPECT_NEAR(static_cast<double>(status().waiting->retry_in), 30, 1);

  // Asked again and unreachable: it waits on, 20 s later.
  server_->script("POST", "/v1/live/start", Reply::json(200, R"({"session_id":"../x"})"));
  const auto before = real_clock().mono();
  ASSERT_TRUE(begin(StartSource::CallWatch, zoom_call()));
  const auto after = real_clock().mono();
  ASSERT_TRUE(recorder_->waiting);
  EXPECT_GE(recorder_->waiting->retry_at, before + 20s);
  EXPECT_LE(recorder_->waiting->retry_at, after + 20s);
  EXPECT_FALSE(recorder_->recording);

  // The service text reaches the notification as it is.
  recorder_->waiting.reset();
  server_->script("POST", "/v1/live/start", Reply::json(403, R"({"detail":"<b>&</b>"})"));
  EXPECT_FALSE(begin(StartSource::CallWatch, zoom_call()));
  EXPECT_EQ(notices_.back(), "Tessavon could not record this call / <b>&</b>");
}

TEST_F(RecordingTest, AKeptActiveCallWithinThreeMinutesIsContinued) {
  ActiveCall active;
  active.session_id = kSession;
  active.origin = server_->origin();
  active.app = "zoom";
  active.meet_code = "123";
  active.call_started_at = "2026-03-01T09:00:00Z";
  active.seen_at = real_clock().wall_ms() - 60'000;
  save_local_state(*shared_, [&](LocalState& state) { state.active_call = active; });
  testing::LogCapture log;
  ASSERT_TRUE(begin(StartSource::Shortcut, std::nullopt));  // no probe: no call, no continuation
  finish();
  EXPECT_EQ(server_->received("/v1/live/start").back().body.find(R"("continues":")"),
            std::string::npos);

  save_local_state(*shared_, [&](LocalState& state) { state.active_call = active; });
  probe_sees_zoom();
  notices_.clear();
  ASSERT_TRUE(begin(StartSource::Shortcut));
  const auto body = server_->received("/v1/live/start").back().body;
  EXPECT_NE(body.find(R"("continues":"standin-session-1")"), std::string::npos);
  EXPECT_NE(body.find(R"("call_started_at":"2026-03-01T09:00:00Z")"), std::string::npos);
  EXPECT_TRUE(log.contains(", carrying on after a restart"));
  EXPECT_TRUE(notices_.empty());
  finish();
}

// A recording of another call takes the place of a meeting left open by an
// earlier run: that meeting is ended in the background, at the service.
TEST_F(RecordingTest, AMeetingLeftOpenThatANewRecordingReplacesIsEndedInTheBackground) {
  ActiveCall active;
  active.session_id = "earlier-7";
  active.origin = server_->origin();
  active.app = "zoom";
  active.meet_code = "999";
  active.call_started_at = "2026-03-01T09:00:00Z";
  active.seen_at = real_clock().wall_ms() - 60'000;
  save_local_state(*shared_, [&](LocalState& state) { state.active_call = active; });
  recorder_ = std::make_unique<Recorder>(*shared_, real_clock(), StatusOutlets{}, setup_);
  probe_sees_zoom();  // meeting 123, not 999
  ASSERT_TRUE(begin(StartSource::ByHand));
  EXPECT_EQ(server_->received("/v1/live/start").back().body.find(R"("continues":")"),
            std::string::npos);
  auto kept = local_state_snapshot(*shared_);
  ASSERT_EQ(kept.pending_ends.size(), 1u);
  EXPECT_EQ(kept.pending_ends[0].session_id, "earlier-7");
  ASSERT_TRUE(kept.active_call);
  EXPECT_EQ(kept.active_call->session_id, kSession);

  retry_pending_ends(*shared_);
  EXPECT_EQ(server_->received("/v1/meeting-sessions/earlier-7").size(), 1u);
  EXPECT_TRUE(local_state_snapshot(*shared_).pending_ends.empty());
  finish();
}

// A recording started by hand, with no call, and cut short (kill -9: no
// stop runs) leaves its meeting in state.json; the next start reads it and
// ends that meeting at the service at once, since no call can carry it on.
TEST_F(RecordingTest, ARecordingWithoutACallCutShortIsEndedByTheNextStart) {
  probe_sees_nothing();
  ASSERT_TRUE(begin(StartSource::ByHand));
  const std::string end = std::string("/v1/meeting-sessions/") + kSession;
  ASSERT_TRUE(server_->received(end).empty());

  // The next start: its own shared state, read from the file left behind.
  testing::TempDir next_dir;
  std::filesystem::copy_file(dir_.path() / kStateFile, next_dir.path() / kStateFile);
  Settings settings = settings_snapshot(*shared_);
  std::optional<CommandReceiver> next_inbox;
  auto next = testing::signed_in_shared(next_dir.path(), rt_.executor(), settings, next_inbox);
  save_local_state(
      *next, [&](LocalState& state) { state = read_local_state(next_dir.path() / kStateFile); });
  Recorder restarted(*next, real_clock(), StatusOutlets{}, setup_);
  EXPECT_TRUE(restarted.earlier_meeting);
  settle_earlier_meeting(restarted, ctx_.timings.continuation);
  EXPECT_FALSE(local_state_snapshot(*next).active_call);

  retry_pending_ends(*next);
  EXPECT_EQ(server_->received(end).size(), 1u);
  EXPECT_TRUE(local_state_snapshot(*next).pending_ends.empty());
  finish();
}

TEST_F(RecordingTest, QuitWhileRecordingEndsOnlyAfterTheEndRequest) {
  ASSERT_TRUE(begin(StartSource::ByHand));
  testing::run_task(rt_, [&]() -> asio::awaitable<bool> {
    co_await handle_command(*recorder_, ctx_, RecorderCommand{RecorderCommand::Quit{}});
    co_return true;
  });
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
  EXPECT_EQ(server_->received(std::string("/v1/meeting-sessions/") + kSession).size(), 1u);
}

// The length logged is the recording's own: an end request that waits as
// long as it may adds nothing to it.
TEST_F(RecordingTest, TheLengthLoggedEndsWhereTheStopBegan) {
  auto clock = std::make_shared<testing::FakeClock>();
  recorder_ = std::make_unique<Recorder>(*shared_, *clock, StatusOutlets{}, setup_);
  ASSERT_TRUE(begin(StartSource::ByHand));
  clock->advance(20s);
  const std::string end = std::string("/v1/meeting-sessions/") + kSession;
  server_->answer_with([clock, end](const standin::Received& request) -> std::optional<Reply> {
    if (request.path != end) return std::nullopt;
    clock->advance(20s);
    return Reply::json(200, "{}");
  });
  testing::LogCapture log;
  finish();
  EXPECT_EQ(server_->received(end).size(), 1u);
  const auto lines = log.lines();
  const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with(std::string("session ") + kSession + " recorded for 20 s");
  });
  EXPECT_EQ(said, 1) << ::testing::PrintToString(lines);
  recorder_.reset();
}

// Commands queued around a quit, on the recorder's loop: once the Quit is
// sent, none of them starts a meeting at the service, whether it waited
// before the Quit or came after it; a recording that runs is saved.
TEST_F(RecordingTest, OnceAQuitIsSentNothingNewStarts) {
  save_local_state(*shared_, [](LocalState& state) { state.note_seen = true; });
  for (const bool recording : {false, true}) {
    SCOPED_TRACE(recording ? "a recording runs" : "nothing records");
    exit_codes_.clear();
    auto channel = make_command_channel(rt_.executor());
    CommandSender& sender = channel.first;
    shared_->commands = sender;
    auto start = [&sender] {
      auto reply = make_reply<Status>();
      EXPECT_FALSE(sender.try_send(RecorderCommand::Start{std::move(reply.first), std::nullopt}));
      return std::move(reply.second);
    };
    auto answer = [this](ReplyReceiver<Status>& receiver) {
      return testing::run_task(rt_, [&receiver]() -> asio::awaitable<std::optional<Status>> {
        co_return co_await receiver.wait();
      });
    };
    auto ended = std::make_shared<std::promise<void>>();
    auto run_loop = [&] {
      asio::co_spawn(
          asio::make_strand(rt_.executor()),
          recorder_loop(*shared_, std::move(channel.second), real_clock(), StatusOutlets{}, setup_),
          [ended](std::exception_ptr) { ended->set_value(); });
    };

    const std::string end_path = std::string("/v1/meeting-sessions/") + kSession;
    const auto asked = server_->received("/v1/live/start").size();
    const auto ended_meetings = server_->received(end_path).size();
    std::size_t granted = 0;
    auto before = start();
    if (recording) {
      run_loop();
      const auto started = answer(before);
      ASSERT_TRUE(started && *started);
      granted = 1;
    }
    EXPECT_FALSE(sender.try_send(RecorderCommand::Quit{}));
    EXPECT_FALSE(sender.try_send(RecorderCommand::RecordPressed{}));
    auto after = start();
    if (!recording) run_loop();

    const auto last = answer(after);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->error(), "Tessavon is quitting, so nothing new records.");
    if (!recording) {
      const auto first = answer(before);
      ASSERT_TRUE(first);
      EXPECT_EQ(first->error(), "Tessavon is quitting, so nothing new records.");
    }
    EXPECT_EQ(server_->received("/v1/live/start").size() - asked, granted);
    EXPECT_EQ(server_->received(end_path).size() - ended_meetings, granted);
    EXPECT_EQ(exit_codes_, std::vector<int>{0});

    shared_->commands = CommandSender(nullptr);
    sender = CommandSender(nullptr);
    EXPECT_EQ(ended->get_future().wait_for(20s), std::future_status::ready);
  }
}

TEST_F(RecordingTest, AZoomOrMeetRecordingRunsASlideWatcherUntilItsStop) {
  CallRecord meet = zoom_call();
  meet.app = CallApp::Meet;
  meet.meet_code = "abc-defg-hij";
  CallRecord teams = zoom_call();
  teams.app = CallApp::Teams;
  struct Case {
    std::optional<CallRecord> call;
    bool watched;
  };
  const Case cases[] = {{zoom_call(), true}, {meet, true}, {teams, false}, {std::nullopt, false}};
  std::size_t started = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(begin(StartSource::CallWatch, c.call));
    const auto asks = slides_.asks();
    ASSERT_EQ(asks.size(), started + (c.watched ? 1 : 0));
    if (!c.watched) {
      EXPECT_FALSE(recorder_->recording->slides_heard);
      finish();
      continue;
    }
    const SlideWatchAsk& ask = asks.back();
    ++started;
    EXPECT_EQ(ask.origin, server_->origin());
    EXPECT_EQ(ask.token, shared_->token.current_token());
    EXPECT_EQ(ask.session_id, kSession);
    EXPECT_EQ(ask.app, c.call->app);
    EXPECT_EQ(ask.meet_code, c.call->meet_code);
    // The recorder raises the watcher's heard flag.
    EXPECT_EQ(recorder_->recording->slides_heard, ask.heard);
    // Recorded, then paused, as the status says.
    EXPECT_EQ(ask.recording_state(), std::optional<bool>(false));
    shared_->status.change([](RecorderSnapshot& b) { b.paused = true; });
    EXPECT_EQ(ask.recording_state(), std::optional<bool>(true));
    EXPECT_EQ(slides_.ended(), static_cast<int>(started) - 1);
    finish();
    EXPECT_EQ(slides_.ended(), static_cast<int>(started)) << "the stop ends the watcher";
    EXPECT_EQ(ask.recording_state(), std::nullopt) << "its session is no longer recorded";
  }
}

// ---- commands ----------------------------------------------------------------------

class CommandTest : public RecordingTest {
 protected:
  void handle(RecorderCommand command) {
    testing::run_task(rt_, [&]() -> asio::awaitable<bool> {
      co_await handle_command(*recorder_, ctx_, std::move(command));
      co_return true;
    });
  }
  Status ask(std::function<RecorderCommand(StatusReply)> make) {
    auto [slot, answer] = make_reply<Status>();
    handle(make(std::move(slot)));
    auto got = testing::run_task(
        rt_, [&]() -> asio::awaitable<std::optional<Status>> { co_return co_await answer.wait(); });
    return got ? *got : Status{fail("no answer")};
  }
  void event(AudioSocketEvent::Kind kind, std::string session = kSession) {
    handle(RecorderCommand{RecorderCommand::StreamEvent{
        std::move(session), std::make_shared<const AudioSocketEvent>(AudioSocketEvent{kind})}});
  }
};

TEST_F(CommandTest, TheFirstRecordOutsideThePanelOnlyOpensIt) {
  struct Case {
    StartSource source;
    bool panel;
    bool seen;
    bool records;
    bool opens;
    bool writes;
  };
  for (auto c : {Case{StartSource::ByHand, false, false, false, true, false},
                 Case{StartSource::Shortcut, false, false, true, false, false},
                 Case{StartSource::ByHand, true, false, true, false, true},
                 Case{StartSource::ByHand, false, true, true, false, false}}) {
    save_local_state(*shared_, [&](LocalState& state) { state.note_seen = c.seen; });
    windows_.panel = c.panel;
    windows_.panel_opened = 0;
    shared_->status.change([](RecorderSnapshot& b) { b.note_pressed.reset(); });
    const auto before = real_clock().wall_ms();
    auto result = testing::run_task(
        rt_, [&] { return record_by_hand(*recorder_, ctx_, c.source, std::nullopt); });
    EXPECT_TRUE(result);
    EXPECT_EQ(recorder_->recording.has_value(), c.records);
    EXPECT_EQ(windows_.panel_opened == 1, c.opens);
    // The panel opened for its note is told to turn to it.
    const auto pressed = status().note_pressed;
    EXPECT_EQ(pressed.has_value(), c.opens);
    if (pressed) {
      EXPECT_TRUE(*pressed >= before && *pressed <= real_clock().wall_ms());
    }
    EXPECT_EQ(local_state_snapshot(*shared_).note_seen, c.seen || c.writes);
    finish();
  }
}

TEST_F(CommandTest, StreamEventsOfTheCurrentSessionAndTheSignOutOn4001) {
  ASSERT_TRUE(begin(StartSource::ByHand));
  for (int i = 1; i <= 7; ++i) event(AudioSocketEvent::FinalText{"line " + std::to_string(i)});
  EXPECT_EQ(status().lines,
            (std::vector<std::string>{"line 2", "line 3", "line 4", "line 5", "line 6", "line 7"}));
  event(AudioSocketEvent::FinalText{"elsewhere"}, "another-session");
  EXPECT_EQ(status().lines.back(), "line 7");

  event(AudioSocketEvent::Closed{"Signed out elsewhere", 4001});
  EXPECT_FALSE(recorder_->recording);
  EXPECT_FALSE(shared_->token.current_token());
  const auto s = status();
  EXPECT_FALSE(s.signed_in);
  ASSERT_TRUE(s.notice);
  EXPECT_EQ(s.notice->kind, RecorderNotice::Kind::Error);
  EXPECT_EQ(s.notice->text, "Signed out elsewhere");
  // Without a token the meeting is left to the service.
  EXPECT_TRUE(server_->received(std::string("/v1/meeting-sessions/") + kSession).empty());
}

TEST_F(CommandTest, TheNotetakerTakesOverWithoutEndingTheMeetingAndTheCallWaitsOnIt) {
  probe_sees_zoom();
  ASSERT_TRUE(begin(StartSource::Shortcut));
  event(AudioSocketEvent::NotetakerTookOver{"Your notetaker records the rest.", "nt-1", true});
  EXPECT_FALSE(recorder_->recording);
  EXPECT_TRUE(server_->received(std::string("/v1/meeting-sessions/") + kSession).empty());
  ASSERT_TRUE(recorder_->waiting);
  EXPECT_EQ(recorder_->waiting->code, "notetaker_recording");
  EXPECT_EQ(recorder_->waiting->handover,
            (std::optional<std::pair<std::string, std::string>>{{kSession, "nt-1"}}));
  const auto s = status();
  EXPECT_EQ(s.phase, RecorderPhase::Waiting);
  EXPECT_EQ(s.last_report_url, server_->origin() + "/post-meeting/" + kSession);
  EXPECT_EQ(s.notice,
            (RecorderNotice{RecorderNotice::Kind::Info, "Your notetaker records the rest.", true}));
  EXPECT_FALSE(local_state_snapshot(*shared_).active_call);
}

TEST_F(CommandTest, PauseMuteAndStopAnswerNothingIsRecordingWhenIdle) {
  EXPECT_EQ(ask([](StatusReply r) {
              return RecorderCommand{RecorderCommand::SetMuted{std::move(r), true}};
            }).error(),
            "Nothing is recording.");
  EXPECT_EQ(ask([](StatusReply r) {
              return RecorderCommand{RecorderCommand::Stop{std::move(r)}};
            }).error(),
            "Nothing is recording.");
  ASSERT_TRUE(begin(StartSource::ByHand));
  EXPECT_TRUE(ask([](StatusReply r) {
    return RecorderCommand{RecorderCommand::SetPaused{std::move(r), true}};
  }));
  {
    auto rings = recorder_->recording->owned->rings;
    std::lock_guard guard(rings->lock);
    EXPECT_TRUE(rings->paused);
  }
  EXPECT_TRUE(status().paused);
  EXPECT_TRUE(
      ask([](StatusReply r) { return RecorderCommand{RecorderCommand::Stop{std::move(r)}}; }));
  EXPECT_EQ(status().phase, RecorderPhase::Idle);
}

TEST_F(CommandTest, TheRecordShortcutStartsArmsAndStopsWithinThreeSeconds) {
  shared_->status.change([](RecorderSnapshot& b) { b.signed_in = true; });
  handle(RecorderCommand{RecorderCommand::RecordPressed{}});
  ASSERT_TRUE(recorder_->recording);
  EXPECT_EQ(notices_.back(),
            "Tessavon is recording / Recording this call on this computer. Press "
            "Ctrl+Alt+Shift+R twice to stop and save.");
  handle(RecorderCommand{RecorderCommand::RecordPressed{}});
  ASSERT_TRUE(recorder_->recording);
  EXPECT_EQ(status().stop_armed, "Press Ctrl+Alt+Shift+R again to stop and save");
  handle(RecorderCommand{RecorderCommand::RecordPressed{}});
  EXPECT_FALSE(recorder_->recording);
  EXPECT_FALSE(status().stop_armed);
}

TEST_F(CommandTest, AReportReadyDuringARecordingIsHeldAndEachReportIsAnnouncedOnce) {
  shared_->settings.change([](Settings& s) { s.notify_report_ready = true; });
  ASSERT_TRUE(begin(StartSource::ByHand));
  notices_.clear();
  handle(RecorderCommand{RecorderCommand::ReportReady{"report-1", 0}});
  EXPECT_TRUE(notices_.empty());
  ASSERT_EQ(recorder_->reports_after_call.size(), 1u);
  finish();
  notices_.clear();
  announce_report_ready(*recorder_, "report-1", 0);
  announce_report_ready(*recorder_, "report-1", 0);
  announce_report_ready(*recorder_, "a/b", 0);
  announce_report_ready(*recorder_, "report-2", 7);  // another sign-in
  EXPECT_EQ(notices_, std::vector<std::string>{
                          "Your meeting report is ready / Click to open it in Tessavon."});
  const auto toasted = local_state_snapshot(*shared_).toasted_reports;
  EXPECT_EQ(toasted, (std::vector<std::string>{"report-1", "a/b"}));
}

// The notice a stop left says the report is being written; once that
// report is ready, the notice says so with the report's link, unless the
// notice has moved on, is about something else, or tells why it stopped.
TEST_F(CommandTest, TheStopsNoticeTurnsToTheReportOnceItIsReady) {
  shared_->settings.change([](Settings& s) { s.notify_report_ready = true; });
  using K = RecorderNotice::Kind;
  const std::string report = server_->origin() + "/post-meeting/" + kSession;
  const std::string history = server_->origin() + "/history";
  const RecorderNotice writing{K::Info, "Saved. The report is being written in Tessavon.", false};
  const RecorderNotice ready{K::Info, "Saved. Your meeting report is ready.", false};
  const RecorderNotice later{K::Info, "Something else happened.", false};
  const RecorderNotice why{K::Error, "Recording stopped: the microphone went away", false};
  const struct Case {
    const char* name;
    std::optional<RecorderNotice> stop;
    std::optional<RecorderNotice> then;  // the notice meanwhile
    std::string session;
    RecorderNotice notice;
    std::string link;
  } cases[] = {
      {"its report", std::nullopt, std::nullopt, kSession, ready, report},
      {"another report", std::nullopt, std::nullopt, "standin-session-9", writing, history},
      {"a notice since", std::nullopt, later, kSession, later, history},
      {"the call ended by itself",
       RecorderNotice{K::Info, "The call ended, so the recording was saved.", false}, std::nullopt,
       kSession, ready, report},
      {"an error", why, std::nullopt, kSession, why, history},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(begin(StartSource::ByHand)) << c.name;
    finish(c.stop);
    if (c.then) shared_->status.change([&](RecorderSnapshot& b) { b.notice = c.then; });
    announce_report_ready(*recorder_, c.session, 0);
    EXPECT_EQ(status().notice, c.notice) << c.name;
    EXPECT_EQ(status().last_report_url, c.link) << c.name;
  }
}

// ---- on the desktop session's sound server ------------------------------------------

bool in_desktop_session() {
  return std::getenv("TESSAVON_DESKTOP_SESSION") != nullptr;
}

TEST_F(RecordingTest, TonesOnTheMicrophoneAndTheCallReachTheSocketOnTheirChannels) {
  if (!in_desktop_session()) GTEST_SKIP() << "needs scripts/with-desktop";
  testing::PrivatePulse pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.error();
  use_devices(platform::connect_audio_server(pulse.address()));
  ASSERT_TRUE(begin(StartSource::ByHand));
  // Tones far longer than the four seconds the test needs: on a loaded
  // machine the player starves now and then and leaves gaps.
  pulse.play("mic_feed", testing::tone(440, 20, 0.5f));
  pulse.play("call_sink", testing::tone(1000, 20, 0.25f));
  // A frame counts when both of its channels carry sound, judged by their
  // peaks: the call's tone fits a frame exactly 250 times, so while the two
  // sides stay in step any one of its samples sits at the same point of the
  // wave in every frame, which may be a zero crossing.
  auto loud_frames = [](std::size_t n) {
    return [n](const std::vector<SocketServer::Connection>& connections) {
      std::size_t loud = 0;
      for (const auto& c : connections) {
        for (const auto& m : c.messages) {
          if (m.text || m.bytes.size() != kFrameBytes) continue;
          int mic_peak = 0;
          int call_peak = 0;
          for (std::size_t i = 0; i < kFramePairs; ++i) {
            mic_peak = std::max(mic_peak, std::abs(int{pcm_at(m.bytes, 2 * i)}));
            call_peak = std::max(call_peak, std::abs(int{pcm_at(m.bytes, 2 * i + 1)}));
          }
          if (mic_peak > 100 && call_peak > 100) ++loud;
        }
      }
      return loud >= n;
    };
  };
  // Four seconds of sound on both channels (the frames' pace is the
  // benchmark's to measure, not a test's on a shared machine).
  ASSERT_TRUE(sockets_.wait_until(loud_frames(16), 30s));
  finish();

  std::vector<std::vector<float>> mic;
  std::vector<std::vector<float>> call;
  for (const auto& c : sockets_.connections()) {
    for (const auto& m : c.messages) {
      if (m.text || m.bytes.size() != kFrameBytes) continue;
      auto& mic_frame = mic.emplace_back();
      auto& call_frame = call.emplace_back();
      for (std::size_t i = 0; i < kFramePairs; ++i) {
        mic_frame.push_back(pcm_at(m.bytes, 2 * i) / 32768.0f);
        call_frame.push_back(pcm_at(m.bytes, 2 * i + 1) / 32768.0f);
      }
    }
  }
  // Each tone on its own channel, at its own pitch.
  const auto mic_hz = testing::median_tone_hz(mic, 16'000);
  const auto call_hz = testing::median_tone_hz(call, 16'000);
  ASSERT_TRUE(mic_hz && call_hz) << "fewer than four frames of unbroken sound";
  EXPECT_NEAR(*mic_hz, 440, 440 * 0.05);
  EXPECT_NEAR(*call_hz, 1000, 1000 * 0.05);
  EXPECT_EQ(server_->received(std::string("/v1/meeting-sessions/") + kSession).size(), 1u);
  EXPECT_EQ(status().phase, RecorderPhase::Idle);
}

class AudioTroubleTest : public RecordingTest {
 protected:
  void SetUp() override {
    if (!in_desktop_session()) GTEST_SKIP() << "needs scripts/with-desktop";
    pulse_ = std::make_unique<testing::PrivatePulse>();
    ASSERT_TRUE(pulse_->ready()) << pulse_->error();
    use_devices(platform::connect_audio_server(pulse_->address()));
  }
  int load_microphone(int n) {
    const std::string name = "mic_" + std::to_string(n);
    const int module =
        pulse_->load_module("module-remap-source master=mic_feed.monitor source_name=" + name +
                            " source_properties=device.description=Mic-" + std::to_string(n));
    pulse_->pactl("set-default-source " + name);
    return module;
  }
  // Waits for the engine's error slot (the server has no signal to wait on),
  // then runs one interface tick.
  void tick_after_trouble() {
    EXPECT_TRUE(testing::eventually(
        [&] { return !recorder_->recording || recorder_->recording->audio_error(); }, 20s,
        "the engine's error slot to be filled"));
    testing::run_task(rt_, [&]() -> asio::awaitable<bool> {
      co_await interface_tick(*recorder_);
      co_return true;
    });
  }
  std::unique_ptr<testing::PrivatePulse> pulse_;
};

TEST_F(AudioTroubleTest, TwoLostMicrophonesRestartTheCaptureAndTheThirdStopsTheRecording) {
  int module = load_microphone(1);
  ASSERT_TRUE(begin(StartSource::ByHand));
  EXPECT_EQ(recorder_->recording->input_name, "Mic-1");
  for (int n = 2; n <= 4; ++n) {
    const int next = load_microphone(n);
    pulse_->pactl("unload-module " + std::to_string(module));
    module = next;
    tick_after_trouble();
    const auto s = status();
    ASSERT_TRUE(s.notice);
    if (n < 4) {
      ASSERT_TRUE(recorder_->recording) << n;
      EXPECT_EQ(recorder_->recording->audio_restarts, static_cast<unsigned>(n - 1));
      EXPECT_EQ(recorder_->recording->input_name, "Mic-" + std::to_string(n));
      EXPECT_EQ(s.notice->text, "An audio device changed; the recording continues.");
    } else {
      EXPECT_FALSE(recorder_->recording);
      EXPECT_EQ(s.notice->text.rfind("Recording stopped: ", 0), 0u) << s.notice->text;
      EXPECT_EQ(s.phase, RecorderPhase::Idle);
    }
  }
}

TEST_F(AudioTroubleTest, WithOnlyMonitorsLeftTheRestartFailsAndTheRecordingStops) {
  const int module = load_microphone(1);
  ASSERT_TRUE(begin(StartSource::ByHand));
  pulse_->pactl("unload-module module-remap-source");
  pulse_->pactl("set-default-source call_sink.monitor");
  (void)module;
  tick_after_trouble();
  EXPECT_FALSE(recorder_->recording);
  const auto s = status();
  ASSERT_TRUE(s.notice);
  EXPECT_EQ(s.notice->text, "Recording stopped: No microphone was found on this computer.");
}

TEST_F(AudioTroubleTest, ALostSoundServerEndsTheRecordingAndSaysSo) {
  load_microphone(1);
  ASSERT_TRUE(begin(StartSource::ByHand));
  testing::LogCapture log;
  pulse_->kill_server();
  tick_after_trouble();
  EXPECT_FALSE(recorder_->recording);
  const auto s = status();
  ASSERT_TRUE(s.notice);
  EXPECT_EQ(s.notice->text, "The sound server stopped, so the recording stopped.");
  EXPECT_TRUE(log.contains("stream error: there is no connection to the sound server ("));
  EXPECT_TRUE(log.contains("the sound server stopped; the recording ends"));
}

// ---- the local speech engine --------------------------------------------------

// Recordings with the live transcript on, whose models folder holds the
// local speech engine's fast model (a tiny generated one), a broken one, or none.
class LocalTranscriptTest : public RecordingTest {
 protected:
  LocalTranscriptTest() {
    shared_->settings.change([](Settings& s) { s.live_transcript = true; });
    std::filesystem::create_directories(models_);
    // The service's live-transcript socket finds the stand-in's port.
    ctx_.live_options.peer.resolve = system_resolver(rt_.blocking());
  }

  // The fast model is `bytes` long; the accurate one is never present.
  void expect_models(std::uintmax_t bytes) {
    ctx_.speech_models.rows = {{"tessavon-2-light", "fast.bin", bytes, ""},
                               {"tessavon-6", "accurate.bin", 1, ""}};
  }
  // A model steered to write one word for whatever it hears.
  void place_fast_model() {
    testing::SpeechModelShape shape;
    shape.steer_token = kWordToken;
    shape.text_context = 32;  // a dozen words a line at most
    testing::write_speech_model(models_ / "fast.bin", shape);
    expect_models(std::filesystem::file_size(models_ / "fast.bin"));
  }

  // The engine's side threads of this process.
  static int side_threads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (testing::read_file(task.path() / "comm").rfind("tsv-live-", 0) == 0) ++n;
    }
    return n;
  }

  // Puts `samples` into the microphone ring as the capture would, never more
  // than the ring holds: the pump takes them on as they come.
  void speak(const std::vector<float>& samples) {
    auto rings = recorder_->recording->owned->rings;
    std::size_t at = 0;
    EXPECT_TRUE(testing::eventually(
        [&] {
          std::lock_guard guard(rings->lock);
          while (at < samples.size() && rings->mic.size() <= 12'000) {
            const std::size_t n = std::min<std::size_t>(4'000, samples.size() - at);
            audio::ring_push(rings->mic, std::span<const float>(samples.data() + at, n));
            at += n;
          }
          return at == samples.size();
        },
        60s, "room in the microphone's ring for all the speech",
        [&] { return std::to_string(at) + " samples put in"; }));
  }

  // The transcript lines that reached the recorder for the session.
  std::vector<std::pair<std::string, LiveItem>> lines_until(
      const std::function<bool(const std::vector<std::pair<std::string, LiveItem>>&)>& enough) {
    std::vector<std::pair<std::string, LiveItem>> got;
    EXPECT_TRUE(testing::eventually(
        [&] {
          while (!enough(got)) {
            auto command = inbox_->try_receive();
            if (!command) return false;
            if (auto* line = std::get_if<RecorderCommand::LiveLine>(&command->kind)) {
              got.emplace_back(line->session_id, *line->item);
            }
          }
          return true;
        },
        60s, "the transcript lines wanted", [&] { return std::to_string(got.size()) + " lines"; }));
    return got;
  }

  // The address of the audio socket's connection after the first `before`,
  // once its handshake has been read.
  std::string audio_socket_target(std::size_t before = 0) {
    EXPECT_TRUE(sockets_.wait_until(
        [before](const auto& c) { return c.size() > before && !c[before].target.empty(); }));
    const auto connections = sockets_.connections();
    return connections.size() > before ? connections[before].target : std::string();
  }

  static constexpr int kWordToken = 15'496;  // "Ne"
  std::filesystem::path models_ = dir_.path() / "models";
};

TEST_F(LocalTranscriptTest, TheEngineWritesTheLinesOfTheMicrophoneAndStopsWithTheRecording) {
  place_fast_model();
  testing::LogCapture log;
  ASSERT_TRUE(begin(StartSource::ByHand));
  auto s = status();
  EXPECT_EQ(s.live, "on");
  EXPECT_TRUE(s.live_local);
  EXPECT_EQ(s.account_language, "en");  // read from the account for the engine
  EXPECT_TRUE(log.contains("live transcript language: en, from the account"));
  EXPECT_TRUE(log.contains("live transcript on this computer (tessavon-2-light, "));
  EXPECT_EQ(side_threads(), 2);
  // The service is not asked for a live transcript.
  EXPECT_EQ(audio_socket_target(), std::string("/ws/") + kSession + "/audio-stream?channels=2");

  // "And so my fellow Americans", then silence that ends the utterance.
  auto speech = local_asr::testing::jfk_samples();
  speech.resize(64'000);
  speech.resize(96'000, 0.0f);
  speak(speech);
  auto finals = [](const std::vector<std::pair<std::string, LiveItem>>& got) {
    return std::any_of(got.begin(), got.end(), [](const auto& item) {
      return std::holds_alternative<LiveItem::Final>(item.second.kind);
    });
  };
  const auto got = lines_until(finals);
  ASSERT_TRUE(finals(got)) << got.size() << " items";
  for (const auto& [session, item] : got) {
    EXPECT_EQ(session, kSession);
    if (const auto* final = std::get_if<LiveItem::Final>(&item.kind)) {
      EXPECT_EQ(final->line.speaker, "You");  // the call's side heard nothing
      EXPECT_EQ(final->line.text.rfind("NeNe", 0), 0u) << final->line.text;
    }
  }

  finish();
  // The stop cuts a decode short and leaves a side still decoding to end by
  // itself: on a loaded machine one decode may outlast the stop's wait.
  EXPECT_TRUE(testing::eventually([] { return side_threads() == 0; }, 60s,
                                  "the engine's side threads to end",
                                  [] { return std::to_string(side_threads()) + " running"; }));
  EXPECT_FALSE(recorder_->recording);
  EXPECT_TRUE(server_->sockets().connections().empty());  // no live-transcript socket
}

// The service closes the live-transcript socket once the meeting has ended,
// while the socket is still kept for its last lines: it is not opened again.
TEST_F(LocalTranscriptTest, TheLiveTranscriptSocketClosedAfterTheStopIsNotOpenedAgain) {
  expect_models(4'096);  // none is in the folder: the service writes the live transcript
  ctx_.timings.live_stop_delay = RecordingTimings{}.live_stop_delay;
  const std::string meeting_end = std::string("/v1/meeting-sessions/") + kSession;
  auto& live = server_->sockets();
  live.set_script([&](SocketServer::Session& s, std::size_t) {
    // Open until the meeting has ended, as the service keeps it.
    (void)testing::eventually([&] { return !server_->received(meeting_end).empty(); }, 60s,
                              "the meeting's end");
    s.close(1000, "meeting ended");
  });
  testing::LogCapture log;
  ASSERT_TRUE(begin(StartSource::ByHand));
  ASSERT_EQ(status().live, "waiting");
  ASSERT_TRUE(live.wait_until([](const auto& c) { return !c.empty(); }));
  finish();
  ASSERT_EQ(server_->received(meeting_end).size(), 1u);
  EXPECT_TRUE(testing::eventually(
      [&] {
        return live.connection_count() > 1 ||
               log.contains(
                   "the recording is ending, so the live transcript socket is not "
                   "opened again");
      },
      60s, "the live transcript socket given up or opened again"));
  EXPECT_EQ(live.connection_count(), 1u);
}

TEST_F(LocalTranscriptTest, WithoutAWorkingModelTheServiceWritesTheLiveTranscript) {
  struct Case {
    const char* name;
    bool live_transcript;
    std::optional<std::string> fast;  // the fast model's bytes; none: no file
    const char* live;
    const char* warning;
  };
  const std::string junk(4'096, '\x07');
  const Case cases[] = {
      {"no model", true, std::nullopt, "waiting", nullptr},
      {"a broken model", true, junk, "waiting", "the speech model could not be loaded: "},
      {"a short model", true, junk.substr(1), "waiting", nullptr},
      {"the live transcript off", false, junk, "off", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared_->settings.change([&](Settings& s) { s.live_transcript = c.live_transcript; });
    std::filesystem::remove(models_ / "fast.bin");
    if (c.fast) testing::write_file(models_ / "fast.bin", *c.fast);
    expect_models(junk.size());
    const std::size_t before = sockets_.connections().size();
    testing::LogCapture log;
    ASSERT_TRUE(begin(StartSource::ByHand));
    const auto s = status();
    EXPECT_EQ(s.live, c.live);
    EXPECT_FALSE(s.live_local);
    EXPECT_EQ(side_threads(), 0);
    const auto target = audio_socket_target(before);
    EXPECT_EQ(target.find("&live=1") != std::string::npos, c.live_transcript) << target;
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning));
      EXPECT_TRUE(log.contains("; the live transcript comes from the server"));
    } else {
      EXPECT_FALSE(log.contains("live transcript language"));  // not tried
    }
    finish();
  }
}

}  // namespace
}  // namespace tessavon
