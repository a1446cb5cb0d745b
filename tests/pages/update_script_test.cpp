// The update offer script in real WebKitGTK, loaded by the status strip:
// what each snapshot offers, how it is drawn, and which command a press
// sends.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "page_stage.hpp"

namespace tessavon::testing {
namespace {

using nlohmann::json;

const json kOffer = {{"version", "9.9.9"}, {"url", "https://maker.test/download"}};

json offered(const json& download, const json& changes = json::object()) {
  json s = {{"phase", "idle"}, {"update", kOffer}};
  if (!download.is_null()) s["download"] = download;
  return with(s, changes);
}

// Draws `s` into elements of the script's own making and reads them back.
constexpr const char* kDrawn = R"((s) => {
  const make = (tag, cls) => { const e = document.createElement(tag); if (cls) e.className = cls; return e; };
  const box = make("div", "hidden"), text = make("span"), line = make("div"), button = make("button");
  const bar = make("div", "upd-bar"); bar.appendChild(make("div"));
  const w = window.TUpdate.draw(s, { box, text, line, bar, button });
  const has = (e, c) => e.classList.contains(c);
  return {
    returned: w !== null,
    hidden: has(box, "hidden"), error: has(box, "error"), info: has(box, "info"),
    text: text.textContent, title: text.title,
    line: has(line, "hidden") ? null : line.textContent,
    bar: has(bar, "hidden") ? null : has(bar, "busy") ? "busy" : bar.firstElementChild.style.width,
    button: has(button, "hidden") ? null : button.textContent, tip: button.title,
  };
})";

class UpdateScript : public PageTest {
 protected:
  platform::WebView* page() {
    stage().answers["get_settings"] = resolves(R"({"watch":["zoom"]})");
    stage().answers["get_state"] = resolves(R"({"phase":"idle","calls":[],"live":"off"})");
    auto* view = stage().view("status");
    EXPECT_TRUE(stage().open(view, "/status.html"));
    EXPECT_TRUE(until(view, "!!window.TUpdate"));
    return view;
  }
  static json drawn(platform::WebView* view, const json& s) {
    return json::parse(value(view, std::string("(") + kDrawn + ")(" + s.dump() + ")"));
  }
};

