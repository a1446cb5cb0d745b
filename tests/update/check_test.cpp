// The update check against the maker's site on loopback: the manifest's
// shapes, its answers, redirects, its size cap and a stall.

#include "update/check.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "build_config.hpp"
#include "support/log_capture.hpp"
#include "support/maker_site.hpp"
#include "support/run_task.hpp"
#include "support/service_peer.hpp"
#include "update/maker_site.hpp"
#include "update/version.hpp"

namespace tessavon::update {
namespace {

using namespace std::chrono_literals;
using standin::Reply;
using testing::MakerSite;
using testing::next_version;

const std::string kManifest = "/desktop/latest-linux.json";

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override { testing::test_ca(); }

  std::optional<Latest> check(std::chrono::milliseconds timeout = 5s,
                              std::string not_offered = {}) {
    CheckSite here{MakerSite::url(kManifest), build::kVersion, site.proxies(), timeout,
                   std::move(not_offered)};
    return testing::run_task(rt, [&]() -> asio::awaitable<std::optional<Latest>> {
      co_return co_await check_for_update(rt.blocking(), here);
    });
  }

  Runtime rt;
  MakerSite site;
};

TEST_F(UpdateCheck, ReadsTheOfferAndKeepsOnlyTheMakersOwnPages) {
  const std::string v = next_version();
  const std::string maker = build::kMakerDomain;
  const std::string own = "https://" + maker + "/download/notes";
  const std::string page = maker_download_page();
  struct Case {
    std::string body;
    std::optional<Latest> offer;
  };
  const Case cases[] = {
      {R"({"version":")" + v + R"(","url":")" + own + R"("})", Latest{v, own}},
      {R"({"version":" )" + v + R"(\n"})", Latest{v, page}},
      {R"({"version":")" + v + R"(","url":null})", Latest{v, page}},
      {R"([")" + v + R"("])", Latest{v, page}},
      {R"([")" + v + R"(",")" + own + R"("])", Latest{v, own}},
      {R"({"version":")" + v + R"(","url":"http://)" + maker + R"(/download"})", Latest{v, page}},
      {R"({"version":")" + v + R"(","url":"https://www.)" + maker + R"(/download"})",
       Latest{v, page}},
      {R"({"version":")" + v + R"(","url":"https://)" + maker + R"(:8443/download"})",
       Latest{v, page}},
      {R"({"version":")" + v + R"(","url":"https://u@)" + maker + R"(/download"})",
       Latest{v, page}},
      {R"({"version":")" + v + R"(","url":"https://)" + maker + R"(:443/d"})",
       Latest{v, "https://" + maker + ":443/d"}},
      {R"({"version":")" + v + R"(","version":")" + v + R"("})", std::nullopt},
      {R"({"version":")" + std::string(build::kVersion) + R"("})", std::nullopt},
      {R"({"version":")" + v + R"(-beta"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    site.server().script("GET", kManifest, Reply::json(200, c.body));
    EXPECT_EQ(check(), c.offer) << c.body;
  }
  // Each was one plain GET of the manifest.
  const auto asked = site.server().received(kManifest);
  ASSERT_EQ(asked.size(), std::size(cases));
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].headers.at("host"), maker);
}

// A version that did not start here, after which this one was put back, is
// no offer in this run; a later one is.
TEST_F(UpdateCheck, TheVersionThatWasPutBackIsNoOffer) {
  const std::string failed = next_version();
  struct Case {
    std::string offered;
    bool offer;
  };
  const Case cases[] = {{failed, false}, {" " + failed + "\n", false}, {"99.0.0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    testing::LogCapture log;
    site.server().script(
        "GET", kManifest,
        Reply::json(200, R"({"version":)" + nlohmann::json(c.offered).dump() + "}"));
    const auto offer = check(5s, failed);
    EXPECT_EQ(offer.has_value(), c.offer);
    EXPECT_EQ(log.contains("Tessavon " + failed +
                           " is not offered: it did not start here, and this version was put back"),
              !c.offer);
  }
}

TEST_F(UpdateCheck, AnAnswerOutside2xxOrNoAnswerGivesNoOfferAndOneLine) {
  const std::string body = R"({"version":")" + next_version() + R"("})";
  for (unsigned status : {304u, 404u, 500u}) {
    testing::LogCapture log;
    Reply reply = Reply::json(status, body);
    site.server().script("GET", kManifest, reply);
    EXPECT_EQ(check(), std::nullopt) << status;
    auto lines = log.lines();
    std::erase_if(
        lines, [](const std::string& line) { return line.find("::update:") == std::string::npos; });
    ASSERT_EQ(lines.size(), 1u) << status;
    EXPECT_NE(lines[0].find("the update check was answered " + std::to_string(status)),
              std::string::npos)
        << lines[0];
  }
  testing::LogCapture log;
  Reply stall = Reply::json(200, body);
  stall.mode = Reply::Mode::Silent;
  site.server().script("GET", kManifest, stall);
  EXPECT_EQ(check(300ms), std::nullopt);
  auto lines = log.lines();
  std::erase_if(
      lines, [](const std::string& line) { return line.find("::update:") == std::string::npos; });
  EXPECT_EQ(lines, std::vector<std::string>{
                       "tessavon_desktop_lib::update: info: the update check did not get an "
                       "answer: the request timed out"});
}

TEST_F(UpdateCheck, ARepeatedKeyOrABodyAboveOneMebibyteGivesNoOffer) {
  const std::string v = next_version();
  // The cap itself: a manifest padded to exactly 1 MiB is read, one byte more is not.
  const std::string head = R"({"version":")" + v + R"(","notes":")";
  const std::string tail = R"("})";
  const std::string fits =
      head + std::string(kManifestLimit - head.size() - tail.size(), 'n') + tail;
  ASSERT_EQ(fits.size(), kManifestLimit);
  site.server().script("GET", kManifest, Reply::json(200, fits));
  EXPECT_EQ(check(), (Latest{v, maker_download_page()}));
  site.server().script(
      "GET", kManifest,
      Reply::json(200,
                  head + std::string(kManifestLimit - head.size() - tail.size() + 1, 'n') + tail));
  EXPECT_EQ(check(), std::nullopt);
}

