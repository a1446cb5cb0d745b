// The update archive's download from the stand-in maker site: the
// manifest's Linux entry, the archive's address rule, the 64 MiB cap
// (announced or received), a body cut short, a stalled answer, the
// redirects it follows, and the progress reports.

#include "update/download.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "build_config.hpp"
#include "support/maker_site.hpp"
#include "support/run_task.hpp"
#include "support/service_peer.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::update {
namespace {

using namespace std::chrono_literals;
using standin::Reply;
using testing::MakerSite;

TEST(ArchiveOffer, ReadsTheLinuxEntryOfTheManifest) {
  const std::string entry =
      R"("platforms":{"linux-x86_64":{"url":"https://x/a.tar.gz","signature":"c2ln"}})";
  auto offer = read_archive_offer(R"({"version":" 1.2.3 ",)" + entry + "}");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "1.2.3");
  EXPECT_EQ(offer->url, "https://x/a.tar.gz");
  EXPECT_EQ(offer->signature, "c2ln");
  const std::string bodies[] = {
      R"({"version":"1.2.3"})",
      R"({"version":"1.2.3","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
      R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"u"}}})",
      R"({"version":1,)" + entry + "}",
      R"({"version":"1.2.3","version":"1.2.4",)" + entry + "}",
      R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"u","url":"v","signature":"s"}}})",
      "[]",
  };
  for (const auto& body : bodies) {
    EXPECT_FALSE(read_archive_offer(body)) << body;
  }
}

