#include "shell/commands/auth_commands.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/unicode.hpp"
#include "platform/main_thread.hpp"
#include "recorder_api/reply_slot.hpp"
#include "shell/page_shell.hpp"
#include "state/notify.hpp"

namespace tessavon::shell {
namespace {

auto auth_commands_logger() {
  static auto l = log::get("shell");
  return l;
}

const std::string kNull = "null";

// The token's newest value into the credential store, on the blocking pool;
// the store logs its own failures.
asio::awaitable<void> store_newest(const SignInParts& parts) {
  TokenStore& token = parts.token;
  auto job = [&token] { token.write_newest(); };
  const Status written = co_await run_blocking(parts.blocking, std::move(job));
  if (!written.ok()) {
    auth_commands_logger()->warn("the sign-in was not written to the credential store: {}",
                                 written.error());
  }
}

// A recorder that has ended is not told; nothing else depends on it.
asio::awaitable<void> tell_recorder(CommandSender& recorder) {
  (void)co_await recorder.send(RecorderCommand{RecorderCommand::SignInChanged{}});
}

asio::awaitable<Answer> set_auth_token_of(std::shared_ptr<const SignInParts> parts,
                                          std::optional<std::string> token) {
  co_return co_await set_auth_token(*parts, std::move(token));
}

asio::awaitable<Answer> sign_out_of(std::shared_ptr<const SignInParts> parts) {
  co_return co_await sign_out(*parts);
}

}  // namespace

PortalSite program_portal(platform::PageHost& host, PageShell& pages) {
  PortalSite portal;
  portal.clear_data = [&host](std::function<void(Status)> done) {
    platform::run_on_main([&host, done = std::move(done)] { host.clear_remote_data(done); });
  };
  portal.run_script = [&pages](const std::string& script) { pages.run_portal_script(script); };
  return portal;
}

Answer get_auth_token(const TokenStore& token) {
  auto current = token.current_token();
  if (!current) return std::string("null");
  return nlohmann::json(*current).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<void> clear_portal_data(const PortalSite& portal) {
  if (portal.clear_data) {
    // Answered from the main thread once WebKit has finished; a job the
    // ended main loop never ran drops the slot, which wakes this task too.
    auto reply = make_reply<Status>();
    auto slot = std::make_shared<ReplySlot<Status>>(std::move(reply.first));
    // The slot lives only in the callback, so that a callback dropped
    // uncalled drops it.
    portal.clear_data(
        [slot = std::move(slot)](Status status) { std::move(*slot).answer(std::move(status)); });
    const std::optional<Status> cleared = co_await reply.second.wait();
    if (!cleared) {
      auth_commands_logger()->warn("the portal's browsing data was not cleared: {}",
                                   "the main loop had ended before it could begin");
    } else if (!cleared->ok()) {
      auth_commands_logger()->warn("the portal's browsing data was not cleared: {}",
                                   cleared->error());
    }
  }
  if (portal.close_coach) portal.close_coach();
}

asio::awaitable<Answer> set_auth_token(const SignInParts& parts, std::optional<std::string> token) {
  const bool removes = !token || trim_unicode(*token).empty();
  if (removes) token.reset();
  // A token that could not go into a request header is not kept: every call
  // to the service would fail with it.
  if (token) {
    if (auto reason = unsendable_token_reason(*token)) {
      auth_commands_logger()->warn("the website's sign-in token was not kept: {}", *reason);
      co_return fail(fmt::format("The sign-in was not kept: {}.", *reason));
    }
  }
  if (!parts.token.hold_token(std::move(token))) co_return kNull;
  co_await store_newest(parts);
  // Signed in where the page stands, but for this run only: the user is told
  // once, or they would find themselves signed out at the next start.
  if (!removes && !parts.token.kept() && !parts.told_not_kept->exchange(true)) {
    show_notification(kSignInNotKeptTitle, kSignInNotKeptBody);
  }
  co_await tell_recorder(parts.recorder);
  if (removes) co_await clear_portal_data(parts.portal);
  co_return kNull;
}

asio::awaitable<Answer> sign_out(const SignInParts& parts) {
  if (parts.token.hold_token(std::nullopt)) co_await store_newest(parts);
  co_await tell_recorder(parts.recorder);
  // The script only after the clearing, or the sign-in page would load with
  // the old cookies.
  co_await clear_portal_data(parts.portal);
  if (parts.portal.run_script) parts.portal.run_script(kSignOutScript);
  co_return kNull;
}

void add_auth_commands(CommandBodies& bodies, SignInParts parts) {
  auto shared = std::make_shared<const SignInParts>(std::move(parts));
  bodies.add(sync_command("get_auth_token"),
             [shared](const CommandArgs&) { return get_auth_token(shared->token); });
  bodies.add(async_command("set_auth_token"), [shared](CommandArgs args) {
    return set_auth_token_of(shared, args.optional_text("token"));
  });
  bodies.add(async_command("sign_out"), [shared](CommandArgs) { return sign_out_of(shared); });
}

}  // namespace tessavon::shell
