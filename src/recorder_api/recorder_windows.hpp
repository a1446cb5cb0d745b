#pragma once
// The windows as the recorder reaches them: the floating bar, the recorder
// panel, window "main" with its portal, and the program's pages. The shell
// implements them; a window that is not built yet keeps the inert method of
// `InertRecorderWindows`, which says so once in the log at debug level, and
// the part that builds it overrides that one method.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tessavon {

// The floating bar's dismissal mark, kept behind its own short lock; the
// bar's own commands take the same lock.
class BarDismissal {
 public:
  enum class Mark { NotDismissed, NoMeeting, Meeting };

  // The user closed the bar while it showed `meeting` (none while no meeting is known).
  void dismiss(std::optional<std::string> meeting);

  // For a wanted bar: whether it counts as dismissed for `meeting`; a mark
  // made with no meeting binds to the first meeting it meets.
  bool dismissed_for(const std::optional<std::string>& meeting);

  // For a bar that is not wanted: a mark made with no meeting is lifted (a
  // mark for a named meeting stays).
  void not_wanted();
  // The mark is lifted (the bar was asked back by hand).
  void clear();
  // A mark for meeting `from` names `to` instead (the meeting goes on under
  // another session); any other mark stays.
  void transfer(const std::string& from, std::string to);

 private:
  std::mutex lock_;
  Mark mark_ = Mark::NotDismissed;
  std::string meeting_;
};

// Every call may come from the recorder's task: an implementation carries
// itself to the main thread, waits a bounded time, and does nothing once the
// main loop has ended.
class RecorderWindows {
 public:
  virtual ~RecorderWindows() = default;

  // ---- the floating bar ----------------------------------------------------------
  virtual bool bar_exists() = 0;
  virtual void open_floating_bar() = 0;
  virtual void close_bar() = 0;
  // Closes the bar after 12 seconds unless it is wanted again by then.
  virtual void close_bar_later() = 0;
  // Brings up the bar for an armed stop; false when it cannot show. Asked of
  // the main thread, so it is awaited.
  virtual boost::asio::awaitable<bool> bring_up_bar() = 0;
  // The meeting the bar shows.
  virtual std::optional<std::string> bar_meeting() = 0;
  // The bar's step aside, the first step of each interface tick.
  virtual void step_bar_aside() = 0;
  // The bar's dismissal mark; none without a bar.
  virtual BarDismissal* bar_dismissal() = 0;

  // ---- the recorder panel ----------------------------------------------------------
  virtual bool panel_open() = 0;
  virtual void open_panel() = 0;

  // ---- window "main" and its portal ------------------------------------------------
  // Whether window "main" is visible, unminimised and focused; asked of the
  // main thread, so it is awaited.
  virtual boost::asio::awaitable<bool> main_window_in_front() = 0;
  // Tells the portal page that the window is in focus.
  virtual void focus_portal() = 0;
  // Runs `script` in web view "portal" when it exists, wrapped so that it
  // acts only on the portal's own host.
  virtual void run_portal_script(const std::string& script) = 0;

  // ---- screen moments ---------------------------------------------------------------
  // Starts taking a screen moment for `session_id` of the service at
  // `origin` (the call's `title` with it) and returns at once; the moment's
  // own road says what became of it.
  virtual void take_screen_moment(const std::string& session_id, const std::string& origin,
                                  const std::optional<std::string>& title) = 0;

  // ---- the pages --------------------------------------------------------------------
  // Emits "recorder-state" with the snapshot; only pages allowed to see the
  // recorder's state receive it.
  virtual void emit_recorder_state(const std::string& snapshot) = 0;

  // ---- the "Back to your work" card ------------------------------------------------
  // Builds window "resume" for card `serial` unless it exists (an existing
  // one stays as it is and shows the new card at its next read).
  virtual void open_resume_card(std::uint64_t serial) = 0;
  // Closes window "resume" when it exists; a failure is dropped.
  virtual void close_resume_card() = 0;
};

// Every window not built yet: no bar, no panel, window "main" never in
// front, nothing runs in the portal and no page hears the recorder.
class InertRecorderWindows : public RecorderWindows {
 public:
  bool bar_exists() override;
  void open_floating_bar() override;
  void close_bar() override;
  void close_bar_later() override;
  boost::asio::awaitable<bool> bring_up_bar() override;
  std::optional<std::string> bar_meeting() override;
  void step_bar_aside() override;
  BarDismissal* bar_dismissal() override;
  bool panel_open() override;
  void open_panel() override;
  boost::asio::awaitable<bool> main_window_in_front() override;
  void focus_portal() override;
  void run_portal_script(const std::string& script) override;
  void emit_recorder_state(const std::string& snapshot) override;
  void open_resume_card(std::uint64_t serial) override;
  void close_resume_card() override;
  void take_screen_moment(const std::string& session_id, const std::string& origin,
                          const std::optional<std::string>& title) override;
};

// One shared set of inert windows, for a recorder without a shell.
RecorderWindows& no_windows();

}  // namespace tessavon
