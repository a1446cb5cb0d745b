#pragma once
// The sign-in's commands: `get_auth_token` reads the token, `set_auth_token`
// (the website) sets or removes it, `sign_out` (the recorder panel) ends the
// sign-in in the program and in the website, and `clear_portal_data` is the
// clean-up both share. The token is never logged.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/web_view.hpp"
#include "recorder_api/commands.hpp"
#include "service/token_store.hpp"
#include "shell/commands/command_table.hpp"

namespace tessavon::shell {

// Run in the portal at a sign-out: the website's own stored token goes and
// the page goes to the website's sign-in page.
inline constexpr const char* kSignOutScript =
    "try { localStorage.removeItem('de.auth.token'); } catch (e) {} location.assign('/login');";

// The portal as a sign-out reaches it; each member may be empty.
struct PortalSite {
  // Clears all of the portal's website data (cookies, local and session
  // storage, caches); `done` runs once that has finished, with the reason
  // when it could not, or is dropped uncalled when the main loop has ended.
  // From any thread.
  std::function<void(std::function<void(Status)> done)> clear_data;
  // Runs `script` in web view "portal" of window "main" when it exists.
  std::function<void(const std::string& script)> run_script;
  // Closes the live-coaching window, which shows a page of the website.
  std::function<void()> close_coach;
};

class PageShell;

// The program's portal: its website data cleared through `host` on the main
// thread (the pages' data stays), scripts run through `pages`; no coaching
// window yet. Both outlive the result.
PortalSite program_portal(platform::PageHost& host, PageShell& pages);

// What the sign-in's bodies reach; each reference outlives the bodies.
struct SignInParts {
  TokenStore& token;
  // Where the credential store is written.
  boost::asio::thread_pool& blocking;
  // Told of every change with `SignInChanged`.
  CommandSender& recorder;
  PortalSite portal;
  // Set once the user has been told that a sign-in is not kept past this run.
  std::shared_ptr<std::atomic<bool>> told_not_kept = std::make_shared<std::atomic<bool>>(false);
};

// The notice of a sign-in that lasts only until the program quits.
inline constexpr const char* kSignInNotKeptTitle = "Your sign-in lasts until Tessavon quits";
inline constexpr const char* kSignInNotKeptBody =
    "No keyring is running, so Tessavon cannot keep your sign-in: you will be asked to sign in "
    "again the next time it starts.";

// The token as a JSON string; null while signed out.
Answer get_auth_token(const TokenStore& token);

// Sets the token (none or blank text removes it). A change is stored, told
// to the recorder and, for a removal, followed by `clear_portal_data`; the
// same token again changes nothing. A sign-in the credential store does not
// keep is told to the user once (a notice). Answers null, or a sentence that
// says why for a token that cannot be sent (nothing changes then).
boost::asio::awaitable<Answer> set_auth_token(const SignInParts& parts,
                                              std::optional<std::string> token);

// Removes the token, tells the recorder (also when no token was held),
// clears the portal's data and, once that has finished, runs
// `kSignOutScript` in the portal. Always answers null.
boost::asio::awaitable<Answer> sign_out(const SignInParts& parts);

// Clears the portal's website data (a failure is logged) and closes the
// live-coaching window; resumes once the clearing has finished.
boost::asio::awaitable<void> clear_portal_data(const PortalSite& portal);

// Registers `get_auth_token`, `set_auth_token` and `sign_out`.
void add_auth_commands(CommandBodies& bodies, SignInParts parts);

}  // namespace tessavon::shell
