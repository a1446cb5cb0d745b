// The page host in real WebKitGTK: the program's pages served with their
// policy, the bridge's calls and refusals, the cross-origin frame attack,
// and events to the pages.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "app/app.hpp"
#include "app/page_windows.hpp"
#include "app/tray.hpp"
#include "base/runtime.hpp"
#include "build_config.hpp"
#include "platform/linux/page_host_native.hpp"
#include "recorder/status.hpp"
#include "service/live.hpp"
#include "shell/commands/auth_commands.hpp"
#include "shell/commands/recorder_commands.hpp"
#include "shell/page_shell.hpp"
#include "shell/windows/main_window.hpp"
#include "standin/standin.hpp"
#include "state/app_state.hpp"
#include "state/deep_link.hpp"
#include "state/settings.hpp"
#include "support/page_wait.hpp"
#include "support/temp_dir.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime has it; GCC 12 ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tessavon::testing {
const context::AssetTable& fixture_pages();
}

namespace tessavon::shell {
namespace {

using namespace std::chrono_literals;
using testing::js;
using testing::load;
using testing::spin_until;
using testing::web_processes;

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// The bytes this process has allocated and not yet freed: what the C
// library's allocator has handed out (in its arenas and mapped alone), or the
// sanitizer's when it stands in for it.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Everything the tests share: one page host per process, as in the program.
struct HostWorld {
  standin::Server site;   // the service's default origin in these tests
  standin::Server other;  // any other origin
  testing::TempDir dir;
  Runtime runtime;
  std::shared_ptr<AppState> shared;
  // The fixture pages plus "/tampered.html": the probe page with one
  // character of its inline script changed and the probe's hashes kept.
  std::string tampered_stream;
  std::vector<context::StoredAsset> assets;
  std::vector<context::PageHashes> pages;
  std::vector<std::string_view> tampered_hashes;
  context::AssetTable table;
  std::optional<context::AppContext> app;
  CommandBodies commands;
  std::unique_ptr<PageShell> shell;
  std::mutex calls_lock;
  std::vector<std::string> calls;   // "view:name" of every call that reached the shell
  std::vector<std::string> served;  // every path asked of the pages

  HostWorld() {
    shared = AppState::load(dir.path(), dir.path() / "models", runtime.executor());
    const auto& fixture = testing::fixture_pages();
    const context::EmbeddedAssets fixture_assets(fixture);
    std::string page = *fixture_assets.get("/probe.html");
    page.replace(page.find("window.marker = \"a\""), 19, "window.marker = \"b\"");
    tampered_stream = brotli(page);
    for (const auto& a : fixture.assets) assets.push_back(a);
    assets.push_back({"/tampered.html",
                      reinterpret_cast<const unsigned char*>(tampered_stream.data()),
                      tampered_stream.size()});
    for (const auto& p : fixture.pages) {
      pages.push_back(p);
      if (p.path == "/probe.html") {
        tampered_hashes.assign(p.hashes.begin(), p.hashes.end());
      }
    }
    pages.push_back({"/tampered.html", tampered_hashes});
    auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
    std::sort(assets.begin(), assets.end(), by_path);
    std::sort(pages.begin(), pages.end(), by_path);
    table = {assets, fixture.global_hashes, pages};
    auto built = context::build_app_context(site.origin(), table);
    if (!built) throw std::runtime_error(built.error());
    app.emplace(std::move(built.value()));

    commands = CommandBodies(runtime.executor());
    add_recorder_commands(commands, shared->status, nullptr);
    add_auth_commands(commands, {shared->token, runtime.blocking(), shared->commands, {}});
    shell = std::make_unique<PageShell>(platform::page_host(), *app, commands);
    platform::PageHostConfig config;
    config.scheme = std::string(context::kPagesScheme);
    config.serve = [this](const std::string& path) {
      {
        std::lock_guard guard(calls_lock);
        served.push_back(path);
      }
      return shell->serve(path);
    };
    config.on_call = [this](platform::PageCall call, std::shared_ptr<platform::PageReply> reply) {
      {
        std::lock_guard guard(calls_lock);
        calls.push_back(call.view + ":" + call.name);
      }
      shell->on_call(std::move(call), std::move(reply));
    };
    platform::page_host().configure(std::move(config));
  }

  std::vector<std::string> calls_of(const std::string& name) {
    std::lock_guard guard(calls_lock);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.size() >= name.size() && c.compare(c.size() - name.size(), name.size(), name) == 0) {
        out.push_back(c);
      }
    }
    return out;
  }
};

HostWorld* host_world = nullptr;

class PageHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (host_world != nullptr) return;
    ASSERT_TRUE(testing::start_web_views()) << "no display";
    host_world = new HostWorld();  // lives to the end of the process, as WebKit does
  }

  // A web view `view` in window `window`, made on first use; as in the
  // program, the portal keeps the remote sites' website data, any other view
  // the pages'.
  static platform::WebView* view(const std::string& window, const std::string& view) {
    auto& host = platform::page_host();
    host.open_window({window, window, 400, 300, false});
    return host.add_view(window, view,
                         view == "portal" ? platform::ViewKind::remote : platform::ViewKind::page);
  }

  static std::string local(const std::string& path) { return page_url(path); }
};

TEST_F(PageHost, AnEmbeddedPageRunsUnderItsPolicy) {
  auto* status = view("main", "status");
  ASSERT_TRUE(load(status, local("/probe.html?peer=") + host_world->other.origin()));
  EXPECT_EQ(js(status, "return window.linked === true;"), "true");
  EXPECT_EQ(js(status, "return window.marker;"), "\"a\"");
  EXPECT_EQ(js(status, "return await window.listening;"), "\"listening\"");
  // Its own network requests are refused, a foreign script does not load.
  EXPECT_EQ(js(status, "return await window.fetched;"), "\"refused\"");
  EXPECT_EQ(js(status, "return await window.foreign;"), "\"refused\"");
  EXPECT_TRUE(host_world->other.received("/fetched").empty());
  EXPECT_TRUE(host_world->other.received("/foreign.js").empty());
  // Inline styles and data: pictures are allowed.
  EXPECT_EQ(js(status, "return getComputedStyle(document.getElementById('styled')).color;"),
            "\"rgb(1, 2, 3)\"");
  EXPECT_TRUE(spin_until(
      [&] { return js(status, "return document.getElementById('dot').naturalWidth;") == "1"; }));
}

