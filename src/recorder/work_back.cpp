#include "recorder/work_back.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "base/unicode.hpp"
#include "meeting_apps/tables.hpp"
#include "recorder/call_watch.hpp"
#include "recorder/recorder_loop.hpp"
#include "recorder/recording.hpp"
#include "state/app_state.hpp"
#include "state/local_state.hpp"
#include "state/report_follow_up.hpp"
#include "state/settings.hpp"

namespace tessavon {
namespace {

std::shared_ptr<spdlog::logger> work_back_logger() {
  static auto l = log::get("resume");
  return l;
}

template <class T>
bool listed(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The session ids the recorder knows now: the recording's, then the
// notetaker's as its view and the waiting call name them.
struct KnownSessions {
  std::optional<std::string> recording;
  std::vector<std::string> gathered;
};

KnownSessions known_sessions(const Recorder& r) {
  KnownSessions known;
  if (r.recording) {
    known.recording = r.recording->session_id;
    known.gathered.push_back(r.recording->session_id);
  }
  if (r.question && r.question->answer) known.gathered.push_back(r.question->answer->session_id);
  if (r.waiting && r.waiting->notetaker_session) {
    known.gathered.push_back(*r.waiting->notetaker_session);
  }
  return known;
}

// The windows in front now, as the desktop lists them; none without a lister.
asio::awaitable<std::vector<WorkWindow>> list_windows_now(Recorder& r) {
  CallWatch& w = *r.watch;
  if (w.pool == nullptr || !w.work_windows) co_return std::vector<WorkWindow>{};
  auto listed_now = co_await run_blocking(*w.pool, w.work_windows);
  if (!listed_now) {
    work_back_logger()->warn("resume: the windows could not be listed: {}", listed_now.error());
    co_return std::vector<WorkWindow>{};
  }
  co_return std::move(*listed_now);
}

void offer_card(Recorder& r, WorkBackState& record) {
  const std::string origin = current_origin(r.shared);
  const auto token = r.shared.token.current_token();
  ResumeCard card;
  std::optional<std::string> page;
  if (record.session) page = report_path(*record.session);
  if (page) card.call = CallFollowUp{CallFollowUp::State::Preparing, *page, {}, 0, false, {}};
  card.key = account_key(origin, token);
  card.serial = next_card_serial();
  card.windows = record.windows.value_or(std::vector<WorkWindow>{});
  card.back.assign(card.windows.size(), false);
  const std::uint64_t serial = card.serial;
  const std::size_t count = card.windows.size();
  place_resume_card(r.shared, std::move(card));
  work_back_logger()->info("resume: the call is over; {} windows offered back", count);
  RecordingContext& ctx = *r.context;
  if (page && token && ctx.blocking != nullptr) {
    FollowUpOptions options;
    options.blocking = ctx.blocking;
    options.api = ctx.api_options;
    options.clock = &r.clock;
    AppState* shared = &r.shared;
    spawn_task(ctx.executor, "card report follow-up",
               [shared, session = *record.session, origin, token = *token, serial, options] {
                 return follow_call_report(*shared, session, origin, token, serial, options);
               });
  }
  r.ports.windows->open_resume_card(serial);
}

// Asks the service whether the account's notetaker records the call, when
// it is due.
void ask_notetaker_when_due(Recorder& r, WorkBackState& record, const ProbeResult& probe,
                            MonoInstant now) {
  if (!record.windows || record.windows->empty() || record.ended_at || record.session ||
      record.offered_at || !record.call_since) {
    return;
  }
  if (now - *record.call_since < kCardAskAfter) return;
  if (record.asked_at && now - *record.asked_at < kCardAskEvery) return;
  const auto apps = call_apps_of_facts(probe);
  if (apps.empty()) return;
  const auto token = r.shared.token.current_token();
  if (!token) return;
  RecordingContext& ctx = *r.context;
  if (ctx.blocking == nullptr) return;
  record.asked_at = now;

  CardQuestion question;
  question.origin = current_origin(r.shared);
  question.token = *token;
  question.app = std::string(call_app_key(apps.front()));
  for (const auto& fact : probe.facts) {
    if (fact.app == apps.front()) {
      question.meet_code = fact.meet_code;
      break;
    }
  }
  const auto since =
      std::chrono::duration_cast<std::chrono::system_clock::duration>(now - *record.call_since);
  question.call_started_at = rfc3339_utc(r.clock.wall() - since);
  question.generation = r.generation.borrow();
  question.request = record.serial;
  auto* blocking = ctx.blocking;
  auto options = ctx.api_options;
  auto commands = r.shared.commands;
  spawn_task(ctx.executor, "card notetaker question", [question, commands, blocking, options] {
    return ask_notetaker_for_card(question, commands, *blocking, options);
  });
}

}  // namespace

CardRule choose_card_rule(WorkBackState& record, const CardTick& tick) {
  if (!tick.resume_work) {
    const bool anything = record != WorkBackState{} || tick.card_kept;
    record = WorkBackState{};
    return anything ? CardRule::PutAway : CardRule::None;
  }
  if (tick.call) {
    if (record.call_since && !record.offered_at) {
      record.ended_at.reset();  // going on, or back before the offer
      return CardRule::None;
    }
    WorkBackState fresh;
    if (tick.card_kept) {
      fresh.carry = true;
      if (record.offered_at) fresh.carried = record.session;
    }
    fresh.call_since = tick.now;
    fresh.serial = tick.next_serial;
    record = std::move(fresh);
    return tick.card_kept ? CardRule::Carry : CardRule::NoteWindows;
  }
  if (!record.call_since || record.offered_at) return CardRule::None;
  if (!record.ended_at) {
    record.ended_at = tick.now;
    return CardRule::None;
  }
  if (tick.now - *record.ended_at < tick.end_after) return CardRule::None;
  if (tick.phase != RecorderPhase::Idle && tick.phase != RecorderPhase::Detected) {
    return CardRule::None;
  }
  if (*record.ended_at - *record.call_since < kCardShortestCall) {
    record = WorkBackState{};
    return CardRule::None;
  }
  record.offered_at = tick.now;
  return CardRule::Offer;
}

std::vector<CallApp> call_apps_of_facts(const ProbeResult& probe) {
  std::vector<CallApp> apps;
  auto add = [&apps](CallApp app) {
    if (!listed(apps, app)) apps.push_back(app);
  };
  for (const auto& fact : probe.facts) add(fact.app);
  for (const auto app : probe.apps) add(app);
  for (const auto& title : probe.title_calls) add(title.app);
  return apps;
}

std::vector<WorkWindow> windows_to_offer(const std::vector<WorkWindow>& windows,
                                         const std::vector<CallApp>& call_apps, std::size_t limit) {
  std::vector<WorkWindow> kept;
  for (const auto& w : windows) {
    if (kept.size() >= limit) break;
    const std::string owner = lower_text(w.owner);
    if (owner.empty()) continue;
    if (owner.size() >= 8 && owner.starts_with("tessavon")) continue;
    auto app = call_app_of_owner(owner);
    if (app == CallApp::Browser) app = call_app_of_title(w.title);
    if (app && listed(call_apps, *app)) continue;
    kept.push_back(w);
  }
  return kept;
}

std::vector<WorkWindow> work_windows_of(const std::vector<platform::WindowInfo>& windows,
                                        std::int32_t own_pid) {
  std::vector<WorkWindow> out;
  for (const auto& w : windows) {
    if (w.type != platform::WindowType::Normal || w.skip_taskbar) continue;
    if (w.owner_pid == own_pid) continue;
    WorkWindow work;
    work.owner = w.process.empty() ? w.owner_name : w.process;
    work.title = w.title;
    work.handle = w.number;
    work.owner_pid = static_cast<std::uint32_t>(std::max(w.owner_pid, 0));
    out.push_back(std::move(work));
  }
  return out;
}

std::function<std::vector<WorkWindow>()> desktop_work_windows() {
  struct Lister {
    std::mutex lock;
    std::unique_ptr<platform::WindowList> list = platform::open_window_list();
  };
  auto lister = std::make_shared<Lister>();
  return [lister] {
    std::lock_guard guard(lister->lock);
    const auto deadline = std::chrono::steady_clock::now() + kProbeBound;
    return work_windows_of(lister->list->list_windows(deadline),
                           static_cast<std::int32_t>(::getpid()));
  };
}

void keep_windows_before_call(WorkBackState& record, std::vector<WorkWindow> windows) {
  if (record.call_since && !record.offered_at) record.windows = std::move(windows);
}

void put_resume_card_away(Recorder& r) {
  const bool taken = take_resume_card(r.shared);
  r.ports.windows->close_resume_card();
  if (taken) work_back_logger()->info("resume: the card is put away");
}

asio::awaitable<void> offer_work_back(Recorder& r, const ProbeResult& probe) {
  const Settings settings = settings_snapshot(r.shared);
  const MonoInstant now = r.clock.mono();
  WorkBackState record = std::move(r.work_back);
  r.work_back = WorkBackState{};
  const KnownSessions known = known_sessions(r);

  CardTick tick;
  tick.now = now;
  tick.call = !probe.facts.empty();
  tick.phase = r.shared.status.change([](RecorderSnapshot& b) { return b.phase; });
  tick.resume_work = settings.resume_work;
  tick.end_after = std::chrono::seconds(settings.end_after_seconds);
  tick.card_kept = r.shared.resume_card.change([](auto& slot) { return slot.has_value(); });
  tick.next_serial = next_ask_id();
  const CardRule rule = choose_card_rule(record, tick);

  if (rule == CardRule::NoteWindows || rule == CardRule::Carry) {
    record.sessions.clear();
    if (record.carry) {
      if (record.carried) record.sessions.push_back(*record.carried);
      record.sessions.insert(record.sessions.end(), known.gathered.begin(), known.gathered.end());
    }
  }
  if (record.call_since && !record.offered_at) {
    if (known.recording) {
      record.session = known.recording;
    } else {
      for (const auto& id : known.gathered) {
        if (!listed(record.sessions, id)) {
          record.session = id;
          break;
        }
      }
    }
  }

  switch (rule) {
    case CardRule::None:
      break;
    case CardRule::PutAway:
      put_resume_card_away(r);
      break;
    case CardRule::NoteWindows: {
      auto windows = co_await list_windows_now(r);
      keep_windows_before_call(record, windows_to_offer(windows, call_apps_of_facts(probe)));
      break;
    }
    case CardRule::Offer:
      offer_card(r, record);
      break;
    case CardRule::Carry: {
      auto joined = r.shared.resume_card.change([](std::optional<ResumeCard>& slot) {
        std::vector<WorkWindow> left;
        if (!slot) return left;
        for (std::size_t i = 0; i < slot->windows.size(); ++i) {
          if (i >= slot->back.size() || !slot->back[i]) left.push_back(slot->windows[i]);
        }
        return left;
      });
      auto windows = co_await list_windows_now(r);
      for (auto& w : windows) {
        const bool known_handle = std::any_of(joined.begin(), joined.end(),
                                              [&w](const auto& j) { return j.handle == w.handle; });
        if (!known_handle) joined.push_back(std::move(w));
      }
      put_resume_card_away(r);
      keep_windows_before_call(record, windows_to_offer(joined, call_apps_of_facts(probe)));
      break;
    }
  }

  ask_notetaker_when_due(r, record, probe, now);
  r.work_back = std::move(record);
}

}  // namespace tessavon
