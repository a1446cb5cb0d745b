#include "app/tray.hpp"

#include <array>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessavon {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

std::vector<std::uint8_t> filled(std::uint32_t w, std::uint32_t h, Pixel p) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < w * h; ++i) bytes.insert(bytes.end(), p.begin(), p.end());
  return bytes;
}

Pixel at(const std::vector<std::uint8_t>& bytes, std::uint32_t w, std::uint32_t row,
         std::uint32_t col) {
  const std::size_t o = 4 * (static_cast<std::size_t>(row) * w + col);
  return {bytes[o], bytes[o + 1], bytes[o + 2], bytes[o + 3]};
}

TEST(DrawTrayBadge, PaintsTheExactBytesOfThe32PixelIcon) {
  struct Case {
    Pixel under;
    std::uint32_t row, col;
    Pixel expected;
  };
  const Pixel clear{0, 0, 0, 0};
  const Pixel opaque{10, 20, 30, 255};
  const std::vector<Case> cases = {
      {clear, 23, 23, {217, 45, 32, 255}},
      {opaque, 23, 23, {217, 45, 32, 255}},
      {clear, 23, 30, {236, 152, 146, 255}},
      {opaque, 23, 30, {236, 152, 146, 255}},
      {clear, 23, 15, {255, 255, 255, 113}},
      {opaque, 23, 15, {119, 124, 130, 255}},
      {clear, 31, 31, clear},
      {opaque, 31, 31, opaque},
      {opaque, 0, 0, opaque},
  };
  for (const auto& c : cases) {
    const auto input = filled(32, 32, c.under);
    const auto out = draw_tray_badge(input, 32, 32);
    ASSERT_EQ(out.size(), input.size());
    EXPECT_EQ(at(out, 32, c.row, c.col), c.expected) << "row " << c.row << " col " << c.col;
    EXPECT_EQ(input, filled(32, 32, c.under)) << "the input is left untouched";
  }
}

TEST(DrawTrayBadge, UsesTheMinimumSizesOnTinyIcons) {
  const auto g = badge_geometry(4, 4);
  EXPECT_FLOAT_EQ(g.radius, 2.0f);
  EXPECT_FLOAT_EQ(g.ring, 1.0f);
  EXPECT_FLOAT_EQ(g.cx, 1.0f);
  EXPECT_FLOAT_EQ(g.cy, 1.0f);
  const auto g32 = badge_geometry(32, 32);
  EXPECT_NEAR(g32.ring, 1.504f, 1e-5);
  EXPECT_NEAR(g32.radius, 6.72f, 1e-5);
  EXPECT_NEAR(g32.cx, 23.776f, 1e-4);
}

TEST(DrawTrayBadge, PaintsOnlyWholePixelsOfAShortBufferAndNothingOfAnEmptyOne) {
  // Two and a half rows of a 32 by 32 icon: nothing is written past the end.
  std::vector<std::uint8_t> shorter(32 * 4 * 2 + 6, 7);
  auto out = draw_tray_badge(shorter, 32, 32);
  EXPECT_EQ(out, shorter);  // the badge lies below row 2, so nothing changes
  // A buffer ending inside the badge: whole pixels are painted, the tail is kept.
  std::vector<std::uint8_t> cut(4 * (32 * 23 + 23) + 3, 0);
  out = draw_tray_badge(cut, 32, 32);
  ASSERT_EQ(out.size(), cut.size());
  EXPECT_EQ(at(out, 32, 22, 23), (Pixel{217, 45, 32, 255}));
  EXPECT_EQ(std::vector<std::uint8_t>(out.end() - 3, out.end()), std::vector<std::uint8_t>(3, 0));
  EXPECT_TRUE(draw_tray_badge({}, 0, 0).empty());
}

TEST(TrayMenu, HoldsItsEntriesInOrder) {
  std::vector<std::string> ids, texts;
  for (const auto& e : tray_menu_entries()) {
    ids.push_back(e.kind == platform::MenuEntryKind::Separator ? "-" : e.id);
    texts.push_back(e.text);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"status", "-", "open", "recorder", "-", "toggle", "auto",
                                           "-", "quit"}));
  const auto entries = tray_menu_entries();
  EXPECT_EQ(entries[0].text, "Watching for calls");
  EXPECT_FALSE(entries[0].enabled);
  EXPECT_EQ(entries[6].kind, platform::MenuEntryKind::Check);
  EXPECT_TRUE(entries[6].checked);
  EXPECT_EQ(tray_update_entry().text, "Download the new version");
}

