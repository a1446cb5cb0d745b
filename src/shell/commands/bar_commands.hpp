#pragma once
// The floating bar's commands, which only its page calls: `bar_expand` (it
// grows under the pointer and shrinks again), `bar_done` (its leave fade is
// over) and `bar_dismiss` (its Hide button). Each answers null, also when
// there is no bar; `bar_seal` (whether its circle may show the mascot); and
// `open_coach` (the live-coaching window on the meeting the bar shows).

#include "shell/bar_seal.hpp"
#include "shell/commands/command_table.hpp"
#include "shell/windows/bar_window.hpp"
#include "shell/windows/coach_window.hpp"

namespace tessavon::shell {

// What the bar's commands reach; none: no bar (nothing happens, and no
// mascot). Each outlives the bodies.
struct BarCommandParts {
  BarWindow* bar = nullptr;
  BarSeal* seal = nullptr;
  CoachWindow* coach = nullptr;
};

// Registers the five.
void add_bar_commands(CommandBodies& bodies, BarCommandParts parts);

}  // namespace tessavon::shell
