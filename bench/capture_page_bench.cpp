// Window "capture" with a 3840 x 2160 moment waiting, in real WebKitGTK
// through the program's own page shell and commands: from the window's
// opening until its picture has loaded (wall time; each round opens the
// window afresh, as each moment does), with the page's own marks from its
// navigation's start: its script ready, `capture_get` asked and answered
// (the moment's 1400-pixel preview copied out of the slot and carried by the
// bridge as one reply), the picture's source set. The preview is made once,
// as the moment's road makes it, of a desktop-like picture (flat panels with
// text-like lines) and of noise (the largest preview a 4K screen gives). Run
// inside scripts/with-desktop. Beside it, in turns (the first changing each
// round), WebKitGTK alone: a bare page in a new window of the same size
// showing the same preview from a file, from the window's opening until the
// picture has loaded.

#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "app/capture_room.hpp"
#include "bare_page.hpp"
#include "base/runtime.hpp"
#include "context/app_context.hpp"
#include "page_support.hpp"
#include "platform/web_view.hpp"
#include "screen/capture.hpp"
#include "shell/commands/capture_commands.hpp"
#include "shell/page_shell.hpp"
#include "update/signature.hpp"

namespace {

using namespace tessavon;
using tessavon::bench::js;
using tessavon::bench::spin_until;

constexpr std::uint32_t kWidth = 3840;
constexpr std::uint32_t kHeight = 2160;

struct NoMain final : shell::MainWindowHost {
  void show_portal(std::optional<std::string>) override {}
  void load_quietly(const std::string&) override {}
};

// A screen of panels in a few flat colours crossed by short dark runs, as
// text draws them.
platform::ScreenPicture desktop_like() {
  platform::ScreenPicture p;
  p.width = kWidth;
  p.height = kHeight;
  p.pixels.resize(std::size_t{kWidth} * kHeight * 4);
  std::mt19937 random(3);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::size_t at = (std::size_t{y} * kWidth + x) * 4;
      const std::uint8_t panel = (x / 960 + y / 540) % 2 == 0 ? 0xf4 : 0xe0;
      const bool ink = (y % 24) < 12 && (random() % 7) < 3;
      const std::uint8_t v = ink ? 0x22 : panel;
      p.pixels[at] = v;
      p.pixels[at + 1] = v;
      p.pixels[at + 2] = static_cast<std::uint8_t>(ink ? v : panel - 8);
      p.pixels[at + 3] = 0xff;
    }
  }
  return p;
}

platform::ScreenPicture noise() {
  platform::ScreenPicture p;
  p.width = kWidth;
  p.height = kHeight;
  p.pixels.resize(std::size_t{kWidth} * kHeight * 4);
  std::mt19937 random(5);
  for (auto& b : p.pixels) b = static_cast<std::uint8_t>(random());
  return p;
}

struct Bench {
  Runtime runtime;
  std::optional<context::AppContext> app;
  shell::CommandBodies commands{runtime.executor()};
  std::unique_ptr<shell::PageShell> pages;
  NoMain main;
  TokenStore token{nullptr, std::nullopt};
  std::unique_ptr<CaptureRoom> room;

  Bench() {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    gtk_init_check(nullptr, nullptr);
    app.emplace(std::move(context::build_app_context("http://127.0.0.1:9").value()));
    CaptureRoom::Parts parts;
    parts.host = &platform::page_host();
    parts.main = &main;
    parts.main_in_front = [] { return false; };
    parts.blocking = &runtime.blocking();
    parts.token = &token;
    parts.origin = [] { return std::string("http://127.0.0.1:9"); };
    room = std::make_unique<CaptureRoom>(std::move(parts));
    shell::add_capture_commands(commands, room.get());
    pages = std::make_unique<shell::PageShell>(platform::page_host(), *app, commands);
    pages->start();
  }

  // Window "capture" opened afresh with its page, as each moment opens it,
  // with marks of the page's steps in the page's own clock.
  platform::WebView* open_window() {
    auto& host = platform::page_host();
    host.open_window({shell::kCaptureWindow, "Capture screen", 960, 720, false});
    host.show_window(shell::kCaptureWindow, false);
    auto* view =
        host.add_view(shell::kCaptureWindow, shell::kCaptureView, platform::ViewKind::page);
    view->add_init_script(
        "document.addEventListener('load', (e) => {"
        " if (e.target && e.target.id === 'shot') window.__shown = performance.now(); }, true);"
        // The bridge's own steps: the call sent to the program, its answer.
        "for (const step of ['tessavon-invoke', 'tessavon-reply']) {"
        " document.addEventListener(step, () => { window.__steps = window.__steps || {};"
        "  if (window.__steps[step] === undefined) window.__steps[step] = performance.now(); });"
        "}"
        // When the page's own script has run, and when the moment's answer
        // gave the picture its source.
        "document.addEventListener('DOMContentLoaded', () => {"
        " window.__ready = performance.now();"
        " new MutationObserver(() => { if (window.__answered === undefined)"
        "  window.__answered = performance.now(); })"
        " .observe(document.getElementById('shot'), { attributes: true, attributeFilter: ['src'] "
        "});"
        "});");
    view->navigate(shell::page_url("/capture.html"));
    return view;
  }

  // The moment waiting, with its preview made as the road makes it.
  std::size_t wait_moment(const platform::ScreenPicture& picture) {
    auto& slot = room->road().slot();
    screen::PendingCapture moment{"s-1",
                                  "http://127.0.0.1:9",
                                  screen::moment_preview(picture).value(),
                                  "Weekly sync",
                                  std::make_shared<const platform::ScreenPicture>(picture),
                                  slot.next_id(),
                                  1700000000000};
    const std::size_t bytes = moment.preview.size();
    slot.store(std::move(moment));
    return bytes;
  }
};

