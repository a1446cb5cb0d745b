#pragma once
// The local speech engine: one thread for each side of the call ("You", the
// microphone; "Others", the computer's sound) cuts its 16 kHz audio into
// utterances with a voice detector, shows an interim line while one grows,
// and turns each ended utterance into a final line for the recorder.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/block_queue.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/unbounded_channel.hpp"
#include "local_asr/decode.hpp"
#include "local_asr/detector.hpp"
#include "service/live_item.hpp"

namespace tessavon::local_asr {

// A block of samples, 32-bit floats at 16 kHz (the pump sends 250 ms).
using Block = std::vector<float>;

// One fixed language code, or the allowed codes (empty: any language).
using EngineLanguage = std::variant<std::string, std::vector<std::string>>;

enum class Side : std::size_t { You = 0, Others = 1 };
const char* side_label(Side side);

// Lets one decode run at a time across both sides; `waiting` counts the
// final lines that wait for it, so that interim looks step aside.
struct DecodeGate {
  std::atomic<std::uint64_t> waiting{0};
  std::mutex lock;
};

// The recent texts of "Others", so that "You" lines that only repeat what
// the loudspeaker said are dropped.
class EchoRecord {
 public:
  explicit EchoRecord(const Clock& clock) : clock_(&clock) {}
  void remember(const std::string& text);
  // True when at least 60 % of the words of `text` occur in one text
  // remembered in the last 6 s.
  bool is_echo(const std::string& text) const;

 private:
  const Clock* clock_;
  mutable std::mutex lock_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<std::string>>> texts_;
};

// What both sides share: made once, owned jointly by the side threads, so
// nothing is freed while a side still decodes.
struct EngineCore {
  EngineCore(Decoders decoders, const Clock& clock, UnboundedSender<LiveItem> items)
      : decoders(std::move(decoders)), clock(&clock), echo(clock), items(std::move(items)) {}

  Decoders decoders;
  const Clock* clock;
  DecodeGate gate;
  EchoRecord echo;
  std::mutex items_lock;
  UnboundedSender<LiveItem> items;

  void send(LiveItem item);
  // From now on items are dropped: the channel's run time may be gone.
  void let_go_of_items();
};

// One side's utterance cutting, looks and lines. Owned by its thread.
class LiveSide {
 public:
  LiveSide(Side side, std::shared_ptr<EngineCore> core, const EngineLanguage& language,
           std::unique_ptr<VoiceDetector> detector);

  // Advances the side's clock by `samples`; `reanchor` makes the last of
  // them "now".
  void advance_clock(std::size_t samples, bool reanchor);
  // One block of input.
  void feed(std::span<const float> block);
  // The input ended: an utterance in speech with enough voice still becomes a line.
  void finish();

  std::uint64_t lines() const { return lines_; }
  std::uint64_t looks_skipped() const { return looks_skipped_; }
  const char* label() const { return side_label(side_); }

 private:
  bool judge_window(std::span<const float> window);
  void interim_look();
  struct Utterance {
    std::vector<float> samples;
    std::uint32_t voiced_ms = 0;
  };
  std::optional<Utterance> cut_utterance();
  void decide_line(const Utterance& utterance);
  void clear_interim();
  void send(LiveItem item) { core_->send(std::move(item)); }

  Side side_;
  std::shared_ptr<EngineCore> core_;
  std::optional<std::string> fixed_;
  std::optional<LanguagePolicy> policy_;
  std::unique_ptr<VoiceDetector> detector_;

  std::vector<float> buffer_;
  std::vector<float> window_;
  std::vector<float> detector_buffer_;
  std::size_t voiced_ = 0;
  std::size_t silence_ = 0;
  std::size_t since_look_ = 0;
  std::size_t look_interval_ = 6'400;
  bool in_speech_ = false;
  bool looks_off_ = false;
  std::optional<std::string> interim_;
  std::vector<std::int32_t> prompt_;
  std::uint64_t fed_ = 0;
  std::optional<std::chrono::steady_clock::time_point> anchor_;  // the instant of sample 0
  std::uint64_t lines_ = 0;
  std::uint64_t looks_skipped_ = 0;
};

// The running engine, owned by the recorder and the pump's feed.
struct LiveEngine {
  struct SideThread {
    Side side;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::array<BlockSender<Block>, 2> inputs;  // "You", "Others"
  std::shared_ptr<std::array<std::atomic<std::uint64_t>, 2>> skipped;
  std::vector<SideThread> threads;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> abandon;  // ends a decode still running after the stop's wait
  std::weak_ptr<EngineCore> core;              // what the sides share, while one runs
  std::string description;                     // for the start's log line
};

// The pump's hand-over of a block: an input that is full (or has no
// reader) drops it and counts its samples as skipped.
void feed_engine(LiveEngine& engine, Side side, Block block);

// Loads the models and starts both sides. Blocking: run it on the blocking
// pool. The error is the fast model's.
Result<LiveEngine> start_live_engine(const EngineLanguage& language,
                                     const std::filesystem::path& fast_model,
                                     const std::optional<std::filesystem::path>& accurate_model,
                                     const std::filesystem::path& models_dir,
                                     UnboundedSender<LiveItem> items);

// The engine's start once its decoders exist (tests bring scripted ones):
// spawns the sides whose `spawn` is set, each with its detector (or none).
struct EngineParts {
  Decoders decoders;
  std::array<std::unique_ptr<VoiceDetector>, 2> detectors;
  std::array<bool, 2> spawn{true, true};
  const Clock* clock = &real_clock();
  std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false);
};
LiveEngine start_engine_with(const EngineLanguage& language, EngineParts parts,
                             UnboundedSender<LiveItem> items);

// Stops the sides: each drains its input and finishes its last utterance.
// Waits at most `wait` for both; a side still decoding then has its decode
// aborted and is waited for 2 s more (so that the sides are joined at the
// program's end too); one that still runs is left to end by itself. After
// the stop no side sends anything to `items` any more. Blocking: run it on
// the blocking pool.
void stop_live_engine(LiveEngine& engine, std::chrono::milliseconds wait = std::chrono::seconds(5));

// The number of processors this process may run on (its CPU affinity), or
// the computer's when that cannot be read (0: unknown).
unsigned available_parallelism();

// The number of decoding threads for `parallelism` processors (0: unknown).
int decode_threads(unsigned parallelism);

// The root mean square of `samples` (32-bit floats).
float window_level(std::span<const float> samples);

}  // namespace tessavon::local_asr