TEST_F(PageHost, ARemotePageCannotLoadOrFrameTheProgramsPages) {
  host_world->site.always("GET", "/framer",
                          {200,
                           {{"Content-Type", "text/html"}},
                           "<iframe src='" + local("/probe.html") + "'></iframe><script src='" +
                               local("/probe.js") + "'></script>"});
  auto* portal = view("main", "portal");
  const auto count = [] {
    std::lock_guard guard(host_world->calls_lock);
    return host_world->served.size();
  };
  const auto before = count();
  ASSERT_TRUE(load(portal, host_world->site.origin() + "/framer"));
  EXPECT_EQ(js(portal, "return typeof window.linked;"), "\"undefined\"");
  EXPECT_EQ(count(), before);
}

TEST_F(PageHost, AnInlineScriptWhoseHashIsNotInThePolicyDoesNotRun) {
  auto* status = view("main", "status");
  ASSERT_TRUE(load(status, local("/tampered.html")));
  EXPECT_EQ(js(status, "return window.linked === true;"), "true");
  EXPECT_EQ(js(status, "return typeof window.marker;"), "\"undefined\"");
}

TEST_F(PageHost, APageInvokesSyncAndAsyncCommands) {
  host_world->commands.add(async_command("set_paused"),
                           [](CommandArgs args) -> asio::awaitable<Answer> {
                             asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
                             co_await timer.async_wait(asio::use_awaitable);
                             co_return nlohmann::json({{"paused", args.flag("paused")}}).dump();
                           });
  host_world->commands.add(async_command("sign_out"), [](CommandArgs) -> asio::awaitable<Answer> {
    co_return fail("You are signed out already.");
  });
  auto* status = view("main", "status");
  ASSERT_TRUE(load(status, local("/probe.html")));
  auto info = nlohmann::json::parse(
      js(status, "return await window.__TESSAVON_BRIDGE__.invoke('desktop_info');"));
  EXPECT_EQ(info["version"], build::kVersion);
  EXPECT_EQ(info["recording"], false);
  EXPECT_EQ(js(status, "return await __TESSAVON_BRIDGE__.invoke('set_paused', {paused: true});"),
            R"({"paused":true})");
  const char* rejection = R"(
    try { await __TESSAVON_BRIDGE__.invoke(%s); return "resolved"; }
    catch (e) { return typeof e + ": " + e; })";
  auto refused = [&](const std::string& call) {
    char body[512];
    std::snprintf(body, sizeof body, rejection, call.c_str());
    return js(status, body);
  };
  EXPECT_EQ(refused("'sign_out'"), "\"string: You are signed out already.\"");
  EXPECT_EQ(refused("'set_paused', {paused: 'yes'}"),
            "\"string: The call to set_paused needs paused as true or false.\"");
  EXPECT_EQ(refused("'no_such_command'"),
            "\"string: Tessavon has no command called no_such_command.\"");
  EXPECT_EQ(refused("'Get_state'"), "\"string: Tessavon has no command called Get_state.\"");
  EXPECT_EQ(refused("'get_auth_token'"),
            "\"string: This page may not use the command get_auth_token.\"");
}

TEST_F(PageHost, ACallNestedTooDeepIsRefusedBeforeAnythingWalksIt) {
  auto* status = view("main", "status");
  ASSERT_TRUE(load(status, local("/probe.html")));
  const auto before = host_world->calls_of("desktop_info").size();
  // Sent as the bridge's own event carries it, past the page's stringify,
  // which gives up long before this depth.
  const char* deep = R"(
    const depth = 100000;
    const detail = '{"id":987654,"c":"desktop_info","a":{"x":' + "[".repeat(depth) +
                   "]".repeat(depth) + "}}";
    return await new Promise((resolve) => {
      document.addEventListener("tessavon-reply", (event) => {
        const answer = JSON.parse(event.detail);
        if (answer.id === 987654) resolve(JSON.parse(answer.r));
      });
      document.dispatchEvent(new CustomEvent("tessavon-invoke", { detail }));
    });)";
  EXPECT_EQ(js(status, deep), R"({"ok":false,"error":"The call could not be read."})");
  EXPECT_EQ(host_world->calls_of("desktop_info").size(), before);
  // The bridge goes on answering.
  EXPECT_EQ(js(status, "return typeof (await __TESSAVON_BRIDGE__.invoke('desktop_info'));"),
            "\"object\"");
}

TEST_F(PageHost, ACallAtTheDocumentsStartIsNeverLost) {
  auto* start = view("main", "start");
  // Answered or refused, a call that arrives is not lost; a lost one never
  // settles.
  start->add_init_script(
      "window.__TESSAVON_BRIDGE__.invoke('desktop_info').then("
      "() => { window.startCall = 'answered'; }, (e) => { window.startCall = 'refused: ' + e; });");
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(load(start, local("/probe.html?load=") + std::to_string(i)));
    ASSERT_TRUE(spin_until([&] { return js(start, "return window.startCall || null;") != "null"; }))
        << "the call of load " << i << " was lost";
  }
}

