#include "shell/commands/capture_commands.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace tessavon::shell {

namespace {

// Whether JSON writes `text` as it is: printable ASCII with no quote or
// backslash, as a preview's base64 data URL always is.
bool written_as_is(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

}  // namespace

std::string capture_view_json(const std::optional<CaptureView>& view) {
  if (!view) return "null";
  // The preview is megabytes: written into the answer with one copy rather
  // than copied into a JSON value and written out a character at a time,
  // when that gives the same text.
  const bool as_is = written_as_is(view->preview);
  nlohmann::ordered_json out;
  out["preview"] = as_is ? std::string() : view->preview;
  // A title is the call's, as the meeting application wrote it.
  out["title"] = view->title ? nlohmann::ordered_json(*view->title) : nlohmann::ordered_json();
  out["captured_at_ms"] = view->captured_at_ms;
  out["width"] = view->width;
  out["height"] = view->height;
  std::string text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  constexpr std::string_view kBefore = R"({"preview":")";
  if (as_is) text.insert(kBefore.size(), view->preview);
  return text;
}

void add_capture_commands(CommandBodies& bodies, CaptureDesk* desk) {
  bodies.add(async_command("capture_get"), [desk](CommandArgs) -> asio::awaitable<Answer> {
    if (desk == nullptr) co_return std::string("null");
    // Bound first: GCC 12 destroys a temporary inside a co_await expression twice.
    auto kept = desk->moment_kept();
    co_await std::move(kept);
    co_return capture_view_json(desk->capture_view());
  });
  bodies.add(async_command("capture_save"), [desk](CommandArgs args) -> asio::awaitable<Answer> {
    if (desk == nullptr) co_return fail("This screen moment is gone. Capture the screen again.");
    auto sel = args.value("sel");
    auto note = args.optional_text("note");
    auto mark = args.optional_text("mark");
    auto saving = desk->save_capture(std::move(sel), std::move(note), std::move(mark));
    const Status saved = co_await std::move(saving);
    if (!saved.ok()) co_return Error{saved.error()};
    co_return std::string("null");
  });
  bodies.add(async_command("capture_close"), [desk](CommandArgs) -> asio::awaitable<Answer> {
    if (desk != nullptr) desk->drop_capture();
    co_return std::string("null");
  });
}

}  // namespace tessavon::shell
