#pragma once
// Window "main" as the start-up knows it: shown, or built without being
// brought forward. Closing it only hides it; the program stays in the tray.

namespace tessavon::platform {

// Builds window "main" when it does not exist; with `bring_forward` shows,
// unminimises and focuses it, else leaves it as it is (built hidden).
void show_main_window(bool bring_forward);

// Whether window "main" exists and is shown.
bool main_window_visible();

}  // namespace tessavon::platform
