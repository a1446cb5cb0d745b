#include "screen/slides.hpp"

#include <future>
#include <random>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/service_peer.hpp"

namespace tessavon::screen {
namespace {

using namespace std::chrono_literals;
using standin::Reply;

// A slide: a 64 x 36 picture whose cells show a pattern of `which`, two
// pixels each way.
platform::ScreenPicture slide_picture(int which) {
  platform::ScreenPicture p;
  p.width = 64;
  p.height = 36;
  p.pixels.resize(64 * 36 * 4);
  for (std::uint32_t y = 0; y < 36; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      const std::uint32_t cell = (y / 2) * 32 + x / 2;
      const auto grey = static_cast<std::uint8_t>(20 + (cell * 37 + which * 101) % 200);
      std::uint8_t* px = p.pixels.data() + (y * 64 + x) * 4;
      px[0] = px[1] = px[2] = grey;
      px[3] = 0xff;
    }
  }
  return p;
}

Grid slide(int which) {
  return call_grid(slide_picture(which));
}

// A grid of random cells: video.
Grid noise(std::mt19937& random) {
  Grid g(kGridCells);
  for (auto& v : g) v = static_cast<std::uint8_t>(random() % 256);
  return g;
}

// ---- the rules ------------------------------------------------------------------------

TEST(SlideDeciderTest, ASettledSlideIsOfferedOnTheThirdLookAndNotAgainWhileItStays) {
  SlideDecider decider;
  std::vector<std::optional<OfferKind>> said;
  for (std::int64_t t = 0; t <= 20'000; t += 2'000) {
    said.push_back(decider.decide(slide(1), t, false));
    if (said.back()) decider.offer_made(slide(1), t);
  }
  std::vector<std::optional<OfferKind>> expected(said.size());
  expected[2] = OfferKind::Slide;
  EXPECT_EQ(said, expected);
}

TEST(SlideDeciderTest, VideoIsNeverOffered) {
  SlideDecider decider;
  std::mt19937 random(7);
  for (std::int64_t t = 0; t <= 60'000; t += 2'000) {
    ASSERT_FALSE(decider.decide(noise(random), t, false)) << t;
  }
}

TEST(SlideDeciderTest, ASecondSlideWaitsForEightSecondsAndForItsOwnSettling) {
  SlideDecider decider;
  std::vector<std::pair<std::int64_t, int>> offers;
  const std::vector<std::pair<std::int64_t, int>> shown = {
      {0, 1}, {2'000, 1}, {4'000, 1}, {6'000, 2}, {8'000, 2}, {10'000, 2}, {12'000, 2}, {14'000, 2},
  };
  for (const auto& [t, which] : shown) {
    if (decider.decide(slide(which), t, false)) {
      decider.offer_made(slide(which), t);
      offers.emplace_back(t, which);
    }
  }
  // Settled at 10 s, but only 6 s after the first offer.
  EXPECT_EQ(offers, (std::vector<std::pair<std::int64_t, int>>{{4'000, 1}, {12'000, 2}}));
}

TEST(SlideDeciderTest, HeardCuesAreOfferedAtMostEveryTwentySecondsAndNeverOnAFlatWindow) {
  SlideDecider decider;
  EXPECT_EQ(decider.decide(slide(1), 0, true), OfferKind::Heard) << "no change needed";
  decider.offer_made(slide(1), 0);
  EXPECT_FALSE(decider.decide(slide(1), 2'000, true)) << "a second cue within 20 s";
  EXPECT_FALSE(decider.decide(slide(1), 19'999, true));
  EXPECT_EQ(decider.decide(slide(1), 21'999, true), OfferKind::Heard) << "20 s after the armed one";

  SlideDecider dark;
  EXPECT_FALSE(dark.decide(Grid(kGridCells, 3), 0, true)) << "a black window";
  Grid almost(kGridCells, 100);
  almost[5] = 104;
  EXPECT_FALSE(dark.decide(almost, 2'000, true)) << "a span below 5 is flat";
  EXPECT_FALSE(dark.decide(Grid{}, 4'000, true)) << "an empty grid";
  // The dropped cue still counted: the next one comes 20 s after it.
  EXPECT_FALSE(dark.decide(slide(1), 6'000, true));
  EXPECT_EQ(dark.decide(slide(1), 20'000, true), OfferKind::Heard);
}

TEST(SlideDeciderTest, TheServicesAnswersSlowOrEndTheWatching) {
  // "busy" holds slide offers back for 30 s; heard offers go on.
  SlideDecider busy;
  for (std::int64_t t = 0; t <= 4'000; t += 2'000) busy.decide(slide(1), t, false);
  busy.offer_made(slide(1), 4'000);
  EXPECT_FALSE(busy.answer(OfferKind::Slide, Offered{false, "busy"}, 4'500));
  EXPECT_EQ(busy.busy_until(), 34'500);
  std::optional<OfferKind> at_24, at_34, at_36;
  for (std::int64_t t = 14'000; t <= 36'000; t += 2'000) {
    auto kind = busy.decide(slide(2), t, t == 24'000);
    if (t == 24'000) at_24 = kind;
    if (t == 34'000) at_34 = kind;
    if (t == 36'000) at_36 = kind;
  }
  EXPECT_EQ(at_24, OfferKind::Heard);
  EXPECT_FALSE(at_34);
  EXPECT_EQ(at_36, OfferKind::Slide);

  // "full" ends; any other word does not.
  SlideDecider full;
  EXPECT_FALSE(full.answer(OfferKind::Slide, Offered{false, "later"}, 0));
  EXPECT_FALSE(full.answer(OfferKind::Slide, Offered{true, "full"}, 0)) << "kept";
  EXPECT_EQ(full.answer(OfferKind::Heard, Offered{false, "full"}, 0), "full");

  // Three "cannot_read" in a row to slide offers end it; a kept slide in
  // between starts the count again, and heard offers do not count.
  SlideDecider unreadable;
  const Offered cannot{false, "cannot_read"};
  EXPECT_FALSE(unreadable.answer(OfferKind::Slide, cannot, 0));
  EXPECT_FALSE(unreadable.answer(OfferKind::Slide, cannot, 0));
  EXPECT_FALSE(unreadable.answer(OfferKind::Slide, Offered{true, std::nullopt}, 0));
  EXPECT_FALSE(unreadable.answer(OfferKind::Slide, cannot, 0));
  EXPECT_FALSE(unreadable.answer(OfferKind::Heard, Offered{true, std::nullopt}, 0));
  EXPECT_FALSE(unreadable.answer(OfferKind::Slide, cannot, 0));
  EXPECT_EQ(unreadable.answer(OfferKind::Slide, cannot, 0), "cannot_read");
}

TEST(SlideDeciderTest, TheServicesWordsAreReadStrictly) {
  struct Case {
    const char* body;
    bool kept;
    std::optional<std::string> reason;
    bool slides_on;
  };
  const Case cases[] = {
      {R"({"kept":true})", true, std::nullopt, false},
      {R"({"kept":false,"reason":"busy","auto_slides":true})", false, "busy", true},
      {R"({"reason":null,"auto_slides":"true"})", false, std::nullopt, false},
      {R"({"kept":"yes","reason":7,"auto_slides":1})", false, std::nullopt, false},
      {R"([{"kept":true,"auto_slides":true}])", false, std::nullopt, false},
      {R"({"kept":true,"kept":true})", false, std::nullopt, false},
      {"not json", false, std::nullopt, false},
      {"", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const Offered offered = read_offered(c.body);
    EXPECT_EQ(offered.kept, c.kept) << c.body;
    EXPECT_EQ(offered.reason, c.reason) << c.body;
    EXPECT_EQ(auto_slides_on(c.body), c.slides_on) << c.body;
  }

  struct Failure {
    ApiError error;
    bool ends;
  };
  const auto refused = [](std::uint16_t status) {
    Refused r;
    r.status = status;
    return ApiError(r);
  };
  const Failure failures[] = {
      {SignedOut{}, true},   {refused(403), true},  {refused(404), true},
      {refused(413), true},  {refused(408), false}, {refused(429), false},
      {refused(503), false}, {refused(500), false}, {Unreachable{"down"}, false},
  };
  for (const auto& f : failures) {
    const auto* status = std::get_if<Refused>(&f.error);
    EXPECT_EQ(offer_refusal_ends(f.error), f.ends) << (status ? status->status : 0);
  }
}

// ---- the task ---------------------------------------------------------------------------

// The watcher against the stand-in, on a stepped clock: each pause moves the
// clock at once. Its looks come from a script, one a round; the recording
// ends once the script has run out.
class SlideTaskTest : public ::testing::Test {
 protected:
  SlideTaskTest() {
    server->always("GET", "/v1/auth/me", Reply::json(200, R"({"auto_slides":true})"));
    ApiOptions options;
    options.retry_waits = {1ms, 1ms, 1ms, 1ms};
    options.timeout = 10s;
    api =
        std::make_shared<const Api>(make_api(rt.blocking(), server->origin(), "token-1", options));
  }
  ~SlideTaskTest() override { rt.stop(); }

  SlideWatchInputs inputs() {
    SlideWatchInputs in;
    in.api = api;
    in.session_id = "s-1";
    in.app = CallApp::Zoom;
    in.stop = stop;
    in.heard = heard;
    in.recording_state = [this]() -> std::optional<bool> {
      if (rounds >= looks.size()) return std::nullopt;  // the recording has ended
      return paused;
    };
    return in;
  }

  SlideWatchDesktop desktop() {
    SlideWatchDesktop d;
    d.look = [this](CallApp, const std::optional<std::string>&) -> std::optional<CallLook> {
      const std::size_t round = rounds++;
      looked_at.push_back(clock.mono() - start);
      if (cue_at && *cue_at == round) heard->store(true);  // said while this round looks
      if (round >= looks.size() || !looks[round]) return std::nullopt;
      const platform::ScreenPicture picture = slide_picture(*looks[round]);
      return CallLook{call_grid(picture), picture};
    };
    d.current_token = [this] { return token; };
    d.blocking = &rt.blocking();
    d.clock = &clock;
    d.wait = [this](std::chrono::milliseconds by) -> asio::awaitable<void> {
      clock.advance(by);
      waits.push_back(by);
      co_return;
    };
    return d;
  }

  void watch() { run(inputs(), desktop()); }
  // Runs the watcher to its end on the run time.
  void run(SlideWatchInputs in, SlideWatchDesktop d) {
    auto inputs = std::make_shared<const SlideWatchInputs>(std::move(in));
    auto seen = std::make_shared<const SlideWatchDesktop>(std::move(d));
    testing::run_task(rt, [inputs, seen]() -> asio::awaitable<bool> {
      auto task = offer_slides_task(inputs, seen);
      co_await std::move(task);
      co_return true;
    });
  }

  // The offers the stand-in received, as "kind@captured_at_ms".
  std::vector<std::string> offers() const {
    std::vector<std::string> out;
    for (const auto& r : server->received("/v1/meeting-sessions/s-1/screen-moments")) {
      const auto field = [&](const std::string& name) {
        const std::string head = "name=\"" + name + "\"\r\n\r\n";
        const auto at = r.body.find(head);
        if (at == std::string::npos) return std::string("?");
        const auto from = at + head.size();
        return r.body.substr(from, r.body.find("\r\n", from) - from);
      };
      const auto at = std::stoll(field("captured_at_ms")) - kStartMs;
      out.push_back(field("kind") + "@" + std::to_string(at));
    }
    return out;
  }

  static constexpr std::int64_t kStartMs = 1'772'357'400'000;
  Runtime rt;
  std::unique_ptr<standin::Server> server = testing::http_standin();
  std::shared_ptr<const Api> api;
  testing::FakeClock clock{kStartMs};
  const std::chrono::steady_clock::time_point start = clock.mono();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> heard = std::make_shared<std::atomic<bool>>(false);
  // What each round sees: a slide's number, or no look.
  std::vector<std::optional<int>> looks;
  std::size_t rounds = 0;
  // The round (from 0) during whose look a cue is heard.
  std::optional<std::size_t> cue_at;
  bool paused = false;
  std::optional<std::string> token = "token-1";
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::chrono::steady_clock::duration> looked_at;
};

TEST_F(SlideTaskTest, SlidesAndACueGoUpAsScreenMomentsUntilTheRecordingEnds) {
  looks = {1, 1, 1, 1, std::nullopt, 2, 2, 2, 2, 2};
  cue_at = 4;  // heard in the round without a look: the cue is lowered with it
  testing::LogCapture log;
  watch();
  EXPECT_EQ(offers(), (std::vector<std::string>{"slide@6000", "slide@16000"}));
  const auto request = server->received("/v1/meeting-sessions/s-1/screen-moments").at(0);
  EXPECT_EQ(request.headers.at("authorization"), "Bearer token-1");
  EXPECT_NE(request.headers.at("content-type").find("multipart/form-data; boundary=TessavonMoment"),
            std::string::npos);
  EXPECT_NE(request.body.find("\x89PNG"), std::string::npos);
  EXPECT_TRUE(log.contains("slides: watching the zoom window"));
  EXPECT_TRUE(log.contains("slides: no longer watching"));
  EXPECT_FALSE(heard->load());

  // Every round waits 2 s first.
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(looks.size() + 1, 2s));
}

TEST_F(SlideTaskTest, AHeardCueIsOfferedInTheRoundAfterIt) {
  looks = {1, 1, 1, 1, 1, 1};
  cue_at = 3;  // in the round after the slide's offer
  watch();
  EXPECT_EQ(offers(), (std::vector<std::string>{"slide@6000", "heard@8000"}));
}

TEST_F(SlideTaskTest, APausedRecordingIsNotLookedAt) {
  looks = {1, 1, 1};
  paused = true;
  heard->store(true);
  // The paused rounds never look, so the script is never used up: the
  // recording ends after a few of them.
  auto in = inputs();
  int asked = 0;
  in.recording_state = [&asked]() -> std::optional<bool> {
    if (++asked > 3) return std::nullopt;
    return true;
  };
  run(in, desktop());
  EXPECT_TRUE(looked_at.empty());
  EXPECT_FALSE(heard->load()) << "a cue while paused is dropped";
}

TEST_F(SlideTaskTest, TheServicesAnswersToOffers) {
  const std::string path = "/v1/meeting-sessions/s-1/screen-moments";
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    std::size_t offers;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"429 and 503 go on; 403 ends",
       {Reply::json(429, R"({"detail":"slow down"})"), Reply::json(503, "{}"),
        Reply::json(403, R"({"detail":"Slides are off for this meeting."})")},
       3,
       "slides: refused, not offered again in this meeting: "},
      {"401 ends", {Reply::json(401, "{}")}, 1, "slides: refused, not offered again"},
      {"full ends",
       {Reply::json(200, R"({"kept":false,"reason":"full"})")},
       1,
       "slides: the server said to stop (full)"},
      {"three unreadable slides end",
       {Reply::json(200, R"({"kept":false,"reason":"cannot_read"})"),
        Reply::json(200, R"({"kept":false,"reason":"cannot_read"})"),
        Reply::json(200, R"({"kept":false,"reason":"cannot_read"})")},
       3,
       "slides: the server said to stop (cannot_read)"},
  };
  for (const auto& c : cases) {
    server = testing::http_standin();
    server->always("GET", "/v1/auth/me", Reply::json(200, R"({"auto_slides":true})"));
    for (const auto& reply : c.replies) server->script("POST", path, reply);
    api = std::make_shared<const Api>(make_api(rt.blocking(), server->origin(), "token-1", {}));
    // A new slide settles every 10 s, each offered.
    looks.clear();
    for (int which = 1; which <= 6; ++which) looks.insert(looks.end(), 5, which);
    rounds = 0;
    testing::LogCapture log;
    watch();
    EXPECT_EQ(offers().size(), c.offers) << c.what;
    EXPECT_TRUE(log.contains(c.said)) << c.what;
    EXPECT_TRUE(log.contains("slides: no longer watching")) << c.what;
    EXPECT_LT(rounds, looks.size()) << c.what << ": it ended before the recording did";
  }
}

TEST_F(SlideTaskTest, TheAccountQuestionIsAskedAgainOnlyWhileTheServiceIsUnreachable) {
  // Unreachable at 0, 30 and 60 s, then on at 120 s: the first look 2 s
  // after 210 s.
  server = testing::http_standin();
  for (int i = 0; i < 3; ++i) {
    Reply drop;
    drop.mode = Reply::Mode::Drop;
    server->script("GET", "/v1/auth/me", drop);
  }
  server->script("GET", "/v1/auth/me", Reply::json(200, R"({"auto_slides":true})"));
  api = std::make_shared<const Api>(make_api(rt.blocking(), server->origin(), "token-1", {}));
  looks = {std::nullopt};
  watch();
  ASSERT_EQ(looked_at.size(), 1u);
  EXPECT_EQ(looked_at[0], 212s);
  EXPECT_EQ(server->received("/v1/auth/me").size(), 4u);

  // Switched off, not said, not JSON, signed out: no look at all.
  for (const Reply& reply : {Reply::json(200, R"({"auto_slides":false})"), Reply::json(200, "{}"),
                             Reply::json(200, "<html>"), Reply::json(401, "{}")}) {
    server = testing::http_standin();
    server->script("GET", "/v1/auth/me", reply);
    api = std::make_shared<const Api>(make_api(rt.blocking(), server->origin(), "token-1", {}));
    looked_at.clear();
    testing::LogCapture log;
    watch();
    EXPECT_TRUE(looked_at.empty()) << reply.body;
    EXPECT_EQ(server->received("/v1/auth/me").size(), 1u) << reply.body;
    EXPECT_TRUE(log.contains(
        "slides: not watched in this meeting (switched off, or the server did not say)"))
        << reply.body;
  }
}

TEST_F(SlideTaskTest, ASignOutOrAnotherAccountEndsTheWatchingBeforeAnythingIsSent) {
  for (const std::optional<std::string>& now :
       {std::optional<std::string>(), std::optional<std::string>("token-2")}) {
    server = testing::http_standin();
    server->always("GET", "/v1/auth/me", Reply::json(200, R"({"auto_slides":true})"));
    api = std::make_shared<const Api>(make_api(rt.blocking(), server->origin(), "token-1", {}));
    looks = {1, 1, 1, 1};
    rounds = 0;
    token = "token-1";
    auto d = desktop();
    auto look = d.look;
    // The sign-in changes while the third look is taken: its offer is not sent.
    d.look = [this, look, now](CallApp app, const std::optional<std::string>& code) {
      if (rounds == 2) token = now;
      return look(app, code);
    };
    testing::LogCapture log;
    run(inputs(), d);
    EXPECT_TRUE(offers().empty());
    EXPECT_EQ(rounds, 3u);
    EXPECT_TRUE(
        log.contains("slides: the sign-in changed, so nothing more is offered in this meeting"));
  }
}

TEST_F(SlideTaskTest, TheStopFlagEndsTheWatchingAndAnIdThatCannotGoIntoAnAddressIsNeverSent) {
  looks = {1, 1, 1, 1};
  stop->store(true);
  watch();
  EXPECT_TRUE(looked_at.empty());
  EXPECT_TRUE(server->received("/v1/auth/me").empty()) << "stopped before it asked";

  stop->store(false);
  for (const char* id : {"../x", "a/b", "a?b", ""}) {
    auto in = inputs();
    in.session_id = id;
    testing::LogCapture log;
    run(in, desktop());
    EXPECT_TRUE(log.contains("slides: the meeting id is not one an address can carry")) << id;
  }
  EXPECT_TRUE(server->received("/v1/auth/me").empty());
  EXPECT_EQ(server->received().size(), 0u);
}

}  // namespace
}  // namespace tessavon::screen