TEST_F(UpdateCheck, FollowsThreeRedirectsOnTheMakersSiteAndNoMore) {
  const std::string body = R"({"version":")" + next_version() + R"("})";
  site.server().script("GET", kManifest, Reply::redirect(302, MakerSite::url("/r1")));
  site.server().script("GET", "/r1", Reply::redirect(302, "/r2"));
  site.server().script("GET", "/r2", Reply::redirect(302, MakerSite::url("/r3")));
  site.server().script("GET", "/r3", Reply::json(200, body));
  EXPECT_TRUE(check());

  testing::LogCapture log;
  site.server().script("GET", kManifest, Reply::redirect(302, "/s1"));
  site.server().script("GET", "/s1", Reply::redirect(302, "/s2"));
  site.server().script("GET", "/s2", Reply::redirect(302, "/s3"));
  site.server().script("GET", "/s3", Reply::redirect(302, "/s4"));
  site.server().script("GET", "/s4", Reply::json(200, body));
  EXPECT_EQ(check(), std::nullopt);
  EXPECT_TRUE(site.server().received("/s4").empty());
  EXPECT_TRUE(log.contains("a redirect away from " + maker_origin() + ", or too many"));

  // Away from the maker's https site: not even asked.
  auto elsewhere = testing::https_standin();
  elsewhere->always("GET", kManifest, Reply::json(200, body));
  site.server().script("GET", kManifest, Reply::redirect(302, elsewhere->origin() + kManifest));
  EXPECT_EQ(check(), std::nullopt);
  EXPECT_TRUE(elsewhere->received().empty());
}

}  // namespace
}  // namespace tessavon::update