TEST(BuildTray, NeedsTheWindowIcon) {
  TrayMaker never = [](platform::TrayContent,
                       platform::MenuHandler) -> Result<std::unique_ptr<platform::Tray>> {
    return fail("not reached");
  };
  auto built = build_tray(std::nullopt, {}, never);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().find("the window icon"), std::string::npos);
}

// A tray that keeps only the check marks the handler reads.
class FakeTray final : public platform::Tray {
 public:
  void show_badged(bool) override {}
  void set_tooltip(const std::string&) override {}
  void set_text(const std::string&, const std::string&) override {}
  void set_enabled(const std::string&, bool) override {}
  void set_checked(const std::string& id, bool on) override { marks[id] = on; }
  std::optional<bool> checked(const std::string& id) const override {
    auto it = marks.find(id);
    if (it == marks.end()) return std::nullopt;
    return it->second;
  }
  void insert_entry(const std::string&, int) override {}
  void remove_entry(const std::string&) override {}
  std::vector<platform::MenuEntry> entries() const override { return {}; }
  std::map<std::string, bool> marks;
};

struct Recorded {
  std::vector<std::string> calls;
  std::vector<TrayCommand> sent;
  std::vector<bool> stored;
  int exit_code = -1;
};

TrayActions actions_for(Recorded& r, bool busy, bool channel_open = true) {
  TrayActions a;
  a.app_ready = true;
  a.show_main = [&r] { r.calls.push_back("show_main"); };
  a.open_panel = [&r] { r.calls.push_back("open_panel"); };
  a.download_pressed = [&r] { r.calls.push_back("download_pressed"); };
  a.starting_or_recording = [busy] { return busy; };
  a.try_send = [&r, channel_open](TrayCommand c) {
    if (channel_open) r.sent.push_back(c);
    return channel_open;
  };
  a.store_auto_record = [&r](bool on) { r.stored.push_back(on); };
  a.emit_settings_changed = [&r] { r.calls.push_back("emit"); };
  a.exit_now = [&r](int code) { r.exit_code = code; };
  return a;
}

TEST(OnTrayMenu, EachEntryDoesItsOneThing) {
  Recorded r;
  FakeTray tray;
  auto a = actions_for(r, false);
  on_tray_menu("open", a, &tray);
  on_tray_menu("recorder", a, &tray);
  on_tray_menu("update", a, &tray);
  on_tray_menu("status", a, &tray);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"show_main", "open_panel", "download_pressed",
                                               "open_panel"}));
  EXPECT_TRUE(r.sent.empty());

  on_tray_menu("toggle", a, &tray);
  auto busy = actions_for(r, true);
  on_tray_menu("toggle", busy, &tray);
  EXPECT_EQ(r.sent, (std::vector<TrayCommand>{TrayCommand::Start, TrayCommand::Stop}));
}

TEST(OnTrayMenu, AutoFollowsTheCheckMarkTwiceOver) {
  Recorded r;
  FakeTray tray;
  auto a = actions_for(r, false);
  tray.marks["auto"] = false;  // the menu flipped it off
  on_tray_menu("auto", a, &tray);
  tray.marks["auto"] = true;  // and back on
  on_tray_menu("auto", a, &tray);
  EXPECT_EQ(r.stored, (std::vector<bool>{false, true}));
  EXPECT_EQ(r.sent,
            (std::vector<TrayCommand>{TrayCommand::SettingsChanged, TrayCommand::SettingsChanged}));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"emit", "emit"}));
  // An unreadable mark counts as on.
  tray.marks.clear();
  on_tray_menu("auto", a, &tray);
  EXPECT_EQ(r.stored.back(), true);
}

TEST(OnTrayMenu, QuitEndsAtOnceWhenTheRecorderCannotBeTold) {
  Recorded queued;
  on_tray_menu("quit", actions_for(queued, false), nullptr);
  EXPECT_EQ(queued.sent, std::vector<TrayCommand>{TrayCommand::Quit});
  EXPECT_EQ(queued.exit_code, -1);

  Recorded full;
  on_tray_menu("quit", actions_for(full, false, /*channel_open=*/false), nullptr);
  EXPECT_EQ(full.exit_code, 0);

  Recorded early;
  auto a = actions_for(early, false);
  a.app_ready = false;
  on_tray_menu("quit", a, nullptr);
  on_tray_menu("toggle", a, nullptr);
  on_tray_menu("auto", a, nullptr);
  EXPECT_EQ(early.exit_code, 0);
  EXPECT_TRUE(early.sent.empty());
  EXPECT_TRUE(early.stored.empty());
}

}  // namespace
}  // namespace tessavon
