#include "shell/commands/capture_commands.hpp"

#include <utility>

namespace tessavon::shell {

std::string capture_view_json(const std::optional<CaptureView>& view) {
  if (!view) return "null";
  nlohmann::ordered_json out;
  out["preview"] = view->preview;
  out["title"] = view->title ? nlohmann::ordered_json(*view->title) : nlohmann::ordered_json();
  out["captured_at_ms"] = view->captured_at_ms;
  out["width"] = view->width;
  out["height"] = view->height;
  // A title is the call's, as the meeting application wrote it.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void add_capture_commands(CommandBodies& bodies, CaptureDesk* desk) {
  bodies.add(async_command("capture_get"), [desk](CommandArgs) -> asio::awaitable<Answer> {
    if (desk == nullptr) co_return std::string("null");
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
