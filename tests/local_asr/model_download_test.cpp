#include "local_asr/model_download.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "standin/standin.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::local_asr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using standin::Reply;
using ::tessavon::testing::read_file;
using ::tessavon::testing::run_task;
using ::tessavon::testing::TempDir;
using ::tessavon::testing::write_file;

std::string md5_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string content(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 31 % 251);
  return out;
}

class ModelDownloadTest : public ::testing::Test {
 protected:
  ModelDownloadTest() {
    (void)token->set_token(std::string("tok-123"));
    options.site = server.origin();
    options.table.rows = {
        {"tessavon-2-light", "fast.bin", fast.size(), md5_of(fast)},
        {"tessavon-6", "accurate.bin", accurate.size(), md5_of(accurate)},
    };
    options.table.earlier_files = {"old-a.bin", "old-b.bin"};
  }

  std::string path_of(const ModelRow& row) { return "/models/" + row.md5 + "/" + row.file; }
  void serve(const ModelRow& row, const std::string& body) {
    Reply reply;
    reply.body = body;
    server.always("GET", path_of(row), reply);
  }
  void cycle() {
    net::HttpClient client(rt.blocking(), 10s);
    run_task(rt, [&]() -> asio::awaitable<bool> {
      co_await check_speech_models(models, ports, client, options);
      co_return true;
    });
  }
  ModelStatus status() { return model_status->get(); }

  Runtime rt;
  TempDir dir;
  fs::path models = dir / "models";
  standin::Server server;
  std::shared_ptr<TokenStore> token = std::make_shared<TokenStore>(nullptr, std::nullopt);
  bool live_transcript = true;
  std::shared_ptr<Guarded<ModelStatus>> model_status = std::make_shared<Guarded<ModelStatus>>();
  int news = 0;  // the changes told, the bytes of a running download aside
  ModelDownloadPorts ports{token, [this] { return live_transcript; }, model_status,
                           [this] { ++news; }};
  std::string fast = content(2'500'000, 'a');
  std::string accurate = content(1'200'000, 'b');
  ModelDownloadOptions options;
};

TEST_F(ModelDownloadTest, DownloadsBothWithTheTokenAndRemovesEarlierFiles) {
  serve(options.table.rows[0], fast);
  serve(options.table.rows[1], accurate);
  write_file(models / "old-a.bin", "old");
  ::tessavon::testing::LogCapture log;
  cycle();
  EXPECT_EQ(read_file(models / "fast.bin"), fast);
  EXPECT_EQ(read_file(models / "accurate.bin"), accurate);
  EXPECT_FALSE(fs::exists(models / "fast.bin.part"));
  EXPECT_FALSE(fs::exists(models / "old-a.bin"));
  auto s = status();
  EXPECT_TRUE(s.fast_ready && s.accurate_ready);
  EXPECT_FALSE(s.downloading);
  EXPECT_FALSE(s.error);
  // Each model's start and its end: the megabytes between are not told.
  EXPECT_EQ(news, 4);
  auto got = server.received(path_of(options.table.rows[0]));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers["authorization"], "Bearer tok-123");
  EXPECT_TRUE(log.contains("downloading the tessavon-2-light speech model (2 MB)"));
  EXPECT_TRUE(log.contains("the tessavon-6 speech model is ready"));
  EXPECT_TRUE(log.contains("removed the earlier speech model old-a.bin"));
  EXPECT_FALSE(log.contains("old-b.bin"));  // a removal that fails is silent

  auto present = present_models(models, options.table);
  ASSERT_TRUE(present);
  EXPECT_EQ(present->fast, models / "fast.bin");
  EXPECT_EQ(present->accurate, models / "accurate.bin");
}

TEST_F(ModelDownloadTest, AFileOneByteShortIsFetchedAgainARightSizedOneIsNot) {
  serve(options.table.rows[0], fast);
  write_file(models / "fast.bin", fast.substr(1));
  write_file(models / "accurate.bin", std::string(accurate.size(), 'z'));  // size only is checked
  EXPECT_FALSE(present_models(models, options.table));
  cycle();
  EXPECT_EQ(read_file(models / "fast.bin"), fast);
  EXPECT_TRUE(server.received(path_of(options.table.rows[1])).empty());
  EXPECT_TRUE(status().accurate_ready);
}

TEST_F(ModelDownloadTest, WithOnlyTheAccurateModelNothingIsPresent) {
  write_file(models / "accurate.bin", accurate);
  EXPECT_FALSE(present_models(models, options.table));
  write_file(models / "fast.bin", fast);
  auto present = present_models(models, options.table);
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->accurate);
}

TEST_F(ModelDownloadTest, ARefusalAsksForSignInAndIsTriedAgainNextCycle) {
  for (unsigned code : {401u, 403u}) {
    server.script("GET", path_of(options.table.rows[0]), Reply::json(code, "{}"));
    cycle();
    auto s = status();
    EXPECT_EQ(
        s.error,
        "the speech model is for signed-in customers: sign in to Tessavon and it will download");
    EXPECT_FALSE(s.downloading);
    EXPECT_FALSE(s.fast_ready);
    EXPECT_FALSE(fs::exists(models / "fast.bin.part"));
  }
  EXPECT_TRUE(server.received(path_of(options.table.rows[1])).empty());  // stops at the failed row
  serve(options.table.rows[0], fast);
  serve(options.table.rows[1], accurate);
  cycle();
  EXPECT_TRUE(status().fast_ready);
  EXPECT_FALSE(status().error);
  EXPECT_EQ(server.received(path_of(options.table.rows[0])).size(), 3u);
}