TEST(ArchiveAddress, OnlyTheMakersLinuxFolder) {
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {MakerSite::url("/download/linux/tessavon-1.2.3-linux-x86_64.tar.gz"), true},
      {MakerSite::url("/download/linuxx/tessavon.tar.gz"), false},
      {MakerSite::url("/download/linux/"), false},
      {MakerSite::url("/download/tessavon.tar.gz"), false},
      {MakerSite::url("/download/linux/../mac/x.tar.gz"), false},
      {MakerSite::url("/download/linux/%2e%2e/x.tar.gz"), false},
      {"https://downloads." + std::string(build::kMakerDomain) + "/download/linux/a.tar.gz", false},
      {"http://" + std::string(build::kMakerDomain) + "/download/linux/a.tar.gz", false},
      {"https://" + std::string(build::kMakerDomain) + ":8443/download/linux/a.tar.gz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_linux_archive_address(c.url), c.accepted) << c.url;
}

class Download : public ::testing::Test {
 protected:
  Download() { testing::test_ca(); }
  ~Download() override { rt.stop(); }

  // The downloaded bytes, or the error.
  Result<std::string> download(const std::string& path, std::uint64_t limit = kArchiveLimit,
                               std::chrono::milliseconds stall = 30s) {
    DownloadSite options;
    options.proxies = site.proxies();
    options.limit = limit;
    options.stall = stall;
    std::string error;
    auto got = testing::run_task(rt, [&]() -> asio::awaitable<std::optional<std::string>> {
      ProgressReport progress = [this](std::optional<std::uint8_t> p) { reports.push_back(p); };
      auto file = co_await download_archive(rt.blocking(), options, MakerSite::url(path),
                                            dir.path(), std::move(progress));
      if (!file) {
        error = file.error();
        co_return std::nullopt;
      }
      auto bytes = file.value()->bytes();
      if (!bytes) {
        error = bytes.error();
        co_return std::nullopt;
      }
      co_return std::string(*bytes);
    });
    if (!got) return internal(error);
    return std::move(*got);
  }

  Runtime rt;
  testing::TempDir dir;
  MakerSite site;
  std::vector<std::optional<std::uint8_t>> reports;
};

TEST_F(Download, StreamsTheArchiveWithRisingProgressAndLeavesNoFileBehind) {
  const std::string body(300'000, 'a');
  site.server().always("GET", "/download/linux/a.tar.gz", Reply{200, {}, body});
  auto got = download("/download/linux/a.tar.gz");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, body);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), std::uint8_t{0});
  EXPECT_EQ(reports.back(), std::uint8_t{100});
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(Download, TheCapAnnouncedOrReceivedAndABodyCutShort) {
  const std::string path = "/download/linux/a.tar.gz";
  struct Case {
    const char* what;
    Reply reply;
    std::uint64_t limit;
    std::string error;  // empty: downloaded
  };
  Reply announced{200, {}, "small"};
  announced.announced_length = kArchiveLimit + 1;
  Reply cut{200, {}, std::string(5000, 'c')};
  cut.announced_length = 6000;
  Reply over{200, {}, std::string(1001, 'o')};
  over.chunked = true;
  Reply exact{200, {}, std::string(1000, 'e')};
  exact.chunked = true;
  Reply missing{404, {}, "no"};
  // A cap of several blocks of the body, the chunks' heads across the blocks'
  // edges.
  Reply over_blocks{200, {}, std::string(600'001, 'o')};
  over_blocks.chunked = true;
  over_blocks.chunk_size = 4093;
  Reply exact_blocks{200, {}, std::string(600'000, 'e')};
  exact_blocks.chunked = true;
  exact_blocks.chunk_size = 4093;
  const Case cases[] = {
      {"67,108,865 bytes announced", announced, kArchiveLimit, "the setup is larger than 64 MB"},
      {"a body cut short", cut, kArchiveLimit, "download stopped"},
      {"one byte over the cap, chunked", over, 1000, "the setup is larger than 64 MB"},
      {"exactly the cap, chunked", exact, 1000, ""},
      {"one byte over a cap of several blocks, chunked", over_blocks, 600'000,
       "the setup is larger than 64 MB"},
      {"exactly a cap of several blocks, chunked", exact_blocks, 600'000, ""},
      {"not found", missing, kArchiveLimit, "the archive was answered 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site.server().script("GET", path, c.reply);
    auto got = download(path, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->size(), c.limit);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
  }
}

TEST_F(Download, AStalledAnswerIsGivenUpAndASlowOneThatKeepsComingIsNot) {
  const std::string path = "/download/linux/a.tar.gz";
  struct Case {
    const char* what;
    Reply reply;
    std::chrono::milliseconds stall;
    std::string error;  // empty: downloaded
  };
  Reply silent{200, {}, "never"};
  silent.mode = Reply::Mode::Silent;
  Reply stops{200, {}, "abc"};
  stops.mode = Reply::Mode::Trickle;
  stops.trickle_every = 1h;
  // A hundred and twenty bytes 10 ms apart take longer than the stall limit
  // in all, but each comes well within it.
  Reply slow{200, {}, std::string(120, 's')};
  slow.mode = Reply::Mode::Trickle;
  slow.trickle_every = 10ms;
  const Case cases[] = {
      {"no answer", silent, 300ms, "the download stopped: nothing came for 300 ms"},
      {"a head, then nothing", stops, 300ms, "the download stopped: nothing came for 300 ms"},
      {"a slow body that keeps coming", slow, 1s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site.server().script("GET", path, c.reply);
    auto got = download(path, kArchiveLimit, c.stall);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.reply.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST_F(Download, FollowsOnlyTheMakersOwnRedirectsAndAtMostThree) {
  const std::string archive = "/download/linux/a.tar.gz";
  site.server().always("GET", archive, Reply{200, {}, "the archive"});
  // A chain of `hops` redirects on the maker's site ending at the archive.
  auto chain = [&](const std::string& name, int hops) {
    for (int hop = 1; hop <= hops; ++hop) {
      const std::string next =
          hop == hops ? archive : "/download/linux/" + name + std::to_string(hop + 1);
      site.server().always("GET", "/download/linux/" + name + std::to_string(hop),
                           Reply::redirect(302, MakerSite::url(next)));
    }
    return "/download/linux/" + name + "1";
  };
  auto away = [&](const std::string& name, const std::string& to) {
    site.server().always("GET", "/download/linux/" + name, Reply::redirect(302, to));
    return "/download/linux/" + name;
  };
  const std::string domain = build::kMakerDomain;
  const std::string refused = "a redirect away from https://" + domain + ", or too many";
  struct Case {
    const char* what;
    std::string path;
    std::string error;  // empty: downloaded
  };
  const Case cases[] = {
      {"three on the maker's site", chain("three", 3), ""},
      {"four on the maker's site", chain("four", 4), refused},
      {"to another host", away("other", "https://elsewhere.example" + archive), refused},
      {"to a subdomain", away("sub", "https://www." + domain + archive), refused},
      {"to plain http", away("plain", "http://" + domain + archive),
       "a redirect from https to http was refused"},
      {"to another port", away("port", "https://" + domain + ":8443" + archive), refused},
      {"to someone's account on it", away("user", "https://user@" + domain + archive),
       "the address carries a user name"},
  };
  auto archive_requests = [&] {
    const auto received = site.server().received();
    return std::count_if(received.begin(), received.end(),
                         [&](const standin::Received& r) { return r.path == archive; });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = archive_requests();
    auto got = download(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, "the archive");
      EXPECT_EQ(archive_requests(), before + 1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
      EXPECT_EQ(archive_requests(), before);
    }
  }
}

TEST_F(Download, TheWholeCapDownloads) {
  const std::string body(kArchiveLimit, 'z');
  site.server().always("GET", "/download/linux/a.tar.gz", Reply{200, {}, body});
  auto got = download("/download/linux/a.tar.gz");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), kArchiveLimit);
}

}  // namespace
}  // namespace tessavon::update
