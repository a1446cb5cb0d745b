#pragma once
// The stand-in's portal pages: a dashboard with the links, the frame and the
// downloads the program must steer (same site, "/live/x", an outside site,
// a new window, mailto, tel, an outside frame, downloads of its own, a blob
// and an outside one), and the outside site's pages they point at.

#include <string>

#include "standin/standin.hpp"

namespace tessavon::standin {

// Serves "/dashboard" (and "/" the same), "/login" (its button hands the
// program a new token with `set_auth_token`), "/theme" (a dark switch, links to
// "/live/x" and "/plain", a frame of "/plain"), "/files/report.txt" and the
// slow "/files/rep.txt" (the dashboard's "twice" fetches it twice at once) on
// `portal`, and "/page", "/tab", "/embed", "/file.txt" and "/flood" on `outside`,
// a server on another loopback address. The dashboard's "many" calls
// window.open 300 times, its "flood" points its outside frame at "/flood",
// which asks for 40 mail windows and 40 outside files with no input.
void serve_portal_pages(Server& portal, Server& outside);

}  // namespace tessavon::standin
