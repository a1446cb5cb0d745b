#include "shell/commands/resume_commands.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "base/runtime.hpp"

namespace tessavon::shell {
namespace {

std::shared_ptr<spdlog::logger> resume_commands_logger() {
  static auto l = log::get("resume");
  return l;
}

constexpr const char* kSourceFailed = "The source could not open. Try again.";

std::optional<ResumeCard> shown(const ResumeCommandParts& parts) {
  return card_to_show(parts.slot, parts.settings.snapshot(), parts.token.current_token());
}

// The card's JSON form with what its windows show now.
asio::awaitable<std::string> card_json(const ResumeCommandParts& parts, const ResumeCard& card) {
  auto job = [&desk = parts.desk, windows = card.windows] { return desk.windows_now(windows); };
  auto now = co_await run_blocking(parts.blocking, std::move(job));
  co_return resume_card_json(&card, now ? *now : std::vector<WindowNow>{});
}

asio::awaitable<Answer> resume_get(ResumeCommandParts parts) {
  const auto card = shown(parts);
  if (!card) co_return std::string("null");
  co_return co_await card_json(parts, *card);
}

asio::awaitable<Answer> resume_bring_back(ResumeCommandParts parts, CommandArgs args) {
  std::vector<std::size_t> rows;
  for (const auto& row : args.value("rows")) {
    if (!row.is_number_unsigned() && !(row.is_number_integer() && row.get<std::int64_t>() >= 0)) {
      co_return fail("The call to resume_bring_back needs rows as a list of whole numbers.");
    }
    rows.push_back(row.get<std::size_t>());
  }
  auto card = shown(parts);
  if (!card) co_return std::string("null");
  auto look = [&desk = parts.desk, windows = card->windows] { return desk.windows_now(windows); };
  auto now = co_await run_blocking(parts.blocking, std::move(look));
  const std::vector<WindowNow> seen = now ? *now : std::vector<WindowNow>{};
  std::vector<std::size_t> chosen;
  for (const auto i : rows) {
    if (i >= card->windows.size() || i >= seen.size() || !seen[i].open) continue;
    if (i < card->back.size() && card->back[i]) continue;
    if (std::find(chosen.begin(), chosen.end(), i) == chosen.end()) chosen.push_back(i);
  }
  // Last to first, so that the first chosen ends in front.
  std::size_t came = 0;
  for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
    const std::size_t i = *it;
    auto bring = [&desk = parts.desk, w = card->windows[i]] { return desk.bring_back(w); };
    auto back = co_await run_blocking(parts.blocking, std::move(bring));
    if (!back || !*back) continue;
    ++came;
    const std::uint64_t serial = card->serial;
    parts.slot.change([serial, i](std::optional<ResumeCard>& slot) {
      if (slot && slot->serial == serial && i < slot->back.size()) slot->back[i] = true;
    });
  }
  resume_commands_logger()->info("resume: {} of {} windows brought back", came, chosen.size());
  card = parts.slot.get();
  if (!card) co_return std::string("null");
  co_return co_await card_json(parts, *card);
}

asio::awaitable<Answer> resume_open(ResumeCommandParts parts, CommandArgs args) {
  const auto which = args.optional_index("which");
  const auto card = shown(parts);
  if (!card) co_return std::string("null");
  std::string link;
  if (!which) {
    link = card->call.link;
  } else if (card->call.state == CallFollowUp::State::Ready && *which < card->call.items.size()) {
    link = card->call.items[*which].link;
  }
  if (link.empty() || !link.starts_with("/")) co_return fail(kSourceFailed);
  parts.show_portal(link);
  co_return std::string("null");
}

}  // namespace

int card_height(double asked) {
  if (!std::isfinite(asked)) return kCardHeight;
  return static_cast<int>(std::clamp(asked, static_cast<double>(kCardLeastHeight),
                                     static_cast<double>(kCardMostHeight)));
}

std::optional<ResumeCard> card_to_show(Guarded<std::optional<ResumeCard>>& slot,
                                       const Settings& settings,
                                       const std::optional<std::string>& token) {
  const auto key = account_key(portal_origin(settings.app_origin), token);
  bool taken = false;
  std::optional<ResumeCard> kept = slot.change([&](std::optional<ResumeCard>& held) {
    std::optional<ResumeCard> out;
    if (!held) return out;
    if (settings.resume_work && held->key == key) {
      out = *held;
    } else {
      held.reset();
      taken = true;
    }
    return out;
  });
  if (taken) resume_commands_logger()->info("resume: switched off; the card is put away");
  return kept;
}

void add_resume_commands(CommandBodies& bodies, ResumeCommandParts parts) {
  bodies.add(async_command("resume_get"),
             [parts](CommandArgs) -> asio::awaitable<Answer> { return resume_get(parts); });
  bodies.add(async_command("resume_bring_back"),
             [parts](CommandArgs args) { return resume_bring_back(parts, std::move(args)); });
  bodies.add(async_command("resume_open"),
             [parts](CommandArgs args) { return resume_open(parts, std::move(args)); });
  bodies.add(async_command("resume_close"),
             [&desk = parts.desk](CommandArgs) -> asio::awaitable<Answer> {
               co_await desk.close_card();
               co_return std::string("null");
             });
  bodies.add(async_command("resume_fit"),
             [&desk = parts.desk](CommandArgs args) -> asio::awaitable<Answer> {
               const int height = card_height(args.number("height"));
               co_await desk.fit_card(height);
               co_return std::string("null");
             });
}

}  // namespace tessavon::shell
