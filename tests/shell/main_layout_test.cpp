// Window "main"'s layout as a table, the strip rule, and the two small
// commands that steer it.

#include "shell/main_layout.hpp"

#include <gtest/gtest.h>

#include "shell/commands/window_commands.hpp"

namespace tessavon::shell {
namespace {

using B = platform::ViewBounds;

struct Case {
  const char* name;
  MainLayoutInput in;
  B portal;
  B status;
  bool strip;
  B panel;
  bool panel_shown;
};

constexpr auto kNot = CompanionBar::not_said;
constexpr auto kStands = CompanionBar::standing;
constexpr auto kAbsent = CompanionBar::not_standing;

TEST(MainLayout, PlacesEachViewByTheState) {
  const Case cases[] = {
      {"nothing said: the portal fills the window",
       {1280, 840, false, false, kNot, false},
       {0, 0, 1280, 840},
       {0, 840, 1280, 40},
       false,
       {},
       false},
      {"the website's bar is absent: the strip takes 40 at the bottom",
       {1280, 840, false, false, kAbsent, false},
       {0, 0, 1280, 800},
       {0, 800, 1280, 40},
       true,
       {},
       false},
      {"the bar stands but the portal is away: the strip shows",
       {1000, 700, false, false, kStands, true},
       {0, 0, 1000, 660},
       {0, 660, 1000, 40},
       true,
       {},
       false},
      {"panel open and portal away: no strip, the portal at full height",
       {1280, 840, true, true, kAbsent, true},
       {0, 0, 900, 840},
       {0, 840, 1280, 40},
       false,
       {900, 0, 380, 840},
       true},
      {"panel meant open but not made yet: as closed",
       {1280, 840, true, false, kAbsent, false},
       {0, 0, 1280, 800},
       {0, 800, 1280, 40},
       true,
       {},
       false},
      {"narrower than the panel: the portal gets width 0",
       {300, 840, true, true, kNot, false},
       {0, 0, 0, 840},
       {0, 840, 300, 40},
       false,
       {0, 0, 300, 840},
       true},
      {"lower than the strip: the portal gets height 0, the strip sits at 0",
       {1280, 30, false, false, kAbsent, false},
       {0, 0, 1280, 0},
       {0, 0, 1280, 40},
       true,
       {},
       false},
  };
  auto same = [](const B& a, const B& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  };
  auto text = [](const B& b) {
    return std::to_string(b.x) + "," + std::to_string(b.y) + " " + std::to_string(b.width) + "x" +
           std::to_string(b.height);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MainLayoutPlan plan = main_layout(c.in);
    EXPECT_TRUE(same(plan.portal.bounds, c.portal)) << text(plan.portal.bounds);
    EXPECT_TRUE(plan.portal.shown);
    EXPECT_TRUE(same(plan.status.bounds, c.status)) << text(plan.status.bounds);
    EXPECT_EQ(plan.status.shown, c.strip);
    EXPECT_EQ(plan.panel.shown, c.panel_shown);
    if (c.panel_shown) {  // a hidden panel's bounds are not looked at
      EXPECT_TRUE(same(plan.panel.bounds, c.panel)) << text(plan.panel.bounds);
    }
  }
}

TEST(MainLayout, TheStripRule) {
  // With the panel closed: the strip shows when the website's bar is absent
  // or the portal is away.
  const struct {
    CompanionBar said;
    bool away;
    bool strip;
  } closed[] = {
      {kNot, false, false}, {kStands, false, false}, {kAbsent, false, true},
      {kNot, true, true},   {kStands, true, true},   {kAbsent, true, true},
  };
  for (const auto& c : closed) {
    EXPECT_FALSE(strip_rule(true, c.said, c.away));
    EXPECT_EQ(strip_rule(false, c.said, c.away), c.strip)
        << static_cast<int>(c.said) << " away " << c.away;
  }
  LayoutState state;
  state.portal_away = true;
  EXPECT_TRUE(strip_shown(state, false));
  EXPECT_FALSE(strip_shown(state, true));
}

struct CountedLayout final : MainLayout {
  int runs = 0;
  void lay_out() override { ++runs; }
};

TEST(MainLayout, CompanionBarOvertakesTheGraceAndLaysOut) {
  LayoutState state;
  CountedLayout layout;
  CommandBodies commands;
  add_window_commands(commands, state, layout);
  auto run = [&](const std::string& name, const std::string& args) {
    const CommandRow* row = find_command(name);
    auto read = read_arguments(*row, nlohmann::json::parse(args));
    EXPECT_TRUE(read) << name << " " << args;
    return commands.sync(static_cast<std::size_t>(row - kTable.data()))(*read);
  };
  EXPECT_EQ(run("companion_bar", R"({"standing":false})").value(), "null");
  EXPECT_EQ(state.companion_bar, kAbsent);
  EXPECT_EQ(state.page_counter, 1u);
  EXPECT_EQ(layout.runs, 1);
  EXPECT_EQ(run("companion_bar", R"({"standing":true})").value(), "null");
  EXPECT_EQ(state.companion_bar, kStands);
  EXPECT_EQ(state.page_counter, 2u);
  EXPECT_EQ(layout.runs, 2);
  // The offline page's word changes nothing.
  for (const char* args : {R"({"byHand":true})", R"({"byHand":false})"}) {
    EXPECT_EQ(run("retry_portal", args).value(), "null");
  }
  EXPECT_EQ(state.companion_bar, kStands);
  EXPECT_EQ(state.page_counter, 2u);
  EXPECT_EQ(layout.runs, 2);
}

}  // namespace
}  // namespace tessavon::shell
