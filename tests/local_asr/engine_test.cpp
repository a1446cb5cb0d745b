#include "local_asr/engine.hpp"

#include <sched.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "local_asr/scripted_decoder.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace tessavon::local_asr {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedDecoder;

constexpr float kVoice = 0.1f;
constexpr float kQuiet = 0.0f;

// A detector that answers one probability for every chunk, or fails.
class FixedDetector final : public VoiceDetector {
 public:
  explicit FixedDetector(std::optional<float> p) : p_(p) {}
  std::optional<std::vector<float>> probabilities(std::span<const float> samples) override {
    if (!p_) return std::nullopt;
    return std::vector<float>((samples.size() + 511) / 512, *p_);
  }

 private:
  std::optional<float> p_;
};

struct Sides {
  boost::asio::io_context io;
  ::tessavon::testing::FakeClock clock;
  std::shared_ptr<ScriptedDecoder> fast = ScriptedDecoder::saying("hello there");
  std::shared_ptr<ScriptedDecoder> line = ScriptedDecoder::saying("a whole line");
  UnboundedReceiver<LiveItem> items{nullptr};
  std::shared_ptr<EngineCore> core;

  Sides() {
    auto [sender, receiver] = make_unbounded_channel<LiveItem>(io.get_executor());
    items = std::move(receiver);
    core = std::make_shared<EngineCore>(Decoders{fast, line, nullptr, 50'257, 2}, clock,
                                        std::move(sender));
  }
  LiveSide side(Side which, std::unique_ptr<VoiceDetector> detector = nullptr,
                EngineLanguage language = std::vector<std::string>{}) {
    return LiveSide(which, core, language, std::move(detector));
  }
  std::vector<LiveItem> take() {
    std::vector<LiveItem> out;
    while (auto item = items.try_receive()) out.push_back(std::move(*item));
    return out;
  }
  std::vector<std::string> finals() {
    std::vector<std::string> out;
    for (auto& item : take()) {
      if (auto* f = std::get_if<LiveItem::Final>(&item.kind)) out.push_back(f->line.text);
    }
    return out;
  }
};

// Feeds `seconds` of a constant level in 100 ms blocks.
void feed(LiveSide& side, float level, double seconds) {
  std::vector<float> block(1'600, level);
  for (int i = 0; i < static_cast<int>(seconds * 10 + 0.5); ++i) side.feed(block);
}

TEST(LiveSide, TooLittleVoiceMakesNoLine) {
  Sides s;
  ::tessavon::testing::LogCapture log;
  auto side = s.side(Side::You);
  feed(side, kVoice, 0.2);
  feed(side, kQuiet, 1.5);
  EXPECT_TRUE(s.line->calls().empty());
  EXPECT_TRUE(s.take().empty());
}

TEST(LiveSide, LongVoiceEndsAfterShortSilenceShortVoiceAfterLongSilence) {
  struct Case {
    double voice;
    double silence;
    bool line;
  };
  const Case cases[] = {
      {5.0, 0.5, false}, {5.0, 0.6, true}, {3.0, 0.6, false}, {3.0, 1.4, false}, {3.0, 1.5, true},
  };
  for (const auto& c : cases) {
    Sides s;
    auto side = s.side(Side::Others);
    feed(side, kVoice, c.voice);
    feed(side, kQuiet, c.silence);
    EXPECT_EQ(s.line->calls().size(), c.line ? 1u : 0u) << c.voice << " s + " << c.silence;
    if (c.line) {
      // Only 0.2 s of the trailing silence stays in the utterance.
      EXPECT_EQ(s.line->calls()[0].samples,
                static_cast<std::size_t>((c.voice + 0.2) * 16'000 + 0.5));
      EXPECT_EQ(s.finals(), std::vector<std::string>{"a whole line"});
    }
  }
}

TEST(LiveSide, ContinuousSpeechIsCutIntoLinesOfTwelveSeconds) {
  Sides s;
  auto side = s.side(Side::Others);
  feed(side, kQuiet, 1.0);
  feed(side, kVoice, 30.0);
  auto calls = s.line->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call.samples, 192'000u);
  side.finish();  // the rest ends with the input
  ASSERT_EQ(s.line->calls().size(), 3u);
  EXPECT_LE(s.line->calls()[2].samples, 192'000u);
}

TEST(LiveSide, TheDetectorDecidesAboveTheQuietLevelAndTheLevelWithoutIt) {
  struct Case {
    std::optional<float> probability;  // none: the detector fails
    bool detector;
    float level;
    bool speech;
  };
  const Case cases[] = {
      {0.9f, true, 0.0009f, false},  // below 0.001 is silence whatever it says
      {0.9f, true, 0.002f, true},
      {0.3f, true, 0.1f, false},
      {0.36f, true, 0.1f, true},
      {std::nullopt, true, 0.005f, false},  // a failing detector: the level rule
      {std::nullopt, true, 0.01f, true},
      {0.0f, false, 0.0079f, false},
      {0.0f, false, 0.0081f, true},
  };
  for (const auto& c : cases) {
    Sides s;
    auto side =
        s.side(Side::Others, c.detector ? std::make_unique<FixedDetector>(c.probability) : nullptr);
    feed(side, c.level, 1.0);
    feed(side, kQuiet, 1.5);
    EXPECT_EQ(!s.line->calls().empty(), c.speech) << c.level;
  }
}

TEST(LiveSide, AnInterimIsSentOnceWhileItStaysTheSame) {
  Sides s;
  auto side = s.side(Side::Others);
  feed(side, kVoice, 3.0);
  EXPECT_GT(s.fast->calls().size(), 2u);
  auto items = s.take();
  ASSERT_EQ(items.size(), 1u);
  auto* interim = std::get_if<LiveItem::Interim>(&items[0].kind);
  ASSERT_TRUE(interim && interim->line);
  EXPECT_EQ(interim->line->speaker, "Others");
  EXPECT_EQ(interim->line->text, "hello there");
  EXPECT_TRUE(s.fast->calls()[0].prompt.empty());
}

TEST(LiveSide, ASlowLookStopsLooksForTheUtteranceAndABusyGateSkipsThem) {
  Sides s;
  s.fast = std::make_shared<ScriptedDecoder>([&](const testing::DecodeCall&) {
    s.clock.advance(800ms);
    return DecodeResult{"slow", {}, std::nullopt, 0.0f};
  });
  s.core->decoders.fast = s.fast;
  auto side = s.side(Side::Others);
  feed(side, kVoice, 5.0);
  EXPECT_EQ(s.fast->calls().size(), 1u);

  std::lock_guard busy(s.core->gate.lock);
  auto other = s.side(Side::You);
  feed(other, kVoice, 2.0);
  EXPECT_EQ(s.fast->calls().size(), 1u);
  EXPECT_GT(other.looks_skipped(), 0u);
}

TEST(LiveSide, YouRepeatingOthersWithinSixSecondsIsAnEcho) {
  Sides s;
  s.line = ScriptedDecoder::saying("we ship on Friday");
  s.core->decoders.line = s.line;
  auto others = s.side(Side::Others);
  auto you = s.side(Side::You);
  feed(others, kVoice, 2.0);
  feed(others, kQuiet, 1.5);
  EXPECT_EQ(s.finals().size(), 1u);

  s.clock.advance(5s);
  feed(you, kVoice, 2.0);
  feed(you, kQuiet, 1.5);
  EXPECT_TRUE(s.finals().empty());

  s.clock.advance(2s);
  feed(you, kVoice, 2.0);
  feed(you, kQuiet, 1.5);
  EXPECT_EQ(s.finals(), std::vector<std::string>{"we ship on Friday"});
}

TEST(EchoRecord, SixtyPercentOfTheWordsMakeAnEcho) {
  ::tessavon::testing::FakeClock clock;
  EchoRecord echo(clock);
  echo.remember("Alpha beta gamma delta");
  EXPECT_TRUE(echo.is_echo("alpha, BETA! gamma x y"));  // 3 of 5
  EXPECT_FALSE(echo.is_echo("alpha beta x y z"));       // 2 of 5
  EXPECT_FALSE(echo.is_echo("... !!"));                 // no words
  clock.advance(6001ms);
  EXPECT_FALSE(echo.is_echo("alpha beta gamma delta"));
}

TEST(LiveSide, LinesCarryThePromptAndALoopedLineClearsIt) {
  Sides s;
  int n = 0;
  s.line = std::make_shared<ScriptedDecoder>([&](const testing::DecodeCall&) {
    ++n;
    DecodeResult r;
    r.text = n == 1 ? "first line" : "again again again again again again";
    r.tokens = {11, 12, 50'257, 13};
    return r;
  });
  s.core->decoders.line = s.line;
  auto side = s.side(Side::Others, nullptr, std::string("en"));
  for (int i = 0; i < 3; ++i) {
    feed(side, kVoice, 1.0);
    feed(side, kQuiet, 1.5);
  }
  auto calls = s.line->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].prompt.empty());
  EXPECT_EQ(calls[1].prompt, (std::vector<std::int32_t>{11, 12, 13}));
  EXPECT_TRUE(calls[2].prompt.empty());
  EXPECT_EQ(calls[2].language, "en");
  EXPECT_EQ(s.finals(),
            (std::vector<std::string>{"first line", "again again again", "again again again"}));
}

// ---- the threads -----------------------------------------------------------------

struct Running {
  boost::asio::io_context io;
  UnboundedReceiver<LiveItem> items{nullptr};
  UnboundedSender<LiveItem> sender{nullptr};
  Running() {
    auto [s, r] = make_unbounded_channel<LiveItem>(io.get_executor());
    sender = std::move(s);
    items = std::move(r);
  }
  std::vector<std::string> finals() {
    std::vector<std::string> out;
    while (auto item = items.try_receive()) {
      if (auto* f = std::get_if<LiveItem::Final>(&item->kind))
        out.push_back(f->line.speaker + ": " + f->line.text);
    }
    return out;
  }
};

void feed_seconds(LiveEngine& engine, Side side, float level, double seconds) {
  for (int i = 0; i < static_cast<int>(seconds * 4); ++i)
    feed_engine(engine, side, Block(4'000, level));
}

TEST(LiveEngineThreads, ASideWithoutAThreadCountsItsBlocksAsSkippedTheOtherStillWrites) {
  Running r;
  auto line = ScriptedDecoder::saying("only me");
  EngineParts parts;
  parts.decoders = Decoders{line, nullptr, nullptr, 50'257, 2};
  parts.spawn = {true, false};
  auto engine = start_engine_with(std::vector<std::string>{}, std::move(parts), r.sender);
  feed_seconds(engine, Side::You, kVoice, 2.0);
  feed_seconds(engine, Side::Others, kVoice, 2.0);
  EXPECT_EQ((*engine.skipped)[1].load(), 32'000u);
  ::tessavon::testing::LogCapture log;
  // A stop in the middle of the utterance still gives its line.
  stop_live_engine(engine);
  EXPECT_TRUE(engine.threads.empty());
  EXPECT_EQ(r.finals(), std::vector<std::string>{"You: only me"});
  EXPECT_TRUE(log.contains(
      "live transcript (Others): 2000 ms of audio skipped, this computer could not keep up"));
}

TEST(LiveEngineThreads, AFullInputDropsBlocks) {
  Running r;
  std::atomic<bool> release{false};
  auto held = std::make_shared<ScriptedDecoder>([&](const testing::DecodeCall&) {
    EXPECT_TRUE(::tessavon::testing::eventually([&] { return release.load(); }, 30s,
                                                "the test to release the decode"));
    return DecodeResult{"late", {}, std::nullopt, 0.0f};
  });
  EngineParts parts;
  parts.decoders = Decoders{held, nullptr, nullptr, 50'257, 2};
  auto engine = start_engine_with(std::string("en"), std::move(parts), r.sender);
  feed_seconds(engine, Side::Others, kVoice, 1.0);
  // The side is held in its first look; its input fills at 100 blocks.
  ASSERT_TRUE(::tessavon::testing::eventually([&] { return !held->calls().empty(); }, 30s,
                                              "the side's first look"));
  for (int i = 0; i < 150; ++i) feed_engine(engine, Side::Others, Block(4'000, kVoice));
  EXPECT_GE((*engine.skipped)[1].load(), 50u * 4'000u);
  release = true;
  stop_live_engine(engine);
}

TEST(LiveEngineThreads, AStopWithADecodeStillRunningAbortsItAndReturnsInTime) {
  Running r;
  std::atomic<bool> saw_abort{false};
  std::atomic<bool> let_go{false};
  std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false);
  auto slow = std::make_shared<ScriptedDecoder>([&, abandon](const testing::DecodeCall&) {
    // The decode runs until the stop abandons it, and on until the test lets
    // it go: a stop that waited for it would not return.
    saw_abort = bool(::tessavon::testing::eventually([&] { return abandon->load(); }, 30s,
                                                     "the stop to abandon the decode"));
    EXPECT_TRUE(::tessavon::testing::eventually([&] { return let_go.load(); }, 30s,
                                                "the test to let the decode go"));
    return std::optional<DecodeResult>();
  });
  EngineParts parts;
  parts.decoders = Decoders{ScriptedDecoder::saying("look"), slow, nullptr, 50'257, 2};
  parts.abandon = abandon;
  std::weak_ptr<ScriptedDecoder> watch = slow;
  slow.reset();
  auto engine = start_engine_with(std::string("en"), std::move(parts), r.sender);
  feed_seconds(engine, Side::You, kVoice, 1.0);
  // The stop ends the utterance, whose line the slow decoder holds.
  const auto began = std::chrono::steady_clock::now();
  auto stopping = std::async(std::launch::async, [&] {
    stop_live_engine(engine, 300ms);
    return std::chrono::steady_clock::now();
  });
  EXPECT_TRUE(::tessavon::testing::eventually(
      [&] { return stopping.wait_for(0s) == std::future_status::ready; }, 30s,
      "the stop to return while the decode runs"));
  let_go = true;
  EXPECT_GE(stopping.get() - began, 300ms) << "the stop gave the decode its time";
  EXPECT_TRUE(abandon->load());
  // The side ends by itself and lets go of what it shared.
  EXPECT_TRUE(::tessavon::testing::eventually([&] { return watch.expired(); }, 10s,
                                              "the side to let go of its decoder"));
  EXPECT_TRUE(saw_abort);
}

TEST(LiveEngineThreads, AfterTheStopNoSideReachesTheLineChannel) {
  // A decode that heeds the stop's cut (the sides are then joined, also by a
  // stop that does not wait, as at the program's end), and one that does not
  // (its side is left to end by itself).
  for (bool heeds : {true, false}) {
    SCOPED_TRACE(heeds ? "heeds the cut" : "ignores the cut");
    Running r;
    std::atomic<bool> release{false};
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    auto slow = std::make_shared<ScriptedDecoder>([&, abandon](const testing::DecodeCall&) {
      (void)::tessavon::testing::eventually(
          [&] { return release.load() || (heeds && abandon->load()); }, 30s,
          "the decode's release");
      return std::optional<DecodeResult>(DecodeResult{"late line", {}, std::nullopt, 0.0f});
    });
    EngineParts parts;
    parts.decoders = Decoders{ScriptedDecoder::saying("look"), slow, nullptr, 50'257, 2};
    parts.abandon = abandon;
    parts.spawn = {true, false};
    auto engine = start_engine_with(std::string("en"), std::move(parts), r.sender);
    r.sender = UnboundedSender<LiveItem>(nullptr);  // the sides hold the only senders
    feed_seconds(engine, Side::You, kVoice, 1.0);   // its line is decoded at the stop

    ::tessavon::testing::LogCapture log;
    stop_live_engine(engine, 0ms);
    EXPECT_EQ(log.contains("still decoding at the stop; it ends by itself"), !heeds);
    r.finals();
    EXPECT_TRUE(r.items.finished()) << "a side still holds the line channel after the stop";
    release = true;
    std::weak_ptr<ScriptedDecoder> watch = slow;
    slow.reset();
    EXPECT_TRUE(
        ::tessavon::testing::eventually([&] { return watch.expired(); }, 30s, "the side's end"));
    EXPECT_TRUE(r.finals().empty()) << "a line came after the stop";
  }
}

TEST(DecodeThreads, TwiceAQuarterOfTheProcessorsBetweenTwoAndSix) {
  const std::pair<unsigned, int> cases[] = {{0, 2}, {1, 2}, {4, 2}, {8, 4}, {12, 6}, {64, 6}};
  for (const auto& [n, threads] : cases) EXPECT_EQ(decode_threads(n), threads) << n;
}

// A process held to fewer processors than the computer has (taskset, a CPU
// set) decodes with threads for those it may run on.
TEST(DecodeThreads, CountOnlyTheProcessorsThisProcessMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::vector<int> processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
  }
  for (std::size_t keep : {std::size_t{1}, std::size_t{2}}) {
    if (keep > processors.size()) continue;
    // A thread of its own, so that the test's thread keeps its processors.
    std::thread([&] {
      cpu_set_t narrowed;
      CPU_ZERO(&narrowed);
      for (std::size_t i = 0; i < keep; ++i) CPU_SET(processors[i], &narrowed);
      ASSERT_EQ(sched_setaffinity(0, sizeof(narrowed), &narrowed), 0);
      EXPECT_EQ(available_parallelism(), keep);
    }).join();
  }
}

}  // namespace
}  // namespace tessavon::local_asr
