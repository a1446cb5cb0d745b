// The "Back to your work" card's data: its JSON form, the account key and
// the slot's numbers.
#include "state/resume_card.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

TEST(ResumeCardJsonTest, NoCardIsNullAndAnEmptyCardIsCompact) {
  EXPECT_EQ(resume_card_json(nullptr, {}), "null");
  ResumeCard card;
  EXPECT_EQ(resume_card_json(&card, {}), R"({"rows":[],"call":{"state":"not_recorded"}})");
}

TEST(ResumeCardJsonTest, RowsShowWhatTheWindowsShowNow) {
  ResumeCard card;
  card.windows = {{"gedit", "notes.txt", 11, 1}, {"firefox", "Docs", 12, 2}, {"xterm", "", 13, 3}};
  card.back = {true, false, false};
  card.call.state = CallFollowUp::State::Ready;
  card.call.link = "/post-meeting/s-1";
  card.call.items = {{"task", "To do", "Send the notes", std::nullopt, "\"I'll send them\"",
                      "/post-meeting/s-1?tab=transcript&line=42"}};
  card.call.more = 2;
  card.call.partial = true;
  // The second window's title changed; the third is gone (no entry).
  const std::vector<WindowNow> now = {{true, "notes.txt"}, {true, "Docs - edited"}};
  const auto json = nlohmann::ordered_json::parse(resume_card_json(&card, now));
  EXPECT_EQ(json["rows"].dump(),
            R"([{"app":"gedit","title":"notes.txt","now":null,"open":true,"back":true},)"
            R"({"app":"firefox","title":"Docs","now":"Docs - edited","open":true,"back":false},)"
            R"({"app":"xterm","title":"","now":null,"open":false,"back":false}])");
  EXPECT_EQ(
      json["call"].dump(),
      R"({"state":"ready","link":"/post-meeting/s-1","items":[{"kind":"task","label":"To do",)"
      R"("text":"Send the notes","detail":null,"quote":"\"I'll send them\"",)"
      R"("link":"/post-meeting/s-1?tab=transcript&line=42"}],"more":2,"partial":true})");
}

TEST(AccountKeyTest, TheAddressSlashAndTheTokensBlanksDoNotCount) {
  const auto key = account_key("https://app.example", std::string("tok"));
  ASSERT_TRUE(key);
  EXPECT_EQ(account_key("https://app.example//", std::string("  tok\t")), key);
  EXPECT_NE(account_key("https://app.example", std::string("tok2")), key);
  EXPECT_NE(account_key("https://other.example", std::string("tok")), key);
  EXPECT_FALSE(account_key("https://app.example", std::string(" \n ")));
  EXPECT_FALSE(account_key("https://app.example", std::nullopt));
}

TEST(ResumeSlotTest, ClearingAnOldCardsNumberKeepsTheNewerCard) {
  Runtime rt;
  testing::TempDir dir;
  AppState shared(dir.path(), dir.path() / "models", rt.executor(), Settings{}, LocalState{},
                  std::nullopt);
  const auto first = next_card_serial();
  const auto second = next_card_serial();
  EXPECT_GT(second, first);
  ResumeCard card;
  card.serial = second;
  place_resume_card(shared, card);
  clear_resume_slot(shared, first);
  EXPECT_TRUE(shared.resume_card.get());
  clear_resume_slot(shared, second);
  EXPECT_FALSE(shared.resume_card.get());
  place_resume_card(shared, card);
  EXPECT_TRUE(take_resume_card(shared));
  EXPECT_FALSE(take_resume_card(shared));
  rt.stop();
}

TEST(ReportPathTest, OnlyAPlainSessionIdGivesAReportPage) {
  EXPECT_EQ(report_path("abc-12"), "/post-meeting/abc-12");
  EXPECT_FALSE(report_path(""));
  EXPECT_FALSE(report_path("../x"));
  EXPECT_FALSE(report_path(std::string(65, 'a')));
}

}  // namespace
}  // namespace tessavon
