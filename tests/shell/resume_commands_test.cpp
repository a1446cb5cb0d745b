// The "Back to your work" card's commands over a stand-in desktop: which
// card is shown, bringing windows back last to first, opening a source,
// closing and fitting the card.
#include "shell/commands/resume_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/one_reply.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::shell {
namespace {

using nlohmann::json;

using testing::OneReply;

// The desktop as the card sees it: which windows exist, what they show,
// which come to the front.
class FakeDesk final : public CardDesk {
 public:
  std::vector<WindowNow> windows_now(const std::vector<WorkWindow>& windows) override {
    std::lock_guard guard(lock);
    std::vector<WindowNow> out;
    for (const auto& w : windows) {
      WindowNow now;
      now.open = !closed.count(w.handle);
      if (now.open) now.title = titles.count(w.handle) ? titles[w.handle] : w.title;
      out.push_back(now);
    }
    return out;
  }
  bool bring_back(const WorkWindow& window) override {
    std::lock_guard guard(lock);
    asked.push_back(window.handle);
    return !stubborn.count(window.handle);
  }
  asio::awaitable<void> close_card() override {
    ++closes;
    co_return;
  }
  asio::awaitable<void> fit_card(int height) override {
    std::lock_guard guard(lock);
    fits.push_back(height);
    co_return;
  }

  std::mutex lock;
  std::set<std::uint64_t> closed;
  std::set<std::uint64_t> stubborn;
  std::map<std::uint64_t, std::string> titles;
  std::vector<std::uint64_t> asked;
  std::vector<int> fits;
  std::atomic<int> closes{0};
};

class ResumeCommands : public ::testing::Test {
 protected:
  ResumeCommands() : shared(AppState::load(dir.path(), dir.path() / "models", runtime.executor())) {
    shared->settings.change([this](Settings& s) {
      s.resume_work = true;
      s.app_origin = "https://app.example";
    });
    shared->token.set_token("token-1");
    add_resume_commands(bodies, {shared->resume_card, shared->settings, shared->token, desk,
                                 runtime.blocking(), [this](std::optional<std::string> path) {
                                   std::lock_guard guard(desk.lock);
                                   shown.push_back(path.value_or(""));
                                 }});
  }
  ~ResumeCommands() override { runtime.stop(); }

  std::pair<bool, std::string> call(const std::string& name, const std::string& args = "{}") {
    auto reply = std::make_shared<OneReply>();
    auto answer = reply->answer();
    EXPECT_TRUE(dispatch_page_command(bodies, name, args, reply)) << name;
    return answer.get();
  }

  void keep_card(CallFollowUp follow_up = {}) {
    ResumeCard card;
    card.key = account_key("https://app.example", std::string("token-1"));
    card.windows = {
        {"gedit", "notes.txt", 11, 1}, {"firefox", "Docs", 12, 2}, {"xterm", "build", 13, 3}};
    card.back = {false, false, false};
    card.call = std::move(follow_up);
    card.serial = next_card_serial();
    place_resume_card(*shared, card);
  }

