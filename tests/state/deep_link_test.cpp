#include "state/deep_link.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOrigin = "https://app.example";

std::string letters(std::size_t n, char c = 'a') {
  return std::string(n, c);
}

TEST(TakeLink, AcceptsOnlyTheTwoLinkFormsWithinTheirLimits) {
  // The code of 4096 bytes: two one-byte parts, two dots, the rest in the middle.
  const std::string code_4096 = "a." + letters(4092) + ".b";
  const std::string code_4097 = "a." + letters(4093) + ".b";
  ASSERT_EQ(code_4096.size(), 4096u);
  struct Case {
    std::string link;
    std::optional<std::string> address;
  };
  const std::vector<Case> cases = {
      {"tessavon://auth/finish#c=abc.def.ghi",
       "https://app.example/auth/desktop/finish#c=abc.def.ghi"},
      {"tessavon://auth/finish#c=A-1.b_2.C3",
       "https://app.example/auth/desktop/finish#c=A-1.b_2.C3"},
      {"tessavon://auth/finish#c=abc.def", std::nullopt},
      {"tessavon://auth/finish#c=a.b.c.d", std::nullopt},
      {"tessavon://auth/finish#c=a..c", std::nullopt},
      {"tessavon://auth/finish#c=.b.c", std::nullopt},
      {"tessavon://auth/finish#c=a.b+.c", std::nullopt},
      {"tessavon://auth/finish#c=a.b=.c", std::nullopt},
      {"tessavon://auth/finish#c=", std::nullopt},
      {"tessavon://auth/finish#c=" + code_4096,
       "https://app.example/auth/desktop/finish#c=" + code_4096},
      {"tessavon://auth/finish#c=" + code_4097, std::nullopt},
      {"TESSAVON://auth/finish#c=a.b.c", std::nullopt},
      {"tessavon://auth/finish?c=a.b.c", std::nullopt},
      {"tessavon://connect/finish?provider=zoom#t=" + letters(16),
       "https://app.example/connect/finish?provider=zoom#t=" + letters(16)},
      {"tessavon://connect/finish?provider=hubspot#t=" + letters(128, 'Z'),
       "https://app.example/connect/finish?provider=hubspot#t=" + letters(128, 'Z')},
      {"tessavon://connect/finish?provider=Zoom#t=" + letters(16), std::nullopt},
      {"tessavon://connect/finish?provider=slack#t=" + letters(16), std::nullopt},
      {"tessavon://connect/finish?provider=zoom#t=" + letters(15), std::nullopt},
      {"tessavon://connect/finish?provider=zoom#t=" + letters(129), std::nullopt},
      {"tessavon://connect/finish?provider=zoom#t=" + letters(15) + "+", std::nullopt},
      {"tessavon://connect/finish?provider=zoom", std::nullopt},
      {"tessavon://connect/finish?provider=zoom#x=" + letters(16), std::nullopt},
      {"https://app.example/auth/desktop/finish#c=a.b.c", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    LinkTaker taker;  // fresh, so no case is taken as a repeat of another
    EXPECT_EQ(taker.take_link(kOrigin, c.link), c.address) << c.link.substr(0, 80);
  }
}

TEST(TakeLink, TheOriginContributesNoSlashOfItsOwn) {
  LinkTaker taker;
  EXPECT_EQ(taker.take_link("https://app.example///", "tessavon://auth/finish#c=a.b.c"),
            "https://app.example/auth/desktop/finish#c=a.b.c");
}

TEST(TakeLink, TheSameLinkWithinFiveSecondsIsTakenOnce) {
  testing::FakeClock clock;
  LinkTaker taker(clock);
  const std::string link = "tessavon://auth/finish#c=a.b.c";
  const std::string other = "tessavon://connect/finish?provider=google#t=" + letters(20);
  testing::LogCapture log;
  EXPECT_TRUE(taker.take_link(kOrigin, link));
  clock.advance(4999ms);  // 4 whole seconds: a repeat
  EXPECT_FALSE(taker.take_link(kOrigin, link));
  EXPECT_TRUE(log.contains("the link of a sign-in came again within seconds, so it is taken once"));
  clock.advance(1ms);  // 5 whole seconds after the first: taken again
  EXPECT_TRUE(taker.take_link(kOrigin, link));
  // Two different links in quick succession are both taken.
  EXPECT_TRUE(taker.take_link(kOrigin, other));
  EXPECT_TRUE(log.contains("the google connection finishes in the app"));
  EXPECT_TRUE(taker.take_link(kOrigin, link));
}

TEST(TakeLink, NeverWritesTheCodeOrTokenToTheLog) {
  testing::LogCapture log;
  LinkTaker taker;
  const std::string code = "secretPartOne.secretPartTwo.secretPartThree";
  const std::string token = "connectionTokenSecret0123";
  (void)taker.take_link(kOrigin, "tessavon://auth/finish#c=" + code);
  (void)taker.take_link(kOrigin, "tessavon://auth/finish#c=" + code);
  (void)taker.take_link(kOrigin, "tessavon://auth/finish#c=" + code + ".bad");
  (void)taker.take_link(kOrigin, "tessavon://connect/finish?provider=zoho#t=" + token);
  (void)taker.take_link(kOrigin, "tessavon://connect/finish?provider=nope#t=" + token);
  EXPECT_TRUE(log.contains("a sign-in finishes in the app"));
  EXPECT_TRUE(log.contains("refused a tessavon link this app does not take"));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("secretPart"), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find("tessavon://"), std::string::npos) << line;
  }
}