TEST_F(UpdateScript, EachSnapshotDrawsItsOffer) {
  auto* view = page();
  const std::string restarts = "Tessavon closes for a few seconds and starts again.";
  struct Case {
    const char* name;
    json snapshot;
    json expected;  // the fields of kDrawn the case is about
  };
  const std::vector<Case> cases = {
      {"recording hides even a ready download",
       offered({{"state", "ready"}, {"version", "9.9.9"}}, {{"phase", "recording"}}),
       {{"returned", false}, {"hidden", true}}},
      {"starting", offered(nullptr, {{"phase", "starting"}}), {{"hidden", true}}},
      {"stopping", offered(nullptr, {{"phase", "stopping"}}), {{"hidden", true}}},
      {"no update, ready download",
       offered({{"state", "ready"}, {"version", "9.9.9"}}, {{"update", nullptr}}),
       {{"hidden", true}}},
      {"an empty version",
       offered(nullptr, {{"update", {{"version", ""}, {"url", "u"}}}}),
       {{"hidden", true}}},
      {"no download state: the offer",
       offered(nullptr, {{"phase", "waiting"}}),
       {{"hidden", false},
        {"info", true},
        {"error", false},
        {"text", "A new version of Tessavon is available (9.9.9)."},
        {"title", "A new version of Tessavon is available (9.9.9)."},
        {"button", "Download"},
        {"bar", nullptr},
        {"line", nullptr}}},
      {"an unknown state word: the offer",
       offered({{"state", "teleporting"}}),
       {{"button", "Download"}}},
      {"checking",
       offered({{"state", "checking"}}),
       {{"text", "Downloading Tessavon 9.9.9"}, {"bar", "busy"}, {"button", nullptr}}},
      {"downloading at 0%",
       offered({{"state", "downloading"}, {"percent", 0}}),
       {{"text", "Downloading Tessavon 9.9.9: 0%"}, {"bar", "0%"}, {"button", nullptr}}},
      {"downloading at 57%",
       offered({{"state", "downloading"}, {"percent", 57}}),
       {{"text", "Downloading Tessavon 9.9.9: 57%"}, {"bar", "57%"}}},
      {"a figure past 100 fills the bar and no more",
       offered({{"state", "downloading"}, {"percent", 255}}),
       {{"bar", "100%"}}},
      {"downloading, no figure",
       offered({{"state", "downloading"}, {"percent", nullptr}}),
       {{"text", "Downloading Tessavon 9.9.9"}, {"bar", "busy"}}},
      {"ready, auto_update missing",
       offered({{"state", "ready"}, {"version", "9.9.8"}}),
       {{"text", "Tessavon 9.9.8 is downloaded."},
        {"line", restarts},
        {"tip", restarts},
        {"button", "Restart and update"}}},
      {"ready, auto_update true",
       offered({{"state", "ready"}, {"version", "9.9.9"}}, {{"auto_update", true}}),
       {{"line", "It updates by itself when the Tessavon window is closed and no call is on."},
        {"tip", restarts}}},
      {"ready, auto_update a word",
       offered({{"state", "ready"}, {"version", "9.9.9"}}, {{"auto_update", "true"}}),
       {{"line", restarts}}},
      {"after the call",
       offered({{"state", "after_call"}, {"version", "9.9.9"}}),
       {{"text", "Tessavon will update after your call."}, {"button", nullptr}, {"bar", nullptr}}},
      {"installing",
       offered({{"state", "installing"}, {"version", "9.9.9"}}),
       {{"text", "Updating Tessavon. It starts again in a few seconds."},
        {"bar", "busy"},
        {"button", nullptr}}},
      {"website, opened",
       offered({{"state", "website"}, {"opened", true}}),
       {{"text",
         "Tessavon could not download the update itself, so the download page is open in your "
         "browser."},
        {"button", "Open it again"}}},
      {"website, not opened",
       offered({{"state", "website"}, {"opened", false}}),
       {{"text", "Tessavon could not download the update itself. Get it from the download page."},
        {"button", "Open the download page"}}},
      {"failed",
       offered(
           {{"state", "failed"}, {"reason", "your computer did not let Tessavon replace itself."}}),
       {{"error", true},
        {"info", false},
        {"text",
         "The update could not be installed: your computer did not let Tessavon replace "
         "itself."},
        {"button", "Open the download page"}}},
  };
  for (const auto& c : cases) {
    const json got = drawn(view, c.snapshot);
    for (const auto& [key, want] : c.expected.items()) {
      EXPECT_EQ(got.at(key), want) << c.name << ": " << key;
    }
  }
}

TEST_F(UpdateScript, APressSendsTheOffersOneCommandOrNone) {
  auto* view = page();
  for (const char* name : {"download_update", "install_update", "open_update"}) {
    stage().answers[name] = resolves("null");
  }
  const json quiet[] = {offered({{"state", "checking"}}),
                        offered({{"state", "downloading"}, {"percent", 3}}),
                        offered({{"state", "after_call"}, {"version", "9.9.9"}}),
                        offered({{"state", "installing"}, {"version", "9.9.9"}}),
                        offered(nullptr, {{"phase", "recording"}})};
  for (const auto& s : quiet) {
    EXPECT_EQ(value(view, "window.TUpdate.press(" + s.dump() + ").then(() => 'done')"),
              R"("done")");
  }
  const std::pair<json, const char*> pressing[] = {
      {offered(nullptr), "download_update"},
      {offered({{"state", "ready"}, {"version", "9.9.9"}}), "install_update"},
      {offered({{"state", "website"}, {"opened", true}}), "open_update"},
      {offered({{"state", "failed"}, {"reason", "x"}}), "open_update"},
  };
  for (const auto& [s, command] : pressing) {
    (void)value(view, "window.TUpdate.press(" + s.dump() + ")");
  }
  EXPECT_EQ(calls_of("open_update", 2).size(), 2u);
  EXPECT_EQ(stage().args_of("download_update").size(), 1u);
  EXPECT_EQ(stage().args_of("install_update").size(), 1u);
  // A failure comes back for the page to show.
  stage().answers["open_update"] = rejects("No new version is known.");
  EXPECT_EQ(value(view, "window.TUpdate.press(" + offered({{"state", "website"}}).dump() +
                            ").then(() => 'resolved', (e) => String(e))"),
            R"("No new version is known.")");
}

}  // namespace
}  // namespace tessavon::testing