// A script sent to a page always answers, also when a load replaces the
// page first: one waiting in the old page, and one that reaches the page as
// it goes (which WebKit drops without a word), answer with an error, so a
// check that polls while a page loads never hangs on its own look.
TEST_F(PageHost, AScriptWhosePageIsReplacedAnswersWithAnError) {
  for (const char* path : {"/first", "/second", "/page"}) {
    host_world->site.always("GET", path, {200, {{"Content-Type", "text/html"}}, "<p>a page</p>"});
  }
  auto* portal = view("main", "portal");
  ASSERT_TRUE(load(portal, host_world->site.origin() + "/first"));
  auto waiting = std::make_shared<std::optional<std::pair<bool, std::string>>>();
  portal->evaluate("await new Promise(() => {}); return 1",
                   [waiting](bool ok, std::string json) { waiting->emplace(ok, std::move(json)); });
  ASSERT_TRUE(load(portal, host_world->site.origin() + "/second"));
  ASSERT_TRUE(spin_until([&] { return waiting->has_value(); }));
  EXPECT_EQ(**waiting, (std::pair<bool, std::string>{
                           false, "the page was replaced before the script answered"}));

  // Scripts sent on every turn of the main loop while pages load.
  struct Tally {
    int sent = 0, answered = 0, finished = 0;
  };
  auto tally = std::make_shared<Tally>();
  portal->on_load_finished([tally](const std::string&) { ++tally->finished; });
  for (int i = 0; i < 20; ++i) {
    portal->navigate(host_world->site.origin() + "/page?" + std::to_string(i));
    ASSERT_TRUE(spin_until([&] {
      ++tally->sent;
      portal->evaluate("return location.href", [tally](bool, std::string) { ++tally->answered; });
      return tally->finished > i;
    }));
  }
  EXPECT_TRUE(spin_until([&] { return tally->answered == tally->sent; }))
      << tally->answered << " of " << tally->sent << " scripts answered";
  EXPECT_EQ(js(portal, "return location.href"),
            nlohmann::json(host_world->site.origin() + "/page?19").dump());
}

TEST_F(PageHost, CallsAreRefusedByWindowAndByOrigin) {
  const char* call = R"(
    try { return await __TESSAVON_BRIDGE__.invoke("%s"); }
    catch (e) { return "refused: " + e; })";
  char body[256];
  // A recorder command from the capture window.
  auto* capture = view("capture", "capture");
  ASSERT_TRUE(load(capture, local("/probe.html")));
  std::snprintf(body, sizeof body, call, "get_state");
  EXPECT_EQ(js(capture, body), "\"refused: This page may not use the command get_state.\"");
  // The portal showing another origin gets no command, also not stop_recording.
  host_world->other.always("GET", "/elsewhere", {200, {{"Content-Type", "text/html"}}, "<p>x</p>"});
  auto* portal = view("main", "portal");
  ASSERT_TRUE(load(portal, host_world->other.origin() + "/elsewhere"));
  for (const char* name : {"desktop_info", "stop_recording", "get_auth_token"}) {
    std::snprintf(body, sizeof body, call, name);
    EXPECT_EQ(js(portal, body),
              "\"refused: This page may not use the command " + std::string(name) + ".\"");
  }
}

