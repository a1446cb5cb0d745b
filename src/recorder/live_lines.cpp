#include "recorder/live_lines.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "local_asr/text.hpp"
#include "platform/page_events.hpp"
#include "recorder/recording.hpp"
#include "state/app_state.hpp"

namespace tessavon {

namespace {

// The phrases that point at the screen, in the order they are looked for.
constexpr std::array<std::string_view, 11> kCuePhrases = {
    "as you can see",   "look at this",  "if you look at", "you can see here",
    "here you can see", "on the screen", "on my screen",   "on the slide",
    "this slide",       "next slide",    "let me show you"};

// How many of the newest lines a final line must differ from.
constexpr std::size_t kRepeatWindow = 3;

// Keeps the newest 2,000 lines; the mark moves down with the lines cut.
void cap_lines(LiveShared& live) {
  auto& lines = live.transcript.lines;
  if (lines.size() <= kLiveLineCap) return;
  const std::size_t cut = lines.size() - kLiveLineCap;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(cut));
  live.mark = live.mark > cut ? live.mark - cut : 0;
}

bool repeats_a_newest_line(const std::vector<TranscriptLine>& lines, const TranscriptLine& line) {
  const std::size_t look = std::min(lines.size(), kRepeatWindow);
  return std::any_of(lines.end() - static_cast<std::ptrdiff_t>(look), lines.end(),
                     [&](const TranscriptLine& held) { return held == line; });
}

void emit(platform::PageEvents* events, std::string_view name, const std::string& payload) {
  if (events != nullptr) (void)events->emit(name, payload);
}

asio::awaitable<void> forward_lines(std::string session_id, UnboundedReceiver<LiveItem> items,
                                    CommandSender recorder) {
  while (true) {
    auto item = co_await items.receive();
    if (!item) co_return;
    RecorderCommand command{
        RecorderCommand::LiveLine{session_id, std::make_shared<const LiveItem>(std::move(*item))}};
    if (!co_await recorder.send(std::move(command))) co_return;
  }
}

}  // namespace

bool holds_cue_phrase(std::string_view text) {
  std::string spaced = " ";
  for (const auto& word : local_asr::lower_words(text)) {
    spaced += word;
    spaced += ' ';
  }
  return std::any_of(kCuePhrases.begin(), kCuePhrases.end(), [&](std::string_view phrase) {
    std::string padded = " ";
    padded += phrase;
    padded += ' ';
    return spaced.find(padded) != std::string::npos;
  });
}

bool apply_live_item(LiveShared& live, const std::string& session_id, const LiveItem& item,
                     platform::PageEvents* events, std::atomic<bool>* heard) {
  std::lock_guard guard(live.lock);
  auto& transcript = live.transcript;
  if (transcript.session_id != session_id) return false;
  if (const auto* reset = std::get_if<LiveItem::Reset>(&item.kind)) {
    // A reload never shortens the transcript.
    if (live.mark + reset->lines.size() < transcript.lines.size()) return true;
    transcript.lines.resize(std::min(live.mark, transcript.lines.size()));
    transcript.lines.insert(transcript.lines.end(), reset->lines.begin(), reset->lines.end());
    cap_lines(live);
    if (events != nullptr) (void)emit_live_reset(*events, transcript);
  } else if (const auto* final_line = std::get_if<LiveItem::Final>(&item.kind)) {
    if (repeats_a_newest_line(transcript.lines, final_line->line)) return true;
    transcript.lines.push_back(final_line->line);
    transcript.interim.reset();
    cap_lines(live);
    emit(events, "live-line", transcript_line_json(final_line->line));
    if (heard != nullptr && holds_cue_phrase(final_line->line.text)) heard->store(true);
  } else if (const auto* interim = std::get_if<LiveItem::Interim>(&item.kind)) {
    transcript.interim = interim->line;
    emit(events, "live-interim", interim->line ? transcript_line_json(*interim->line) : "null");
  }
  return true;
}

void take_live_line(Recorder& r, const std::string& session_id, const LiveItem& item) {
  std::atomic<bool>* heard = nullptr;
  if (r.recording && r.recording->session_id == session_id) {
    heard = r.recording->slides_heard.get();
  }
  if (!apply_live_item(r.shared.live, session_id, item, r.ports.pages, heard)) return;
  const bool turned_on = r.shared.status.change([&](RecorderSnapshot& b) {
    if ((b.live != "after_call" && b.live != "waiting") || b.session_id != session_id) {
      return false;
    }
    b.live = "on";
    return true;
  });
  if (turned_on) r.publish();
}

asio::awaitable<void> forward_live_socket_lines(std::string session_id,
                                                UnboundedReceiver<LiveItem> items,
                                                CommandSender recorder) {
  co_await forward_lines(std::move(session_id), std::move(items), std::move(recorder));
}

asio::awaitable<void> forward_engine_lines(std::string session_id,
                                           UnboundedReceiver<LiveItem> items,
                                           CommandSender recorder) {
  co_await forward_lines(std::move(session_id), std::move(items), std::move(recorder));
}

}  // namespace tessavon

namespace tessavon {

Status emit_live_reset(platform::PageEvents& events, const LiveTranscript& transcript) {
  return events.emit("live-reset", live_transcript_json(transcript));
}

}  // namespace tessavon