  testing::TempDir dir;
  Runtime runtime;
  std::shared_ptr<AppState> shared;
  FakeDesk desk;
  std::vector<std::string> shown;
  CommandBodies bodies{runtime.executor()};
};

TEST_F(ResumeCommands, TheKeptCardIsShownWithWhatItsWindowsShowNow) {
  EXPECT_EQ(call("resume_get"), std::make_pair(true, std::string("null")));
  keep_card();
  desk.titles[12] = "Docs - edited";
  desk.closed.insert(13);
  const auto [ok, text] = call("resume_get");
  ASSERT_TRUE(ok) << text;
  const auto card = json::parse(text);
  EXPECT_EQ(card["rows"][0], json::parse(R"({"app":"gedit","title":"notes.txt","now":null,
      "open":true,"back":false})"));
  EXPECT_EQ(card["rows"][1]["now"], "Docs - edited");
  EXPECT_EQ(card["rows"][2]["open"], false);
  EXPECT_EQ(card["call"], json::parse(R"({"state":"not_recorded"})"));
}

TEST_F(ResumeCommands, ACardOfTheSettingOffOrAnotherSignInIsPutAwayOnce) {
  struct Case {
    const char* name;
    bool resume_work;
    const char* token;
  };
  for (const auto& c :
       {Case{"switched off", false, "token-1"}, Case{"another sign-in", true, "token-2"}}) {
    keep_card();
    shared->settings.change([&](Settings& s) { s.resume_work = c.resume_work; });
    shared->token.set_token(c.token);
    testing::LogCapture log;
    EXPECT_EQ(call("resume_get").second, "null") << c.name;
    EXPECT_FALSE(shared->resume_card.get()) << c.name;
    EXPECT_EQ(call("resume_open", R"({"which":null})").second, "null") << c.name;
    int said = 0;
    for (const auto& line : log.lines()) {
      said += line.find("resume: switched off; the card is put away") != std::string::npos;
    }
    EXPECT_EQ(said, 1) << c.name;
    shared->settings.change([](Settings& s) { s.resume_work = true; });
    shared->token.set_token("token-1");
  }
}

TEST_F(ResumeCommands, BringingBackAsksLastToFirstAndMarksWhatCame) {
  keep_card();
  desk.closed.insert(13);
  desk.stubborn.insert(12);
  const auto [ok, text] = call("resume_bring_back", R"({"rows":[0,1,2,7]})");
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(desk.asked, (std::vector<std::uint64_t>{12, 11}));
  const auto card = json::parse(text);
  EXPECT_EQ(card["rows"][0]["back"], true);
  EXPECT_EQ(card["rows"][1]["back"], false);
  EXPECT_EQ(card["rows"][1]["open"], true);
  EXPECT_EQ(card["rows"][2]["open"], false);

  // A row brought back is not asked again.
  desk.asked.clear();
  call("resume_bring_back", R"({"rows":[0]})");
  EXPECT_TRUE(desk.asked.empty());
  EXPECT_FALSE(call("resume_bring_back", R"({"rows":["0"]})").first);
  EXPECT_EQ(call("resume_bring_back", R"({"rows":[]})").first, true);
}

TEST_F(ResumeCommands, OpenShowsTheReportOrTheItemInWindowMain) {
  keep_card();
  const auto failed = call("resume_open", R"({"which":null})");
  EXPECT_EQ(failed,
            std::make_pair(false, std::string(R"("The source could not open. Try again.")")));

  CallFollowUp ready;
  ready.state = CallFollowUp::State::Ready;
  ready.link = "/post-meeting/s-1";
  ready.items = {{"task", "To do", "Send notes", std::nullopt, std::nullopt,
                  "/post-meeting/s-1?tab=transcript&line=42"}};
  keep_card(ready);
  EXPECT_TRUE(call("resume_open", R"({"which":0})").first);
  EXPECT_TRUE(call("resume_open", R"({"which":null})").first);
  EXPECT_FALSE(call("resume_open", R"({"which":1})").first);
  EXPECT_EQ(shown, (std::vector<std::string>{"/post-meeting/s-1?tab=transcript&line=42",
                                             "/post-meeting/s-1"}));
}

TEST_F(ResumeCommands, FitKeepsTheHeightBetween180And640) {
  EXPECT_EQ(card_height(100), 180);
  EXPECT_EQ(card_height(2000), 640);
  EXPECT_EQ(card_height(500), 500);
  EXPECT_EQ(card_height(std::numeric_limits<double>::infinity()), 360);
  EXPECT_EQ(card_height(std::numeric_limits<double>::quiet_NaN()), 360);
  call("resume_fit", R"({"height":100})");
  call("resume_fit", R"({"height":412.5})");
  EXPECT_EQ(desk.fits, (std::vector<int>{180, 412}));
  EXPECT_EQ(call("resume_close"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(desk.closes.load(), 1);
}

}  // namespace
}  // namespace tessavon::shell
