// window.T of the program's pages, evaluated in real WebKitGTK: the words
// for the recorder's state, the formats, the shortened labels and the lists.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "page_stage.hpp"

namespace tessavon::testing {
namespace {

using nlohmann::json;

class SharedScript : public PageTest {
 protected:
  platform::WebView* page() {
    auto* view = stage().view("status");
    EXPECT_TRUE(stage().open(view, "/status.html"));
    return view;
  }
};

TEST_F(SharedScript, DescribeWordsEveryCaseOfTheRecorder) {
  struct Case {
    const char* name;
    json snapshot;
    json settings;
    json expected;  // tone, main, sub
  };
  const json none = nullptr;
  const std::vector<Case> cases = {
      {"paused wins over muted",
       {{"phase", "recording"}, {"paused", true}, {"muted", true}},
       none,
       {"paused", "Paused", "Nothing is recorded until you resume."}},
      {"every sub-part, no title",
       {{"phase", "recording"}, {"muted", true}, {"stream", "reconnecting"}, {"ends_in", 12}},
       none,
       {"rec", "Recording",
        "Call \u00b7 your microphone is left out \u00b7 reconnecting, the audio is kept meanwhile "
        "\u00b7 the call seems over, saving in 12 s"}},
      {"connecting with a title",
       {{"phase", "recording"}, {"title", "Weekly"}, {"stream", "connecting"}, {"ends_in", none}},
       none,
       {"rec", "Recording", "Weekly \u00b7 connecting"}},
      {"a countdown only when signed in",
       {{"phase", "detected"},
        {"app", "zoom"},
        {"starts_in", 5},
        {"signed_in", false},
        {"via", "zoom.us"}},
       none,
       {"detected", "Zoom call seen", "zoom.us"}},
      {"the browser's own label",
       {{"phase", "detected"}, {"app", "browser"}, {"starts_in", 5}, {"signed_in", true}},
       none,
       {"detected", "Any other call in a browser call seen", "Recording starts in 5 s"}},
      {"a notetaker is ignored while recording",
       {{"phase", "recording"}, {"title", "Sync"}, {"notetaker", {{"title", "Theirs"}}}},
       none,
       {"rec", "Recording", "Sync"}},
      {"a notetaker wins over signing in while idle",
       {{"phase", "idle"}, {"signed_in", false}, {"notetaker", {{"title", "Board"}}}},
       none,
       {"detected", "Your notetaker is recording", "Board"}},
      {"signing in comes before automatic recording",
       {{"phase", "idle"}, {"signed_in", false}, {"auto_record", false}},
       none,
       {"warn", "Sign in to Tessavon to let it record your calls", ""}},
      {"automatic recording off",
       {{"phase", "idle"}, {"signed_in", true}, {"auto_record", false}, {"held", true}},
       none,
       {"idle", "Automatic recording is off", "Record a call by hand when you need one."}},
      {"a call whose recording the user stopped",
       {{"phase", "idle"},
        {"signed_in", true},
        {"auto_record", true},
        {"held", true},
        {"held_by_hand", true}},
       none,
       {"idle", "Leaving this call alone",
        "You stopped its recording. Watching resumes once it ends."}},
      {"a call left alone that the user did not stop",
       {{"phase", "idle"},
        {"signed_in", true},
        {"auto_record", true},
        {"held", true},
        {"held_by_hand", false}},
       none,
       {"idle", "Leaving this call alone",
        "Tessavon does not record it by itself. Watching resumes once it ends."}},
      {"a call seen while idle",
       {{"phase", "idle"},
        {"signed_in", true},
        {"auto_record", true},
        {"calls", {{{"app", "teams"}, {"via", "Teams app"}}}}},
       none,
       {"detected", "Microsoft Teams call seen", "Teams app"}},
      {"watching one app, the browser left out",
       {{"phase", "idle"}, {"signed_in", true}, {"auto_record", true}},
       {{"watch", {"teams", "browser"}}},
       {"watch", "Watching for calls", "A call in Microsoft Teams is recorded by itself."}},
      {"watching three apps",
       {{"phase", "idle"}, {"signed_in", true}, {"auto_record", true}},
       {{"watch", {"teams", "zoom", "meet"}}},
       {"watch", "Watching for calls",
        "A call in Microsoft Teams, Zoom or Google Meet is recorded by itself."}},
      {"watching without settings",
       {{"phase", "idle"}, {"signed_in", true}, {"auto_record", true}},
       none,
       {"watch", "Watching for calls", "A call in the apps you chose is recorded by itself."}},
      {"waiting for the notetaker, listening",
       {{"phase", "waiting"},
        {"waiting",
         {{"code", "notetaker_joining"}, {"message", "It joins now."}, {"listening", true}}}},
       none,
       {"detected", "Waiting for your notetaker",
        "It joins now. What is said meanwhile is kept for that recording."}},
      {"waiting without its object",
       {{"phase", "waiting"}},
       none,
       {"detected", "Waiting to record", ""}},
      {"stopping",
       {{"phase", "stopping"}, {"signed_in", false}},
       none,
       {"busy", "Saving the recording", "Sending the last seconds, then the report is written."}},
      {"a snapshot with nothing in it",
       json::object(),
       none,
       {"warn", "Sign in to Tessavon to let it record your calls", ""}},
  };
  auto* view = page();
  for (const auto& c : cases) {
    const auto got =
        json::parse(value(view, "(({tone, main, sub}) => [tone, main, sub])(T.describe(" +
                                    c.snapshot.dump() + ", " + c.settings.dump() + "))"));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(SharedScript, FormatsAndLabelsFollowTheirRules) {
  struct Case {
    const char* expression;
    json expected;
  };
  const std::vector<Case> cases = {
      {"T.fmtMinutes(89)", "1 min"},
      {"T.fmtMinutes(30)", "1 min"},  // halves up
      {"T.fmtMinutes(2280)", "38 min"},
      {"T.fmtMinutes(3630)", "1 h 01 min"},
      {"T.fmtMinutes(14820)", "4 h 07 min"},
      {"T.fmtMinutes(-5)", "0 min"},
      {"T.fmtElapsed(-1)", "00:00"},
      {"T.fmtElapsed(125999)", "02:05"},
      {"T.fmtElapsed(3600000)", "1:00:00"},
      {"T.fmtElapsed(3725000)", "1:02:05"},
      {"T.accountSettingLabel(' AR-EN ')", "Account setting: Arabic + English"},
      {"T.accountSettingLabel('MULTI')", "Account setting: Auto-detect"},
      {"T.accountSettingLabel('pt-br')", "Account setting: Portuguese"},
      {"T.accountSettingLabel('hi')", "Account setting"},
      {"T.accountSettingLabel('')", "Account setting"},
      {"T.accountSettingLabel(null)", "Account setting"},
      {"T.linkWords('https://x/history/')", "Open Meetings"},
      {"T.linkWords('https://x/history/abc')", "Open the report"},
      {"T.linkWords(null)", "Open the report"},
      {"T.notesPath('a b/c')", "/post-meeting/a%20b%2Fc/space"},
      {"T.canCoach({phase: 'recording', session_id: 's'})", true},
      {"T.canCoach({phase: 'recording', session_id: 's', live_coaching: false})", false},
      {"T.modelWords({downloading: [1500000, 350499999]})",
       "Downloading Tessavon's speech model: 2 of 350 MB. Until it is here, live text comes from "
       "Tessavon's server."},
  };
  auto* view = page();
  for (const auto& c : cases) {
    EXPECT_EQ(json::parse(value(view, c.expression)), c.expected) << c.expression;
  }
}

TEST_F(SharedScript, ShortenedLabelsKeepCharactersWholeAndStayDistinct) {
  auto* view = page();
  // Widths counted in UTF-16 units: a cut by units would split the emoji.
  EXPECT_EQ(json::parse(value(view,
                              "T.fitLabels([['\\u{1F600}\\u{1F600}\\u{1F600}', '']], 4, "
                              "(t) => t.length)")),
            json({"\U0001F600\u2026"}));
  // Counted in code points: two names equal after an end cut are cut in the
  // middle, a third keeps its end cut; a suffix is kept whole.
  const std::string points = "(t) => Array.from(t).length";
  EXPECT_EQ(json::parse(value(view,
                              "T.fitLabels([['Jabra Evolve2 65 - Left', ''], "
                              "['Jabra Evolve2 65 - Right', ''], ['Built-in Microphone', "
                              "'']], 12, " +
                                  points + ")")),
            json({"Jabra\u2026- Left", "Jabra\u2026Right", "Built-in Mi\u2026"}));
  EXPECT_EQ(json::parse(value(view,
                              "T.fitLabels([['Jabra Evolve2 65 A', ' (default)'], "
                              "['Short', '']], 20, " +
                                  points + ")")),
            json({"Jabra Evo\u2026 (default)", "Short"}));
  // Nothing fits: the ellipsis alone.
  EXPECT_EQ(json::parse(value(view, "T.fitLabels([['abc', '']], 0, " + points + ")")),
            json({"\u2026"}));
}

TEST_F(SharedScript, ListsHoldTheLanguagesAndApplicationsInOrder) {
  auto* view = page();
  EXPECT_EQ(json::parse(value(view, "T.LANGUAGES.map((l) => l[0]).join(' ')")),
            "en af ar as be bg bn bs ca cs da de el es et fa fi fr gu he hr hu hy id it ja ka kk "
            "kn ko lt lv mk mn mr ms ne nl no pa pl ps pt ro ru sk sl sr sv ta te th tl tr uk ur "
            "vi zh");
  EXPECT_EQ(json::parse(value(view, "T.LANGUAGES.every((l) => l.length === 3 && l[1] && l[2])")),
            true);
  EXPECT_EQ(json::parse(value(view, "T.WATCHABLE")),
            json::parse(R"([["teams","Microsoft Teams"],["zoom","Zoom"],["meet","Google Meet"],
                            ["webex","Webex"],["slack","Slack calls"],
                            ["browser","Any other call in a browser"]])"));
  EXPECT_EQ(json::parse(value(view, "Object.keys(T.icons).length")), 15);
}

}  // namespace
}  // namespace tessavon::testing
