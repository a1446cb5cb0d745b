#pragma once
// Pictures of a test's own window, whatever covers it on the screen.

#include <gtk/gtk.h>

namespace tessavon::testing {

// Has the X server keep `window`'s contents in an image of their own
// (Composite's automatic redirection) and has the window draw itself anew
// into it: a picture read back from the window then shows what the window
// drew even where another window covers it. The tests beside this one open
// windows on the same display, and the window manager may place one above.
// False when the window is not on X or the server lacks Composite.
bool keep_own_contents(GtkWindow* window);

}  // namespace tessavon::testing
