#pragma once
// The "Back to your work" card's step of the call watch. With the setting
// `resume_work` on, the windows the user has in front are noted when a call
// appears; once the call has been over for the stop's wait (and a recording
// of it has finished stopping), a call of a minute or more gets a card in
// the slot of the shared state and window "resume" opens. One pure
// function chooses what a tick does with the recorder's record.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "meeting_apps/call_probe.hpp"
#include "platform/window_list.hpp"
#include "recorder/notetaker.hpp"
#include "recorder_api/snapshot.hpp"
#include "state/resume_card.hpp"

namespace tessavon {

struct Recorder;

// A call shorter than this gets no card.
inline constexpr auto kCardShortestCall = std::chrono::seconds(60);
// The notetaker question: once the call has gone on this long ...
inline constexpr auto kCardAskAfter = std::chrono::seconds(60);
// ... and again at most this often.
inline constexpr auto kCardAskEvery = std::chrono::seconds(300);

enum class CardRule {
  None,
  PutAway,      // the card goes, the record is emptied
  NoteWindows,  // a call appeared: note the windows in front
  Offer,        // the call is over: offer the card
  Carry,        // a call appeared while a card is kept: carry its windows over
};

// What one tick of the call watch tells the card.
struct CardTick {
  MonoInstant now;
  bool call = false;  // this tick's call facts name a call
  RecorderPhase phase = RecorderPhase::Idle;
  bool resume_work = false;
  std::chrono::seconds end_after{15};  // the stop's wait after a call
  bool card_kept = false;              // the slot holds a card
  std::uint64_t next_serial = 0;       // the number a new record takes
};

// Chooses the tick's rule and brings `record` to it: a call that appears
// starts a new record (rule NoteWindows, Carry while a card is kept, the
// offered record's session then `carried`); the call gone notes `ended_at`,
// the call back before the offer clears it; `ended_at` older than the
// stop's wait with the phase idle or detected offers a call of a minute or
// more (`offered_at` set) and forgets a shorter one; the setting off puts
// the card away and empties the record.
CardRule choose_card_rule(WorkBackState& record, const CardTick& tick);

// The applications the probe names, each once: those of the calls found,
// then those holding the microphone, then those of the meeting windows.
std::vector<CallApp> call_apps_of_facts(const ProbeResult& probe);

// The windows worth offering back, in order, at most `limit`: the
// program's own windows (an owner beginning with "tessavon") and those of
// the call's applications (by owner, or by title for a browser) left out.
std::vector<WorkWindow> windows_to_offer(const std::vector<WorkWindow>& windows,
                                         const std::vector<CallApp>& call_apps,
                                         std::size_t limit = kCardWindows);

// The user's windows among `windows` (front to back as listed): normal
// windows that are not left out of the taskbar, none of process `own_pid`;
// the owner is the process name, else the window's class.
std::vector<WorkWindow> work_windows_of(const std::vector<platform::WindowInfo>& windows,
                                        std::int32_t own_pid);

// Blocking: the user's windows now, on a window list of its own (one
// listing at a time), bounded at 1 s.
std::function<std::vector<WorkWindow>()> desktop_work_windows();

// Keeps `windows` as the ones before the call while the call is watched
// and the card not offered; drops them otherwise.
void keep_windows_before_call(WorkBackState& record, std::vector<WorkWindow> windows);

// Takes the card out of the slot and closes window "resume"; logs when a
// card was taken.
void put_resume_card_away(Recorder& recorder);

// The card's step after each probe of the call watch.
boost::asio::awaitable<void> offer_work_back(Recorder& recorder, const ProbeResult& probe);

}  // namespace tessavon
