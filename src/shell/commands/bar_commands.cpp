#include "shell/commands/bar_commands.hpp"

#include "platform/main_thread.hpp"

namespace tessavon::shell {

// Synchronous bodies run on the main thread, where the bar's window lives.
void add_bar_commands(CommandBodies& bodies, BarCommandParts parts) {
  BarWindow* bar = parts.bar;
  bodies.add(sync_command("bar_expand"), [bar](const CommandArgs& args) -> Answer {
    if (bar != nullptr) bar->expand_now(args.flag("expanded"), args.flag("left"));
    return std::string("null");
  });
  bodies.add(sync_command("bar_done"), [bar](const CommandArgs&) -> Answer {
    if (bar != nullptr) bar->done();
    return std::string("null");
  });
  bodies.add(sync_command("bar_dismiss"), [bar](const CommandArgs&) -> Answer {
    if (bar != nullptr) bar->dismiss();
    return std::string("null");
  });
  // Only window "bar" may call it, so that is the window it keeps out of captures.
  bodies.add(async_command("bar_seal"),
             [seal = parts.seal](CommandArgs) -> asio::awaitable<Answer> {
               if (seal == nullptr) co_return std::string("false");
               const bool on = co_await seal->ask(kBarWindow);
               co_return std::string(on ? "true" : "false");
             });
  // What went wrong is logged; the page hears null.
  bodies.add(async_command("open_coach"),
             [coach = parts.coach](CommandArgs) -> asio::awaitable<Answer> {
               if (coach != nullptr) {
                 auto open = [coach] { coach->open_now(); };
                 (void)co_await platform::on_main(std::chrono::seconds(5), std::move(open));
               }
               co_return std::string("null");
             });
}

}  // namespace tessavon::shell
