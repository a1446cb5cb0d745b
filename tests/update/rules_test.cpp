// The update rules as tables: versions, the maker's pages, the redirects an
// update request follows, the manifest's shapes and when the download page
// opens by itself.

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "update/check.hpp"
#include "update/maker_site.hpp"
#include "update/updater.hpp"
#include "update/version.hpp"

namespace tessavon::update {
namespace {

using namespace std::chrono_literals;

const std::string kRunning = build::kVersion;

TEST(VersionNewer, ComparesThreeNumbersAgainstTheRunningVersion) {
  // The running version is the build's; the table's offers are relative to
  // it by construction.
  const auto running = parse_version(kRunning);
  ASSERT_TRUE(running);
  const auto [major, minor, patch] = *running;
  auto text = [](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
  };
  const std::string next_patch = text(major, minor, patch + 1);
  struct Case {
    std::string offered;
    bool newer;
  };
  const Case cases[] = {
      {next_patch, true},
      {text(major, minor + 1, 0), true},
      {text(major + 1, 0, 0), true},
      {" " + next_patch + "\n", true},
      {kRunning, false},
      // A smaller number whose text sorts later ("9" after "24").
      {text(major, minor, patch >= 10 ? 9 : patch), false},
      {minor > 0 ? text(major, minor - 1, 99) : text(major, minor, patch), false},
      {next_patch + "-beta", false},
      {"v" + next_patch, false},
      {std::to_string(major) + "." + std::to_string(minor + 1), false},
      {next_patch + ".5", false},
      {std::to_string(major) + ".." + std::to_string(patch + 1), false},
      {"+" + next_patch, false},
      {"-" + next_patch, false},
      {text(major, minor, 0) + "18446744073709551616", false},  // does not fit 64 bits
      {"99999999999999999999999.0.0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_newer(c.offered, kRunning), c.newer) << c.offered;
  // Leading zeros read as the number they spell.
  EXPECT_TRUE(version_newer("0000" + next_patch, kRunning));
  EXPECT_EQ(parse_version("01.002.0003"), (VersionTriple{1, 2, 3}));
  EXPECT_EQ(parse_version("18446744073709551615.0.0"),
            (VersionTriple{18446744073709551615ull, 0, 0}));
  // An unreadable running version makes nothing newer.
  EXPECT_FALSE(version_newer("99.0.0", "0.1"));
  EXPECT_FALSE(version_newer("99.0.0", "dev"));
}

TEST(IsMakerPage, TakesOnlyHttpsOnTheMakersOwnDomain) {
  const std::string maker = build::kMakerDomain;
  std::string upper = maker;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://" + maker + "/download", true},
      {"https://" + maker, true},
      {"https://" + maker + ":443/download", true},
      {"https://" + upper + "/download", true},
      {"HTTPS://" + maker + "/download?x=1#y", true},
      {"http://" + maker + "/download", false},
      {"https://www." + maker + "/download", false},
      {"https://" + maker + ":8443/download", false},
      {"https://" + maker + ":80/download", false},
      {"https://user@" + maker + "/download", false},
      {"https://user:pw@" + maker + "/download", false},
      {"https://:pw@" + maker + "/download", false},
      {"https://" + maker + "./download", false},
      {"https://" + maker + ".evil.com/download", false},
      {"https://evil.com/?" + maker, false},
      {"https://evil.com/" + maker, false},
      {"https://" + maker.substr(0, 3) + "%" + "2E" + maker.substr(3) + "/", false},
      {"https:\\\\" + maker + "\\download", false},
      {"https://" + maker + "\\@evil.com/", false},
      {"//" + maker + "/download", false},
      {"/download", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_maker_page(c.url), c.accepted) << c.url;
}

TEST(UpdateRedirectPolicy, FollowsThreeAddressesOnTheMakersHttpsSite) {
  const std::string refusal = "a redirect away from " + maker_origin() + ", or too many";
  const std::string page = maker_origin() + "/next";
  std::vector<std::string> visited{maker_origin() + "/a"};
  for (int followed = 1; followed <= 3; ++followed) {
    EXPECT_EQ(update_redirect_policy(visited, page), std::nullopt) << followed;
    visited.push_back(page);
  }
  EXPECT_EQ(update_redirect_policy(visited, page), refusal);
  const std::vector<std::string> first{maker_origin() + "/a"};
  for (const std::string& next : std::vector<std::string>{
           std::string("http://") + build::kMakerDomain + "/x", "https://elsewhere.test/x",
           maker_origin() + ":8443/x", std::string("https://u@") + build::kMakerDomain + "/x"}) {
    EXPECT_EQ(update_redirect_policy(first, next), refusal) << next;
  }
}

TEST(ReadManifest, ReadsAnObjectOrAShortArrayAndRefusesRepeatedKeys) {
  struct Case {
    std::string body;
    std::optional<Latest> read;
  };
  const Case cases[] = {
      {R"({"version":"1.2.3","url":"https://x/y","notes":"n","platforms":{}})",
       Latest{"1.2.3", "https://x/y"}},
      {R"({"version":"1.2.3"})", Latest{"1.2.3", ""}},
      {R"({"version":"1.2.3","url":null})", Latest{"1.2.3", ""}},
      {R"(["1.2.3"])", Latest{"1.2.3", ""}},
      {R"(["1.2.3","https://x/y"])", Latest{"1.2.3", "https://x/y"}},
      {R"({"version":"1.2.3","version":"9.9.9"})", std::nullopt},
      {R"({"version":"1.2.3","platforms":{"a":1,"a":2}})", std::nullopt},
      {R"({"version":1})", std::nullopt},
      {R"({"url":"https://x/y"})", std::nullopt},
      {R"({"version":"1.2.3","url":7})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["1.2.3","u","v"])", std::nullopt},
      {R"("1.2.3")", std::nullopt},
      {R"({"version":"1.2.3"} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_manifest(c.body), c.read) << c.body;
}

TEST(DecideDownloadPage, OpensOnlyAsTheQuickAnswerToAPressWithNoCall) {
  const std::string late = "it stopped after the download began, not as the answer to the press";
  const std::string slow = "the answer came too long after the press";
  const std::string call = "a call is on";
  struct Case {
    bool after_start;
    std::chrono::milliseconds since;
    RecorderPhase phase;
    bool held;
    std::size_t calls;
    bool opens;
    std::string reason;
  };
  const Case cases[] = {
      {false, 0ms, RecorderPhase::Idle, false, 0, true, ""},
      {false, 10'000ms, RecorderPhase::Idle, false, 0, true, ""},
      {false, 10'001ms, RecorderPhase::Idle, false, 0, false, slow},
      {true, 0ms, RecorderPhase::Idle, false, 0, false, late},
      {false, 0ms, RecorderPhase::Detected, false, 0, false, call},
      {false, 0ms, RecorderPhase::Idle, true, 0, false, call},
      {false, 0ms, RecorderPhase::Idle, false, 1, false, call},
  };
  for (const auto& c : cases) {
    const PageDecision decision =
        decide_download_page(c.after_start, c.since, c.phase, c.held, c.calls);
    EXPECT_EQ(decision.opens, c.opens) << c.since.count();
    EXPECT_EQ(decision.reason, c.reason) << c.since.count();
  }
}

}  // namespace
}  // namespace tessavon::update
