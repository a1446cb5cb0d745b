#pragma once
// The update check: the maker's manifest read for a newer version, in the
// background a minute after the start and then every four hours, at once
// when the check is woken (the main window's focus after a long pause).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/clock.hpp"
#include "platform/proxy_resolver.hpp"
#include "recorder_api/snapshot.hpp"
#include "state/app_state.hpp"

namespace tessavon::update {

namespace asio = boost::asio;

// The manifest's body is refused above this size.
inline constexpr std::size_t kManifestLimit = 1u << 20;

// Where the check reads and what it compares with.
struct CheckSite {
  std::string manifest;  // the manifest's address
  std::string running;   // the running version
  // None: the desktop's proxies. A test routes the maker's host through one.
  std::shared_ptr<platform::ProxyResolver> proxies;
  // The whole request's time limit.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // A version that is no offer in this run (it did not start here, and this
  // version was put back); empty: none.
  std::string not_offered;
};

// The manifest's version and url as written: an object with "version" (a
// string) and "url" (a string or null, may be absent), other keys ignored,
// or an array of one or two elements read the same way. None when it is
// not valid JSON, gives a key twice, or is of any other shape.
std::optional<Latest> read_manifest(std::string_view body);

// The manifest's body (at most `kManifestLimit`), following only the update
// redirects; none when the request was not answered (logged), was answered
// outside 2xx (logged) or its body was too large.
asio::awaitable<std::optional<std::string>> read_manifest_body(asio::thread_pool& blocking,
                                                               const CheckSite& site);

// The offer of the manifest when it names a newer version than the running
// one (and not the version that is no offer): the version trimmed, the url
// kept only when it is a maker page, else the maker's download page. Never
// an error: a request that was not answered or answered outside 2xx is
// logged, an unreadable body is not.
asio::awaitable<std::optional<Latest>> check_for_update(asio::thread_pool& blocking,
                                                        const CheckSite& site);

// When the background check runs: first after `first`, then after every
// `every` unless woken sooner.
struct CheckSchedule {
  std::chrono::steady_clock::duration first = std::chrono::seconds(60);
  std::chrono::steady_clock::duration every = std::chrono::hours(4);
};

// The background check: notes each check's moment, checks, and hands an
// offer to the recorder (`UpdateFound`); ends when the recorder's channel is
// closed with an offer to hand over.
asio::awaitable<void> update_check_task(AppState& shared, asio::thread_pool& blocking,
                                        CheckSite site, CheckSchedule schedule, const Clock& clock);

}  // namespace tessavon::update
