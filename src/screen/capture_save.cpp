#include "screen/capture_save.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/unicode.hpp"
#include "screen/moment_picture.hpp"

namespace tessavon::screen {
namespace {

// The page's bridge is where these lines are known from.
std::shared_ptr<spdlog::logger> capture_save_logger() {
  return log::get("bridge");
}

constexpr const char* kGone = "This screen moment is gone. Capture the screen again.";
constexpr const char* kNotSaved = "The screen moment could not be saved. Try again.";
constexpr std::array<std::string_view, 4> kMarks = {"decision", "task", "question", "important"};

// What the save copies out of the slot: the picture by its shared reference.
struct Taken {
  std::string session_id;
  std::string origin;
  std::uint64_t id = 0;
  std::int64_t captured_at_ms = 0;
  std::shared_ptr<const platform::ScreenPicture> picture;
};

std::optional<Taken> take(const CaptureSlot& slot) {
  auto moment = slot.read();
  if (!moment) return std::nullopt;
  return Taken{std::move(moment->session_id), std::move(moment->origin), moment->id,
               moment->captured_at_ms, std::move(moment->picture)};
}

}  // namespace

std::optional<std::string> moment_note(const std::optional<std::string>& note) {
  if (!note) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*note);
  if (trimmed.empty()) return std::nullopt;
  std::u32string points = code_points(trimmed);
  if (points.size() > kNoteLength) points.resize(kNoteLength);
  // Only the end can have become blank again.
  while (!points.empty() && is_white_space(points.back())) points.pop_back();
  return utf8_text(points);
}

std::optional<std::string> moment_mark(const std::optional<std::string>& mark) {
  if (!mark) return std::nullopt;
  const std::string word = lower_text(trim_unicode(*mark));
  for (const auto known : kMarks) {
    if (word == known) return std::string(known);
  }
  return std::nullopt;
}

asio::awaitable<Status> save_moment(const SaveParts& parts, SaveAsk ask) {
  auto sel = read_sel(ask.sel);
  if (!sel.ok()) {
    capture_save_logger()->warn("screen moment not saved: {}", sel.error());
    co_return fail(kNotSaved);
  }
  auto moment = take(parts.road->slot());
  if (!moment) co_return fail(kGone);
  if (!is_plain_id(moment->session_id)) {
    capture_save_logger()->warn("screen moment for something that is not a meeting id; not sent");
    co_return fail(kNotSaved);
  }
  // Taken for another address than the program's now: the token signed in
  // now is not that address's to carry.
  const std::string origin_now = parts.origin();
  if (moment->origin != origin_now) {
    capture_save_logger()->warn(
        "screen moment taken for {} while the service is now {}; dropped, not sent", moment->origin,
        origin_now);
    parts.road->slot().forget(moment->id);
    co_return fail(kGone);
  }
  auto token = parts.token->current_token();
  if (!token) co_return fail(api_error_text(SignedOut{}));

  const auto note = moment_note(ask.note);
  const auto mark = moment_mark(ask.mark);

  // The cut waits on nothing but the processor: on the blocking pool. Its
  // own failure is a sentence; the pool's (an exception) is not.
  auto cut_job = [picture = moment->picture, chosen = sel.value()] {
    return std::optional<Result<MomentPng>>(cut_moment_png(*picture, chosen));
  };
  auto cut = co_await run_blocking(*parts.blocking, std::move(cut_job));
  if (!cut.ok()) {
    capture_save_logger()->warn("screen moment not made: {}", cut.error());
    co_return fail(kNotSaved);
  }
  Result<MomentPng>& png = **cut;
  if (!png.ok()) {
    capture_save_logger()->warn("screen moment not made: {}", png.error());
    co_return Error{png.error()};
  }

  const std::string at = std::to_string(moment->captured_at_ms);
  std::vector<FormField> fields{{"captured_at_ms", at}};
  if (mark) fields.push_back({"mark_type", *mark});
  if (note) fields.push_back({"note", *note});
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(parts.now().time_since_epoch()).count() %
      1'000'000'000;
  const std::uint64_t seed =
      static_cast<std::uint64_t>(moment->captured_at_ms) ^ static_cast<std::uint64_t>(nanos);
  const std::string boundary =
      moment_boundary({png->bytes, note ? std::string_view(*note) : std::string_view()}, seed);
  auto request =
      moment_request(moment->session_id, boundary, moment_form_body(boundary, fields, png->bytes));
  if (!request) co_return fail(kNotSaved);  // the id was checked above

  const Api api = make_api(*parts.blocking, moment->origin, std::move(*token), parts.api);
  auto sent = co_await send_request(api, std::move(*request));
  if (!api_ok(sent)) {
    const std::string sentence = api_error_text(std::get<1>(sent));
    capture_save_logger()->warn("screen moment not saved to session {}: {}", moment->session_id,
                                sentence);
    co_return fail(sentence);
  }
  capture_save_logger()->info("screen moment saved to session {} ({} by {})", moment->session_id,
                              png->width, png->height);
  parts.road->close_capture(moment->id);
  co_return Status{};
}

}  // namespace tessavon::screen
