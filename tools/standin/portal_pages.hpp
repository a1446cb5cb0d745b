#pragma once
// The stand-in's portal pages: a dashboard with the links, the frame and the
// downloads the program must steer (same site, "/live/x", an outside site,
// a new window, mailto, tel, an outside frame, downloads of its own, a blob
// and an outside one), and the outside site's pages they point at.

#include <string>

#include "standin/standin.hpp"

namespace tessavon::standin {

// Serves "/dashboard" (and "/" the same), "/theme" (a dark switch, links to
// "/live/x" and "/plain", a frame of "/plain"), "/files/report.txt" and the
// slow "/files/rep.txt" (the dashboard's "twice" fetches it twice at once) on
// `portal`, and "/page", "/tab", "/embed" and "/file.txt" on `outside`,
// a server on another loopback address.
void serve_portal_pages(Server& portal, Server& outside);

}  // namespace tessavon::standin