Bench& bench() {
  static Bench* b = new Bench();
  return *b;
}

// The bare page's round: a new window with the preview, written as a PNG
// file, as its one picture, in a context kept from round to round; the
// seconds until it has loaded, or a negative value.
class BarePicture {
 public:
  explicit BarePicture(const platform::ScreenPicture& picture) {
    std::string name = (std::filesystem::temp_directory_path() / "capture-bench-XXXXXX").string();
    folder_ = ::mkdtemp(name.data()) != nullptr ? name : "";
    const std::string url = screen::moment_preview(picture).value();
    const auto png = update::decode_base64(url.substr(url.find(',') + 1));
    if (folder_.empty() || !png) return;
    std::ofstream(std::filesystem::path(folder_) / "preview.png", std::ios::binary) << *png;
    ready_ = true;
  }
  ~BarePicture() {
    g_object_unref(context_);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  BarePicture(const BarePicture&) = delete;
  BarePicture& operator=(const BarePicture&) = delete;

  double round() const {
    if (!ready_) return -1;
    const auto opened = std::chrono::steady_clock::now();
    bench::BarePage page(960, 720,
                         "<!doctype html><body style=\"margin:0\"><img id=\"shot\" "
                         "src=\"preview.png\" style=\"max-width:100%\">",
                         "file://" + folder_ + "/", context_);
    const bool shown = page.loaded() && spin_until([&] {
                         return page.js(
                                    "const s = document.getElementById('shot');"
                                    "return s.complete && s.naturalWidth === 1400;") == "true";
                       });
    const auto seen = std::chrono::steady_clock::now();
    return shown ? std::chrono::duration<double>(seen - opened).count() : -1;
  }

 private:
  WebKitWebContext* context_ = webkit_web_context_new_ephemeral();
  std::string folder_;
  bool ready_ = false;
};

void shows(benchmark::State& state, const platform::ScreenPicture& picture) {
  auto& b = bench();
  const std::size_t bytes = b.wait_moment(picture);
  auto& host = platform::page_host();
  double marks[4] = {0, 0, 0, 0};  // page ready, asked, answered, picture's source set
  double page_ms = 0;
  const BarePicture bare(picture);
  double ours_s = 0;
  double bare_s = 0;
  bool bare_first = true;
  const auto bare_round = [&] {
    const double took = bare.round();
    bare_s += took;
    return took >= 0;
  };
  for (auto _ : state) {
    if (bare_first && !bare_round()) {
      state.SkipWithError("the bare page did not show the picture");
      return;
    }
    const auto opened = std::chrono::steady_clock::now();
    auto* view = b.open_window();
    std::string shown;
    const bool ok = spin_until([&] {
      shown = js(view,
                 "const s = document.getElementById('shot');"
                 "return s && s.naturalWidth === 1400 && window.__shown !== undefined"
                 " ? [window.__shown, window.__ready, window.__steps['tessavon-invoke'],"
                 " window.__steps['tessavon-reply'], window.__answered].join(' ') : null;");
      return shown != "null";
    });
    const auto seen = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("the picture did not show");
      return;
    }
    // "shown ready asked replied answered", in ms from the navigation's start.
    double at[5] = {0, 0, 0, 0, 0};
    std::sscanf(shown.c_str(), "\"%lf %lf %lf %lf %lf", &at[0], &at[1], &at[2], &at[3], &at[4]);
    state.SetIterationTime(std::chrono::duration<double>(seen - opened).count());
    ours_s += std::chrono::duration<double>(seen - opened).count();
    page_ms += at[0];
    for (int i = 0; i < 4; ++i) marks[i] += at[i + 1];
    host.close_window(shell::kCaptureWindow);
    spin_until([&] { return !host.has_window(shell::kCaptureWindow); });
    if (!bare_first && !bare_round()) {
      state.SkipWithError("the bare page did not show the picture");
      return;
    }
    bare_first = !bare_first;
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["preview_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["page_shown_ms"] = page_ms / rounds;
  state.counters["page_ready_ms"] = marks[0] / rounds;
  state.counters["asked_ms"] = marks[1] / rounds;
  state.counters["replied_ms"] = marks[2] / rounds;
  state.counters["answered_ms"] = marks[3] / rounds;
  state.counters["bare_page_ms"] = 1000 * bare_s / rounds;
  state.counters["ratio_to_bare_page"] = bare_s > 0 ? ours_s / bare_s : 0;
}

void BM_CaptureGetUntilShownDesktop(benchmark::State& state) {
  static const platform::ScreenPicture picture = desktop_like();
  shows(state, picture);
}
void BM_CaptureGetUntilShownNoise(benchmark::State& state) {
  static const platform::ScreenPicture picture = noise();
  shows(state, picture);
}
// The program's own part of `capture_get` of the noise moment (a 3.6 MB
// preview): the view copied out of the slot and written as the command's
// answer, before the bridge carries it.
void BM_CaptureGetAnswerWritten(benchmark::State& state) {
  static const platform::ScreenPicture picture = noise();
  auto& b = bench();
  b.wait_moment(picture);
  for (auto _ : state) {
    std::string answer = shell::capture_view_json(b.room->capture_view());
    benchmark::DoNotOptimize(answer.data());
  }
}
BENCHMARK(BM_CaptureGetAnswerWritten)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_CaptureGetUntilShownDesktop)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureGetUntilShownNoise)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