TEST_F(ModelDownloadTest, OtherFailuresTellTheirSentence) {
  server.script("GET", path_of(options.table.rows[0]), Reply::json(500, "{}"));
  cycle();
  EXPECT_EQ(status().error, "the speech model could not be downloaded (HTTP 500)");
  options.site = "http://127.0.0.1:" + std::to_string(standin::closed_port());
  cycle();
  EXPECT_EQ(status().error->rfind("the speech model could not be downloaded: ", 0), 0u);
}

// A build without the model's digest cannot check a download, so it asks for
// none, and says why once however many cycles pass, as the build's way and
// not as a failure.
TEST_F(ModelDownloadTest, WithoutTheDigestNothingIsFetchedAndTheReasonIsLoggedOnce) {
  const std::string why =
      "local_asr: info: this build downloads no speech model (it has no checksum to check one "
      "with), so the service writes the live transcript";
  options.table.rows[0].md5.clear();
  ::tessavon::testing::LogCapture log;
  for (int i = 0; i < 3; ++i) cycle();
  // The panel shows it inside its own sentence: "Tessavon's speech model
  // could not be downloaded yet (...)".
  EXPECT_EQ(status().error,
            "this copy of Tessavon was built without the model's checksum, so it cannot check a "
            "download");
  EXPECT_FALSE(status().downloading);
  EXPECT_FALSE(fs::exists(models / "fast.bin.part"));
  EXPECT_TRUE(server.received("/models//fast.bin").empty());
  EXPECT_TRUE(server.received(path_of(options.table.rows[1])).empty());
  const auto lines = log.lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.find(why) != std::string::npos; }),
      1);
  EXPECT_FALSE(log.contains("downloading the tessavon-2-light"));
}

TEST_F(ModelDownloadTest, ADamagedDownloadIsRemoved) {
  std::string other = content(fast.size(), 'q');
  const std::pair<std::string, std::string> cases[] = {
      {other, fmt::format("the speech model arrived damaged ({} bytes, MD5 {}); it will be fetched "
                          "again",
                          other.size(), md5_of(other))},
      {fast.substr(10), fmt::format("the speech model arrived damaged ({} bytes, MD5 {}); it will "
                                    "be fetched again",
                                    fast.size() - 10, md5_of(fast.substr(10)))},
  };
  for (const auto& [body, error] : cases) {
    serve(options.table.rows[0], body);
    cycle();
    EXPECT_EQ(status().error, error);
    EXPECT_FALSE(fs::exists(models / "fast.bin.part"));
    EXPECT_FALSE(fs::exists(models / "fast.bin"));
  }
}

TEST_F(ModelDownloadTest, ALongerBodyStopsOnceItPassesTheSize) {
  serve(options.table.rows[0], fast + std::string(20'000'000, 'x'));
  cycle();
  ASSERT_TRUE(status().error);
  const std::string prefix = "the speech model arrived damaged (";
  ASSERT_EQ(status().error->rfind(prefix, 0), 0u) << *status().error;
  auto total = std::stoull(status().error->substr(prefix.size()));
  EXPECT_GT(total, fast.size());
  EXPECT_LT(total, fast.size() + 1'000'000);  // reading stopped, not the whole body
  EXPECT_FALSE(fs::exists(models / "fast.bin.part"));
}

TEST_F(ModelDownloadTest, ARedirectToAnotherHostCarriesNoToken) {
  standin::Server cdn;
  Reply file;
  file.body = fast;
  const auto& row = options.table.rows[0];
  cdn.always("GET", path_of(row), file);
  // "localhost" and "127.0.0.1" are different hosts to the client.
  server.always(
      "GET", path_of(row),
      Reply::redirect(302, "http://localhost:" + std::to_string(cdn.port()) + path_of(row)));
  serve(options.table.rows[1], accurate);
  cycle();
  EXPECT_EQ(read_file(models / "fast.bin"), fast);
  EXPECT_EQ(server.received(path_of(row))[0].headers["authorization"], "Bearer tok-123");
  auto at_cdn = cdn.received(path_of(row));
  ASSERT_EQ(at_cdn.size(), 1u);
  EXPECT_EQ(at_cdn[0].headers.count("authorization"), 0u);
}

TEST_F(ModelDownloadTest, WithoutTheLiveTranscriptNothingHappens) {
  serve(options.table.rows[0], fast);
  write_file(models / "accurate.bin", accurate);
  live_transcript = false;
  cycle();
  EXPECT_TRUE(server.received().empty());
  EXPECT_EQ(status(), ModelStatus{});
}

TEST_F(ModelDownloadTest, WithoutATokenTheRequestCarriesNone) {
  (void)token->set_token(std::nullopt);
  server.script("GET", path_of(options.table.rows[0]), Reply::json(401, "{}"));
  cycle();
  EXPECT_EQ(server.received(path_of(options.table.rows[0]))[0].headers.count("authorization"), 0u);
}

TEST(TokenRoute, OnlyHttpsOrLoopbackCarriesIt) {
  const std::pair<std::string, bool> cases[] = {
      {"https://download.example/models/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://localhost/x", true},
      {"http://[::1]:9/x", true},
      {"http://download.example/x", false},
      {"http://10.0.0.1/x", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://127.0.0.1.evil.example:80/x", false},
      {"ftp://localhost/x", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(net::may_carry_token(url), allowed) << url;
}

TEST(CpuFeatures, TheBuildMachineHasWhatItCompiledFor) {
  EXPECT_TRUE(missing_cpu_features().empty());
}

}  // namespace
}  // namespace tessavon::local_asr