TEST(SchemeLink, FindsTheSchemesLinksAmongTheArguments) {
  EXPECT_EQ(scheme_link("tessavon://auth/finish#c=a.b.c"), "tessavon://auth/finish#c=a.b.c");
  EXPECT_EQ(scheme_link("TessaVon://auth/finish#c=a.b.c"), "tessavon://auth/finish#c=a.b.c");
  EXPECT_EQ(scheme_link("https://example.com"), std::nullopt);
  EXPECT_EQ(scheme_link("--minimized"), std::nullopt);
  EXPECT_EQ(scheme_link("tessavon"), std::nullopt);

  EXPECT_EQ(links_in_arguments({"tessavon://x", "--minimized", "tessavon://a", "b"}),
            std::vector<std::string>{"tessavon://a"});
  EXPECT_TRUE(arguments_are_one_link({"/usr/bin/tessavon", "tessavon://auth/finish#c=a.b.c"}));
  EXPECT_FALSE(arguments_are_one_link({"/usr/bin/tessavon"}));
  EXPECT_FALSE(arguments_are_one_link({"/usr/bin/tessavon", "--minimized"}));
  EXPECT_FALSE(arguments_are_one_link(
      {"/usr/bin/tessavon", "tessavon://auth/finish#c=a.b.c", "--minimized"}));
}

TEST(OpenLink, ShowsThePortalWhenIdleAndLoadsQuietlyWhileRecording) {
  testing::FakeClock clock;
  LinkTaker taker(clock);
  bool recording = false;
  std::vector<std::string> shown, quiet;
  LinkPages pages{
      [] { return std::string(kOrigin); },
      [&] { return recording; },
      [&](const std::string& a) { shown.push_back(a); },
      [&](const std::string& a) { quiet.push_back(a); },
  };
  open_link(taker, pages, "tessavon://auth/finish#c=a.b.c");
  EXPECT_EQ(shown, std::vector<std::string>{"https://app.example/auth/desktop/finish#c=a.b.c"});
  EXPECT_TRUE(quiet.empty());

  recording = true;
  clock.advance(10s);
  testing::LogCapture log;
  open_link(taker, pages, "tessavon://auth/finish#c=a.b.c");
  EXPECT_EQ(quiet, std::vector<std::string>{"https://app.example/auth/desktop/finish#c=a.b.c"});
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_TRUE(log.contains(
      "a recording is on, so the link's page loads without taking the focus from the call"));

  // A refused link loads nothing.
  open_link(taker, pages, "tessavon://auth/finish#c=nope");
  EXPECT_EQ(quiet.size(), 1u);
  EXPECT_EQ(shown.size(), 1u);
}

}  // namespace
}  // namespace tessavon
