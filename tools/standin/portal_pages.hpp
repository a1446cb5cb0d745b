#pragma once
// The stand-in's pages for tests: a page of links (only tests open it) with
// the links, the frame and the downloads the program must steer (same site,
// "/live/x", an outside site, a new window, mailto, tel, an outside frame,
// downloads of its own, a blob and an outside one), the outside site's pages
// they point at, and the sign-in page. The portal's own pages, which show
// the meetings, are `Meetings` (meetings.hpp).

#include <string>

#include "standin/standin.hpp"

namespace tessavon::standin {

// Serves "/test-links", "/login" (its button tells the stand-in, with a POST
// of the e-mail to "/login", and hands the program a new token with
// `set_auth_token`), "/theme" (a dark switch, links to "/live/x" and
// "/plain", a frame of "/plain"), "/files/report.txt" and the slow
// "/files/rep.txt" (the links page's "twice" fetches it twice at once) on
// `portal`, and "/page", "/tab", "/embed", "/file.txt" and "/flood" on
// `outside`, a server on another loopback address. The links page's "many"
// calls window.open 300 times, its "flood" points its outside frame at
// "/flood", which asks for 40 mail windows and 40 outside files with no input.
void serve_portal_pages(Server& portal, Server& outside);

// The script of each portal page (a <script> element's text): this portal has
// no companion bar of its own, which the page tells the program at once when
// it loads and again each time the program asks (the event
// "tessavon-desktop-ask-bar", when its recorder panel closes), so that the
// program's status strip stands in for it without waiting.
const char* no_companion_bar_script();

}  // namespace tessavon::standin