// A page moves its own window, never another, and reads where it stands, in
// points; only window "bar" may move itself: the portal's call is refused.
TEST_F(PageHost, APageOfWindowBarMovesItsOwnWindowAndThePortalMayNot) {
  auto* bar = view("bar", "bar");
  ASSERT_TRUE(load(bar, local("/probe.html")));
  platform::page_host().show_window("bar", false);
  const auto main_before = platform::page_host().window_position("main");
  EXPECT_EQ(js(bar, R"(return await __TESSAVON_BRIDGE__.invoke("window:set_position",
                                                              {x: 321, y: 123, label: "main"});)"),
            "null");
  const std::string where = R"(
    const at = await __TESSAVON_BRIDGE__.invoke("window:outer_position");
    return [at.x, at.y, at.scale];)";
  EXPECT_TRUE(spin_until([&] { return js(bar, where) == "[321,123,1]"; })) << js(bar, where);
  EXPECT_EQ(platform::page_host().window_position("main").has_value(), main_before.has_value());
  if (main_before) {
    EXPECT_EQ(platform::page_host().window_position("main")->x, main_before->x);
  }
  for (const char* args : {"{x: 'far', y: 1}", "{x: 1}", "{x: 1e300, y: 1}", "[1, 2]"}) {
    const std::string bad = std::string(R"(
      try { return await __TESSAVON_BRIDGE__.invoke("window:set_position", )") +
                            args + "); } catch (e) { return e; }";
    EXPECT_EQ(js(bar, bad), "\"The position needs x and y as numbers.\"") << args;
  }

  host_world->site.always("GET", "/home", {200, {{"Content-Type", "text/html"}}, "<p>home</p>"});
  auto* portal = view("main", "portal");
  ASSERT_TRUE(load(portal, host_world->site.origin() + "/home"));
  EXPECT_EQ(js(portal, R"(
    try { return await __TESSAVON_BRIDGE__.invoke("window:set_position", {x: 5, y: 5}); }
    catch (e) { return "refused: " + e; })"),
            "\"refused: This page may not use the command window:set_position.\"");
}

TEST_F(PageHost, ACrossOriginFrameInThePortalCannotCallAnything) {
  host_world->shared->token.set_token(std::string("token-of-the-user"));
  const std::string frame = host_world->other.origin() + "/frame";
  host_world->site.always("GET", "/portal",
                          {200,
                           {{"Content-Type", "text/html"}},
                           "<script>window.reports = []; addEventListener('message', "
                           "(e) => window.reports.push(String(e.data)));</script>"
                           "<iframe src='" +
                               frame + "'></iframe>"});
  host_world->other.always("GET", "/frame",
                           {200,
                            {{"Content-Type", "text/html"}},
                            R"(<script>
  const r = [];
  const h = window.webkit && window.webkit.messageHandlers;
  r.push(h && h.tessavon ? "handler" : "no-handler");
  r.push(typeof window.__TESSAVON_BRIDGE__ === "undefined" ? "no-bridge" : "bridge");
  try {
    parent.document.dispatchEvent(new CustomEvent("tessavon-invoke",
      { detail: JSON.stringify({ id: 1, c: "get_auth_token", a: {} }) }));
    r.push("dispatched");
  } catch (e) { r.push("blocked"); }
  try { parent.__TESSAVON_BRIDGE__.invoke("get_auth_token"); r.push("invoked"); }
  catch (e) { r.push("no-parent-bridge"); }
  try {
    if (h && h.tessavon) h.tessavon.postMessage("{}").then((t) => parent.postMessage("got " + t, "*"));
  } catch (e) {}
  parent.postMessage(r.join(","), "*");
</script>)"});
  auto* portal = view("main", "portal");
  const auto before = host_world->calls_of("get_auth_token").size();
  ASSERT_TRUE(load(portal, host_world->site.origin() + "/portal"));
  ASSERT_TRUE(spin_until([&] { return js(portal, "return window.reports.length;") != "0"; }));
  EXPECT_EQ(js(portal, "return window.reports;"),
            R"(["no-handler,no-bridge,blocked,no-parent-bridge"])");
  EXPECT_EQ(host_world->calls_of("get_auth_token").size(), before);
  // The portal's own top frame, on the default origin, gets the token.
  EXPECT_EQ(js(portal, "return await __TESSAVON_BRIDGE__.invoke('get_auth_token');"),
            "\"token-of-the-user\"");
  EXPECT_EQ(host_world->calls_of("get_auth_token").size(), before + 1);
  EXPECT_EQ(js(portal, "return window.reports.length;"), "1");
}

TEST_F(PageHost, EventsReachTheProgramsOwnPagesAsData) {
  auto* status = view("main", "status");
  auto* portal = view("main", "portal");
  ASSERT_TRUE(load(status, local("/probe.html")));
  ASSERT_TRUE(load(portal, local("/probe.html")));
  EXPECT_EQ(js(status, "return await window.listening;"), "\"listening\"");
  // The portal view has no grant to listen, even showing one of our pages.
  EXPECT_EQ(js(portal, "return await window.listening;"),
            "\"refused: This page may not use the command event:listen.\"");

  // The tray's auto-record item: the settings as kept go out to the pages.
  struct MarkTray final : platform::Tray {
    void show_badged(bool) override {}
    void set_tooltip(const std::string&) override {}
    void set_text(const std::string&, const std::string&) override {}
    void set_enabled(const std::string&, bool) override {}
    void set_checked(const std::string&, bool) override {}
    std::optional<bool> checked(const std::string&) const override { return false; }
    void insert_entry(const std::string&, int) override {}
    void remove_entry(const std::string&) override {}
    std::vector<platform::MenuEntry> entries() const override { return {}; }
  } tray;
  TrayActions actions;
  actions.app_ready = true;
  actions.try_send = [](TrayCommand) { return true; };
  actions.store_auto_record = [](bool on) {
    host_world->shared->settings.change([on](Settings& s) { s.auto_record = on; });
  };
  actions.emit_settings_changed = [] {
    (void)emit_settings_changed(*host_world->shell, settings_snapshot(*host_world->shared));
  };
  on_tray_menu("auto", actions, &tray);
  ASSERT_TRUE(spin_until([&] { return js(status, "return window.events.length;") == "1"; }));
  EXPECT_EQ(js(status, "return [window.events[0][0], window.events[0][1].auto_record];"),
            R"(["settings-changed",false])");

  // A payload that would break a script written around it arrives intact.
  const std::string awkward =
      nlohmann::json(
          {{"text", "\"quoted\" 'single' \u2028 line </script><script>alert(1)</script> \\"}})
          .dump();
  ASSERT_TRUE(host_world->shell->emit("settings-changed", awkward));
  ASSERT_TRUE(spin_until([&] { return js(status, "return window.events.length;") == "2"; }));
  EXPECT_EQ(js(status, "return JSON.stringify(window.events[1][1]);"),
            nlohmann::json(awkward).dump());

  // A published status reaches the strip as "recorder-state", never the portal.
  platform::page_host().show_window("main", false);
  shell::MainWindow::Parts parts;
  parts.host = &platform::page_host();
  parts.events = host_world->shell.get();
  parts.origin = [] { return host_world->site.origin(); };
  parts.executor = host_world->runtime.executor();
  shell::MainWindow main_window(std::move(parts));  // never shown here
  BarDismissal dismissal;
  BarWindow::Parts bar_parts;
  bar_parts.host = &platform::page_host();
  bar_parts.status = &host_world->shared->status;
  bar_parts.dismissal = &dismissal;
  bar_parts.executor = host_world->runtime.executor();
  BarWindow bar(std::move(bar_parts));  // not wanted here: never opened
  PageWindows windows(*host_world->shell, main_window, bar, host_world->shared->status, dismissal);
  StatusPublisher publisher(*host_world->shared, StatusOutlets{}, windows);
  host_world->shared->status.change([](RecorderSnapshot& s) { s.title = "Weekly </script>"; });
  publisher.publish();
  ASSERT_TRUE(spin_until([&] { return js(status, "return window.events.length;") == "3"; }));
  EXPECT_EQ(js(status, "return [window.events[2][0], window.events[2][1].title];"),
            R"(["recorder-state","Weekly </script>"])");
  EXPECT_EQ(js(portal, "return window.events.length;"), "0");

  // The panel's own event goes out to the pages that listen.
  EXPECT_EQ(js(status, "return await __TESSAVON_BRIDGE__.emit('panel-changed', {open: true});"),
            "null");
  ASSERT_TRUE(spin_until([&] { return js(status, "return window.events.length;") == "4"; }));
  EXPECT_EQ(js(status, "return window.events[3];"), R"(["panel-changed",{"open":true}])");
  EXPECT_EQ(js(status, R"(try { await __TESSAVON_BRIDGE__.emit('recorder-state', {}); }
                          catch (e) { return e; })"),
            "\"A page may only send the event panel-changed.\"");
}

// Each page is sent only the changes of the recorder's state that it shows:
// the strip no level meters and no lines, a page whose window is hidden
// nothing until its window shows, and then the newest state once.
TEST_F(PageHost, EachPageIsSentOnlyTheChangesOfTheStateItShows) {
  auto& host = platform::page_host();
  auto* strip = view("main", "status");
  auto* bar = view("bar", "bar");
  ASSERT_TRUE(load(strip, local("/probe.html")));
  ASSERT_TRUE(load(bar, local("/probe.html")));
  host.show_window("main", false);
  host.show_window("bar", false);
  const auto states = [](platform::WebView* page) {
    return std::stoi(
        js(page, "return window.events.filter((e) => e[0] === 'recorder-state').length;"));
  };
  // Every state emitted so far has left the shell and each page has run its
  // last batch: a state sent to a page now would go in a batch of its own.
  const auto settled = [&] {
    return spin_until([&] {
      return host_world->shell->waiting_events() == 0 && strip->waiting_events() == 0 &&
             bar->waiting_events() == 0;
    });
  };
  nlohmann::json state = {{"phase", "recording"},
                          {"title", "Weekly"},
                          {"levels", {{"mic", 0.1}, {"meeting", 0.2}}},
                          {"lines", nlohmann::json::array()}};
  const auto publish = [&] {
    ASSERT_TRUE(host_world->shell->emit("recorder-state", state.dump()));
  };

  publish();
  ASSERT_TRUE(spin_until([&] { return states(strip) == 1 && states(bar) == 1; }));
  ASSERT_TRUE(settled());
  // The meters move and a line is heard: the bar shows both, the strip neither.
  state["levels"]["mic"] = 0.5;
  publish();
  ASSERT_TRUE(spin_until([&] { return states(bar) == 2; }));
  ASSERT_TRUE(settled());
  state["lines"].push_back("Hello there");
  publish();
  ASSERT_TRUE(spin_until([&] { return states(bar) == 3; }));
  ASSERT_TRUE(settled());
  state["title"] = "Planning";
  publish();
  ASSERT_TRUE(spin_until([&] { return states(bar) == 4 && states(strip) == 2; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(states(strip), 2);
  EXPECT_EQ(js(strip,
               "const s = window.events.at(-1)[1]; return ['levels' in s, 'lines' in s, "
               "s.title];"),
            R"([false,false,"Planning"])");
  EXPECT_EQ(js(bar, "const s = window.events.at(-1)[1]; return [s.levels.mic, s.lines];"),
            R"([0.5,["Hello there"]])");

  // Hidden, the bar is sent nothing; shown again, the newest state once.
  ASSERT_TRUE(host.hide_window("bar"));
  state["title"] = "Retro";
  publish();
  ASSERT_TRUE(spin_until([&] { return states(strip) == 3; }));
  state["levels"]["meeting"] = 0.7;
  publish();
  ASSERT_TRUE(settled());
  EXPECT_EQ(states(bar), 4);
  host.show_window("bar", false);
  ASSERT_TRUE(spin_until([&] { return states(bar) == 5; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(states(bar), 5);
  EXPECT_EQ(js(bar, "const s = window.events.at(-1)[1]; return [s.title, s.levels.meeting];"),
            R"(["Retro",0.7])");
  EXPECT_EQ(states(strip), 3);
}

// A delivery or portal script still queued on the main loop when its shell
// is dropped does nothing: the shell's memory is not touched again.
TEST_F(PageHost, AnEventStillQueuedWhenItsShellIsGoneReachesNoPage) {
  auto* status = view("main", "status");
  ASSERT_TRUE(load(status, local("/probe.html")));
  ASSERT_EQ(js(status, "return await window.listening;"), "\"listening\"");
  {
    PageShell gone(platform::page_host(), *host_world->app, host_world->commands);
    ASSERT_TRUE(gone.emit("settings-changed", R"({"from":"gone"})"));
    gone.run_portal_script("window.touched = true;");
  }
  // Queued after the dropped shell's jobs, so it arrives after they ran.
  ASSERT_TRUE(host_world->shell->emit("settings-changed", R"({"from":"kept"})"));
  ASSERT_TRUE(spin_until([&] { return js(status, "return window.events.length;") != "0"; }));
  EXPECT_EQ(js(status, "return JSON.stringify(window.events.map((e) => e[1].from));"),
            R"("[\"kept\"]")");
}

// A flood of transcript lines never piles up work for the pages. Emitted
// while the main loop is held (busy), the lines wait in bounded room and the
// page is handed the newest 2,000 (as many as the transcript keeps); emitted
// faster than a slow page takes them, they reach it in batches, every one in
// order, and the room waiting for the page stays bounded too.
TEST_F(PageHost, AFloodOfLinesWaitsInBoundedRoomAndReachesThePageInBatches) {
  auto* status = view("main", "status");
  ASSERT_TRUE(load(status, local("/probe.html")));
  // The page counts the lines and the runs of its script that brought them;
  // each run stays busy `slow` ms, as a page that lays itself out would.
  ASSERT_EQ(js(status, R"(
    window.lines = []; window.runs = 0; window.slow = 0; let counted = false;
    await __TESSAVON_BRIDGE__.listen("live-line", (line) => {
      window.lines.push(line.text);
      if (counted) return;
      counted = true;
      window.runs++;
      const until = performance.now() + window.slow;
      while (performance.now() < until) {}
      queueMicrotask(() => { counted = false; });
    });
    return 1;)"),
            "1");
  const auto text = [](int i) { return "line " + std::to_string(i); };
  const auto emit_line = [&](int i) {
    (void)host_world->shell->emit("live-line", transcript_line_json({"Ana", text(i)}));
  };
  const auto newest_is = [&](int i) {
    return js(status, "return window.lines.at(-1);") == nlohmann::json(text(i)).dump();
  };

  // Held: nothing runs the main loop while they are emitted.
  std::size_t most = 0;
  for (int i = 0; i < 20'000; ++i) {
    emit_line(i);
    most = std::max(most, host_world->shell->waiting_events());
  }
  EXPECT_LE(most, kLiveLineCap);
  ASSERT_TRUE(spin_until([&] { return newest_is(19'999); }));
  EXPECT_EQ(js(status, "return window.lines.length;"), std::to_string(kLiveLineCap));
  EXPECT_EQ(js(status, "return window.lines[0];"), nlohmann::json(text(18'000)).dump());
  EXPECT_LE(std::stoi(js(status, "return window.runs;")), 3);

  // A slow page: 10 ms a run, a line every 0.5 ms from another thread.
  ASSERT_EQ(js(status, "window.lines = []; window.runs = 0; window.slow = 10; return 1;"), "1");
  std::atomic<bool> done = false;
  std::thread flood([&] {
    for (int i = 0; i < 4'000; ++i) {
      emit_line(i);
      std::this_thread::sleep_for(500us);
    }
    done = true;
  });
  most = 0;
  ASSERT_TRUE(spin_until([&] {
    most = std::max({most, host_world->shell->waiting_events(), status->waiting_events()});
    return done && newest_is(3'999);
  }));
  flood.join();
  EXPECT_LE(most, kLiveLineCap);
  // In order (none lost, unless the page stood still for a second's 2,000).
  EXPECT_EQ(js(status, R"(const n = window.lines.map((l) => Number(l.split(" ")[1]));
                          return n.every((v, i) => i === 0 || v > n[i - 1]) &&
                                 (n.length === 4000 || n.length >= 2000);)"),
            "true");
  EXPECT_LT(std::stoi(js(status, "return window.runs;")), 4'000 / 4);
}

// An event's payload is the program's to free once it went to the page: a
// recorder state carrying a long text, sent again and again, leaves nothing
// behind. Each event is waited for in the page (and its batch answered)
// before the next goes, so each is a batch of its own.
TEST_F(PageHost, LargeEventsLeaveNothingBehindOnceThePagesHaveThem) {
  auto* status = view("main", "status");
  ASSERT_TRUE(load(status, local("/probe.html")));
  ASSERT_EQ(js(status, R"(
    window.heard = 0;
    await __TESSAVON_BRIDGE__.listen("live-line", (line) => { window.heard++; });
    return 1;)"),
            "1");
  const std::string text(1 << 20, 'x');
  int sent = 0;
  const auto send = [&](int count) {
    for (int i = 0; i < count; ++i) {
      (void)host_world->shell->emit("live-line", transcript_line_json({"Ana", text}));
      ++sent;
      const std::string heard = std::to_string(sent);
      if (!spin_until([&] {
            return host_world->shell->waiting_events() == 0 && status->waiting_events() == 0 &&
                   js(status, "return window.heard;") == heard;
          })) {
        return false;
      }
    }
    return true;
  };
  // The first few settle what the web view keeps for good (its buffers).
  ASSERT_TRUE(send(4));
  const std::size_t before = heap_in_use();
  constexpr int kEvents = 32;
  ASSERT_TRUE(send(kEvents));
  const std::size_t after = heap_in_use();
  // Kept, each would cost at least its megabyte; what the allocator's other
  // users add meanwhile is far below a quarter of that.
  const std::size_t grown = after > before ? after - before : 0;
  EXPECT_LT(grown, kEvents * text.size() / 4) << "grown by " << grown / 1024 << " KiB";
}

// The tests count web processes by name among this process's children. A
// web process that has ended and is not yet reaped (WebKit's reaper may lag
// behind the pages coming back) costs nothing and is not counted; one that
// runs is.
TEST(WebProcesses, OnlyThoseStillRunningAreCounted) {
  const auto child = [](bool ends) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_NAME, "WebKitWebProcess");
      if (ends) ::_exit(0);
      for (;;) ::pause();
    }
    return pid;
  };
  const pid_t ended = child(true);
  const pid_t running = child(false);
  ASSERT_GT(ended, 0);
  ASSERT_GT(running, 0);
  // Waited for without being reaped: it stays as it is, ended.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
  ASSERT_TRUE(spin_until([&] { return web_processes().count(running) == 1; }));
  EXPECT_EQ(web_processes().count(ended), 0u);
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  ::waitpid(ended, nullptr, 0);
}

TEST_F(PageHost, AWindowsPagesShareOneWebProcessApartFromTheSites) {
  host_world->site.always("GET", "/kin", {200, {{"Content-Type", "text/html"}}, "<p>kin</p>"});
  auto& host = platform::page_host();
  host.open_window({"kin", "kin", 400, 300, false});
  const std::set<long> before = web_processes();
  auto* first = host.add_view("kin", "first", platform::ViewKind::page);
  auto* second = host.add_view("kin", "second", platform::ViewKind::page);
  auto* site = host.add_view("kin", "site", platform::ViewKind::remote);
  ASSERT_TRUE(load(first, local("/probe.html")));
  ASSERT_TRUE(load(second, local("/probe.html")));
  ASSERT_TRUE(load(site, host_world->site.origin() + "/kin"));
  // Both pages run and call the program; the site's page is in a process
  // of its own.
  EXPECT_EQ(js(first, "return window.linked === true;"), "true");
  EXPECT_EQ(js(second, "return window.linked === true;"), "true");
  // Counted as the processes started meanwhile: one of another test's
  // windows may end in the while, and the pages join the process of another
  // test's pages when one still runs.
  std::size_t started = 0;
  for (long pid : web_processes()) started += before.count(pid) == 0 ? 1 : 0;
  EXPECT_GE(started, 1u);
  EXPECT_LE(started, 2u);
  const std::set<long> pages_running = web_processes();
  auto* other_site = host.add_view("kin", "other-site", platform::ViewKind::remote);
  ASSERT_TRUE(load(other_site, host_world->site.origin() + "/kin"));
  std::size_t site_started = 0;
  for (long pid : web_processes()) site_started += pages_running.count(pid) == 0 ? 1 : 0;
  EXPECT_EQ(site_started, 1u);
  host.close_window("kin");
}

// A window opened later (as window "capture" is, for each screen moment)
// starts no web process for its page while a page of the program runs in
// another window: it joins that one's process.
TEST_F(PageHost, AWindowOpenedLaterJoinsTheProcessOfThePagesAlreadyRunning) {
  auto& host = platform::page_host();
  host.open_window({"elder", "elder", 400, 300, false});
  auto* elder = host.add_view("elder", "page", platform::ViewKind::page);
  ASSERT_TRUE(load(elder, local("/probe.html")));
  const std::set<long> before = web_processes();
  host.open_window({"later", "later", 400, 300, false});
  auto* later = host.add_view("later", "page", platform::ViewKind::page);
  ASSERT_TRUE(load(later, local("/probe.html")));
  EXPECT_EQ(js(later, "return window.linked === true;"), "true");
  std::size_t started = 0;
  for (long pid : web_processes()) started += before.count(pid) == 0 ? 1 : 0;
  EXPECT_EQ(started, 0u);
  // Its page still loads and calls the program once the window it joined
  // has gone.
  host.close_window("elder");
  ASSERT_TRUE(load(later, local("/probe.html?again")));
  EXPECT_EQ(js(later, "return window.linked === true;"), "true");
  host.close_window("later");
}

// The pages' web process ended (as by a crash): every page of the program
// comes back, in one process again, whichever window it is in. Ended again
// within the minute, the pages come back when their windows are shown.
TEST_F(PageHost, PagesWhoseProcessEndsComeBackInOneProcessAndAgainWhenTheirWindowsShow) {
  auto& host = platform::page_host();
  host.open_window({"lost", "lost", 400, 300, false});
  host.open_window({"lost-bar", "lost-bar", 200, 100, false});
  std::vector<platform::WebView*> pages = {
      host.add_view("lost", "strip", platform::ViewKind::page),
      host.add_view("lost", "panel", platform::ViewKind::page),
      host.add_view("lost-bar", "bar", platform::ViewKind::page)};
  for (auto* page : pages) ASSERT_TRUE(load(page, local("/probe.html")));
  // Whether each page's load has finished since it was last lost: until
  // then the program does not take it as back (its scripts may run before),
  // and a loss in that while would be one before it came back.
  std::map<platform::WebView*, bool> finished;
  for (auto* page : pages) {
    page->on_load_finished([&finished, page](const std::string&) { finished[page] = true; });
  }
  // Each page is marked, so that a page loaded again tells itself apart.
  const auto all_back = [&] {
    for (auto* page : pages) {
      if (!finished[page] ||
          js(page, "return window.linked === true && window.before === undefined;") != "true") {
        return false;
      }
    }
    return true;
  };
  // How many times the pages have heard that their process ended.
  int heard = 0;
  for (const auto& [window, name] :
       {std::pair{"lost", "strip"}, std::pair{"lost", "panel"}, std::pair{"lost-bar", "bar"}}) {
    g_signal_connect(platform::native_web_view(window, name), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                    gpointer count) { ++*static_cast<int*>(count); }),
                     &heard);
  }
  // Counted with the processes of other tests' windows, which end and come
  // back with the pages' when they share it: one process more than before
  // is a page that came back in a process of its own.
  std::set<long> running = web_processes();
  ASSERT_FALSE(running.empty());
  const std::size_t processes = running.size();
  std::set<long> ended;
  for (int loss = 1; loss <= 2; ++loss) {
    for (auto* page : pages) {
      ASSERT_EQ(js(page, "window.before = true; return 1;"), "1");
      finished[page] = false;
    }
    for (long pid : running) {
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
      ended.insert(pid);
    }
    ASSERT_TRUE(spin_until([&] { return heard == 3 * loss; }));
    if (loss == 2) {
      host.show_window("lost", true);
      host.show_window("lost-bar", false);
    }
    ASSERT_TRUE(spin_until(all_back)) << "loss " << loss;
    running = web_processes();
    EXPECT_LE(running.size(), processes) << "loss " << loss;
    for (long gone : ended) EXPECT_EQ(running.count(gone), 0u);
    ASSERT_FALSE(running.empty());
  }
  host.close_window("lost");
  host.close_window("lost-bar");
}

// A window on screen (as the floating bar is through a recording) is never
// left as a still picture of a page whose process has ended: lost again
// within the minute, its page comes back at once, while a hidden window's
// page waits for its show. A page lost again before it came back is a loop:
// its window hides until the page is back, which a show of the program's
// own does not hurry, and the user's bring-forward does.
TEST_F(PageHost, APageOnScreenComesBackAtOnceAndOneLostBeforeItCameBackHidesItsWindow) {
  auto& host = platform::page_host();
  host.open_window({"seen", "seen", 200, 100, false});
  host.open_window({"unseen", "unseen", 200, 100, false});
  auto* seen = host.add_view("seen", "bar", platform::ViewKind::page);
  auto* unseen = host.add_view("unseen", "strip", platform::ViewKind::page);
  // The page on screen holds its load for seconds each time it loads.
  ASSERT_TRUE(load(seen, local("/probe.html?busy=3000")));
  ASSERT_TRUE(load(unseen, local("/probe.html")));
  host.show_window("seen", false);
  ASSERT_TRUE(spin_until([&] { return host.window_visible("seen"); }));
  // Loads finished since the start, by page.
  std::map<platform::WebView*, int> loads;
  for (auto* page : {seen, unseen}) {
    page->on_load_finished([&loads, page](const std::string&) { ++loads[page]; });
  }
  const auto back = [&](platform::WebView* page) {
    return js(page, "return window.linked === true && window.before === undefined;") == "true";
  };
  const auto lose_all = [&] {
    for (auto* page : {seen, unseen}) {
      ASSERT_EQ(js(page, "window.before = true; return 1;"), "1");
    }
    for (long pid : web_processes()) ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  };

  // The first loss: both come back.
  ASSERT_NO_FATAL_FAILURE(lose_all());
  ASSERT_TRUE(spin_until([&] { return back(seen) && back(unseen); }, 60s));

  // Lost again within the minute: the page on screen comes back with no
  // show; the hidden window's page only once its window shows.
  loads.clear();
  ASSERT_NO_FATAL_FAILURE(lose_all());
  ASSERT_TRUE(spin_until([&] { return loads[seen] == 1; }, 60s));
  EXPECT_TRUE(back(seen));
  EXPECT_TRUE(host.window_visible("seen"));
  EXPECT_EQ(loads[unseen], 0);
  host.show_window("unseen", false);
  ASSERT_TRUE(spin_until([&] { return loads[unseen] == 1; }, 60s));
  EXPECT_TRUE(back(unseen));

  // Lost a third time, and its new process lost too once the page has
  // begun but not finished loading again (WebKit ends its own program when
  // a process it starts is lost before it has said who it is).
  int begun = 0;
  platform::NavigationHandlers counting;
  counting.page_started = [&begun](const std::string&) { ++begun; };
  seen->set_navigation_handlers(std::move(counting));
  loads.clear();
  ASSERT_NO_FATAL_FAILURE(lose_all());
  ASSERT_TRUE(spin_until([&] { return begun == 1; }, 60s));
  EXPECT_EQ(loads[seen], 0);
  for (long pid : web_processes()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(spin_until([&] { return !host.window_visible("seen"); }, 60s));
  EXPECT_EQ(loads[seen], 0);
  host.show_window("seen", false);
  EXPECT_FALSE(host.window_visible("seen"));
  // Brought forward by the user, it comes back and shows.
  host.show_window("seen", true);
  ASSERT_TRUE(spin_until([&] { return loads[seen] >= 1 && back(seen); }, 60s));
  EXPECT_TRUE(host.window_visible("seen"));
  host.close_window("seen");
  host.close_window("unseen");
}

// Clearing the remote sites' data takes the portal's cookies (the server's
// and the page's own) and its local and session storage, and leaves what a
// page of the program stored whole.
TEST_F(PageHost, ClearingTheSitesDataKeepsThePagesStorage) {
  host_world->site.always(
      "GET", "/kept",
      {200,
       {{"Content-Type", "text/html"}, {"Set-Cookie", "served=1; Path=/; Max-Age=600"}},
       "<p>kept</p>"});
  host_world->site.always("GET", "/later", {200, {{"Content-Type", "text/html"}}, "<p>later</p>"});
  auto* status = view("main", "status");
  auto* portal = view("main", "portal");
  ASSERT_TRUE(load(status, local("/probe.html")));
  EXPECT_EQ(js(status, R"(localStorage.setItem("panel.tab", "settings");
                          return localStorage.getItem("panel.tab");)"),
            "\"settings\"");
  ASSERT_TRUE(load(portal, host_world->site.origin() + "/kept"));
  js(portal, R"(document.cookie = "written=2; Path=/; Max-Age=600";
                localStorage.setItem("de.auth.token", "abc");
                sessionStorage.setItem("opened", "yes");)");
  const std::string kept = R"(
    return [document.cookie.split("; ").sort().join(" "), localStorage.getItem("de.auth.token"),
            sessionStorage.getItem("opened")];)";
  const auto cookie_sent = [] {
    const auto asked = host_world->site.received("/later");
    if (asked.empty()) return std::string("<none asked>");
    const auto cookie = asked.back().headers.find("cookie");
    return cookie == asked.back().headers.end() ? std::string() : cookie->second;
  };
  // All of it is kept from one page of the site to the next ...
  ASSERT_TRUE(load(portal, host_world->site.origin() + "/later"));
  EXPECT_EQ(js(portal, kept), R"(["served=1 written=2","abc","yes"])");
  EXPECT_NE(cookie_sent().find("served=1"), std::string::npos) << cookie_sent();
  EXPECT_NE(cookie_sent().find("written=2"), std::string::npos) << cookie_sent();

  // ... until the clear, which answers once WebKit has done it.
  std::optional<Status> cleared;
  platform::page_host().clear_remote_data([&cleared](Status done) { cleared = std::move(done); });
  ASSERT_TRUE(spin_until([&] { return cleared.has_value(); }));
  EXPECT_TRUE(cleared->ok()) << cleared->error();
  ASSERT_TRUE(load(portal, host_world->site.origin() + "/later"));
  EXPECT_EQ(cookie_sent(), "");
  EXPECT_EQ(js(portal, kept), R"(["",null,null])");

  // The program's page keeps its value, as it is shown and loaded afresh.
  EXPECT_EQ(js(status, R"(return localStorage.getItem("panel.tab");)"), "\"settings\"");
  ASSERT_TRUE(load(status, local("/probe.html")));
  EXPECT_EQ(js(status, R"(return localStorage.getItem("panel.tab");)"), "\"settings\"");
}

TEST_F(PageHost, ALinkShowsWindowMainAtItsPage) {
  host_world->site.always("GET", "/auth/desktop/finish",
                          {200, {{"Content-Type", "text/html"}}, "<p>finishing</p>"});
  shell::MainWindow::Parts parts;
  parts.host = &platform::page_host();
  parts.events = host_world->shell.get();
  parts.origin = [] { return host_world->site.origin(); };
  parts.executor = host_world->runtime.executor();
  shell::MainWindow window(std::move(parts));
  LinkTaker taker;
  LinkPages pages;
  pages.origin = [] { return host_world->site.origin(); };
  pages.recording_on = [] { return false; };
  pages.show_portal = [&window](const std::string& address) { window.show_at(address, true); };
  pages.load_quietly = [&window](const std::string& address) { window.show_at(address, false); };
  open_link(taker, pages, "tessavon://auth/finish#c=abc.def.ghi");
  auto* portal = platform::page_host().find_view(kMainWindow, kPortalView);
  ASSERT_NE(portal, nullptr);
  const std::string expected = host_world->site.origin() + "/auth/desktop/finish#c=abc.def.ghi";
  EXPECT_TRUE(spin_until([&] { return portal->url() == expected; }));
  EXPECT_TRUE(window.visible());
}

}  // namespace
}  // namespace tessavon::shell
