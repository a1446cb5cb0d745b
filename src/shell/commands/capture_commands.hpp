#pragma once
// Window "capture"'s commands, which only its page calls: `capture_get`
// (the screen moment waiting there, or null), `capture_save` (the part
// chosen, a note and a mark, uploaded into the meeting; the window then
// closes by itself) and `capture_close` (the moment is dropped and the
// window closes).

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/commands/command_table.hpp"

namespace tessavon::shell {

// The waiting moment as its page is shown it.
struct CaptureView {
  std::string preview;  // "data:image/png;base64,..."
  std::optional<std::string> title;
  std::int64_t captured_at_ms = 0;
  std::uint32_t width = 0;  // the whole picture's, in pixels
  std::uint32_t height = 0;
};

// {"preview","title","captured_at_ms","width","height"} in that order,
// compact; "null" without a moment.
std::string capture_view_json(const std::optional<CaptureView>& view);

// The moment and its window as the commands reach them; from a task.
class CaptureDesk {
 public:
  virtual ~CaptureDesk() = default;
  // Waits while the moment of a window still being built is taken, so that
  // its page, loaded meanwhile, is answered with it rather than with none.
  virtual asio::awaitable<void> moment_kept() { co_return; }
  virtual std::optional<CaptureView> capture_view() = 0;
  // Saves the waiting moment; a sentence for the user when it is not saved.
  virtual asio::awaitable<Status> save_capture(nlohmann::json sel, std::optional<std::string> note,
                                               std::optional<std::string> mark) = 0;
  // Drops the waiting moment, whichever it is, and closes the window.
  virtual void drop_capture() = 0;
};

// Registers the three; `desk` outlives the bodies. Without one no moment
// ever waits.
void add_capture_commands(CommandBodies& bodies, CaptureDesk* desk);

}  // namespace tessavon::shell
