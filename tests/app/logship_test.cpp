#include "app/logship.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/service_peer.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using standin::Reply;

TEST(Redaction, Table) {
  std::pair<std::string, std::string> cases[] = {
      {"a.b@c.example.", "[email]."},
      {"x@y.c", "x@y.c"},
      {"x@.ab", "x@.ab"},
      {"a@@b.cd", "a@@b.cd"},
      {"x@y.ab-c", "[email]-c"},
      {"mail me@home.example now", "mail [email] now"},
      {"https://h/p?q=1 rest", "https://h/p?\xE2\x80\xA6 rest"},
      {"https://h/? x", "https://h/?\xE2\x80\xA6 x"},
      {"HTTPS://h/?q", "HTTPS://h/?q"},
      {"wss://h/ws#frag", "wss://h/ws#\xE2\x80\xA6"},
      {"see /Users/alice/x", "see /Users/[user]/x"},
      {"a/users/bob", "a/users/bob"},
      {"=/users/bob", "=/users/[user]"},
      {"C:\\Users\\Jane Doe\\Docs", "C:\\Users\\[user]\\Docs"},
      {"C:\\Users\\" + std::string(70, 'n') + " rest", "C:\\Users\\[user] rest"},
      {"/home/alice/x", "/home/[user]/x"},
      {"open '/home/bob/notes.txt'", "open '/home/[user]/notes.txt'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_log_text(in), out) << in;
}

TEST(FitUpload, Boundaries) {
  auto lines = [](std::size_t n) {
    std::string text;
    while (text.size() + 10 <= n) text += "123456789\n";
    text += std::string(n - text.size(), 'x');
    return text;
  };
  EXPECT_EQ(kOlderLinesNotice.size(), 93u);
  auto exact = lines(600'000);
  EXPECT_EQ(fit_upload(exact, 1000), exact);
  auto fits = lines(599'907);
  EXPECT_EQ(fit_upload(fits, kShipWindow + 1), std::string(kOlderLinesNotice) + fits);
  for (std::size_t n : {599'908u, 600'000u, 700'000u}) {
    auto cut = fit_upload(lines(n), kShipWindow + 1);
    EXPECT_LE(cut.size(), kUploadLimit) << n;
    EXPECT_EQ(cut.substr(0, 93), kOlderLinesNotice);
    EXPECT_EQ(cut[93], '1') << n;  // starts at a whole line
  }
  // A cut inside a multi-byte character moves to its end, then to the next line.
  std::string wide = std::string(10, 'a') + "\xC3\xA9" + std::string(599'906, 'b') + "\nlast\n";
  auto cut = fit_upload(wide, kShipWindow + 1);
  EXPECT_EQ(cut, std::string(kOlderLinesNotice) + "last\n");
}

TEST(Place, BrokenRecordsGetAFreshId) {
  testing::TempDir dir;
  auto path = dir / "logship.json";
  const std::regex id("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  for (std::string bad :
       std::vector<std::string>{R"({"install_id":"a_b","head":"h","sent_to":5})",
                                R"({"install_id":")" + std::string(65, 'a') + R"(","sent_to":5})",
                                R"({"install_id":"ok","install_id":"ok"})", "", "[]"}) {
    testing::write_file(path, bad);
    Place place = read_place(path);
    EXPECT_TRUE(std::regex_match(place.install_id, id)) << bad;
    EXPECT_EQ(place.sent_to, 0u);
    EXPECT_EQ(testing::read_file(path),
              R"({"install_id":")" + place.install_id + R"(","head":"","sent_to":0})");
  }
  testing::write_file(path, R"({"install_id":"my-id","sent_to":7,"other":1})");
  EXPECT_EQ(read_place(path).sent_to, 7u);
}

TEST(Place, ANamedPipeInItsPlaceIsNotWaitedOn) {
  testing::TempDir dir;
  const auto path = dir / "logship.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return read_place(path); });
  if (reading.wait_for(20s) != std::future_status::ready) {
    // Let the stuck reader go (a writer opens the pipe and closes it) before failing.
    ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "the start waited on the pipe";
  }
  EXPECT_FALSE(reading.get().install_id.empty());
  EXPECT_EQ(std::filesystem::status(path).type(), std::filesystem::file_type::fifo);
}

TEST(SkipUnsentLog, MarksTheLastCompleteLine) {
  testing::TempDir dir;
  auto log = dir / "tessavon.log", place = dir / "logship.json";
  testing::write_file(log, "first\nsecond\nunfinished");
  skip_unsent_log(log, place);
  EXPECT_EQ(read_place(place).sent_to, 13u);
  EXPECT_EQ(read_place(place).head, "first");
  testing::write_file(log, std::string(70'000, 'x'));
  skip_unsent_log(log, place);
  EXPECT_EQ(read_place(place).sent_to, 70'000u);
}

class LogShipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_ca();
    server = testing::https_standin();
    shared = AppState::load(dir / "config", dir / "models", rt.executor());
    (void)change_settings(*shared, [&](Settings& s) {
      s.app_origin = server->origin();
      s.send_logs = true;
    });
    shared->token.set_token(kToken);
    options.wait = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
  }

  void cycle() {
    testing::run_task(rt, [&]() -> asio::awaitable<bool> {
      co_await ship_logs_once(*shared, rt.blocking(), log, place, note, options);
      co_return true;
    });
  }

  std::vector<std::string> uploads() const {
    std::vector<std::string> out;
    for (const auto& r : server->received("/v1/desktop/logs")) {
      out.push_back(nlohmann::json::parse(r.body).at("text").get<std::string>());
    }
    return out;
  }

  static constexpr const char* kToken = "ls-tok-71c2";
  testing::TempDir dir;
  std::filesystem::path log = dir / "tessavon.log", place = dir / "logship.json";
  Runtime rt;
  std::unique_ptr<standin::Server> server;
  std::shared_ptr<AppState> shared;
  std::optional<std::string> note;
  ApiOptions options;
};

TEST_F(LogShipTest, TheWindowAndTheMarkFollowTheAnswers) {
  testing::LogCapture capture;
  testing::write_file(log, "2026-03-01 start\nuser a@b.example in /home/alice/x\nhalf");
  server->script("POST", "/v1/desktop/logs", Reply::json(500, R"({"detail":"down"})"));
  server->script("POST", "/v1/desktop/logs", Reply::json(500, R"({"detail":"down"})"));
  server->script("POST", "/v1/desktop/logs", Reply::json(500, R"({"detail":"down"})"));
  cycle();
  cycle();
  cycle();
  cycle();  // succeeds
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& text : sent) {
    EXPECT_EQ(text, "2026-03-01 start\nuser [email] in /home/[user]/x\n");
  }
  int notes = 0;
  for (const auto& line : capture.lines()) {
    if (line.find("the app's log was not sent this time: down") != std::string::npos) ++notes;
  }
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(read_place(place).sent_to, 51u);
  auto body = nlohmann::json::parse(server->received("/v1/desktop/logs").back().body);
  EXPECT_EQ(body.at("app_version"), build::kVersion);
  EXPECT_EQ(body.at("os").get<std::string>().rfind("linux", 0), 0u);
  EXPECT_EQ(server->received("/v1/desktop/logs").back().headers.at("authorization"),
            std::string("Bearer ") + kToken);

  // Nothing new: nothing sent. A 413 passes the chunk over; a 401 keeps it.
  cycle();
  EXPECT_EQ(uploads().size(), 4u);
  testing::write_file(log,
                      "2026-03-01 start\nuser a@b.example in /home/alice/x\nhalf done\nnext\n");
  server->script("POST", "/v1/desktop/logs", Reply::json(401, "{}"));
  cycle();
  EXPECT_EQ(read_place(place).sent_to, 51u);
  server->script("POST", "/v1/desktop/logs", Reply::json(413, R"({"detail":"too big"})"));
  cycle();
  EXPECT_EQ(uploads().back(), "half done\nnext\n");
  EXPECT_EQ(read_place(place).sent_to, 66u);
  EXPECT_TRUE(capture.contains("part of the app's log was refused and passed over: too big"));

  // A new first line: from the start again.
  testing::write_file(log, "2026-03-02 again\n");
  cycle();
  EXPECT_EQ(uploads().back(), "2026-03-02 again\n");
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find(kToken), std::string::npos);
}

TEST_F(LogShipTest, AWindowOfUnsentBytes) {
  std::string head = "2026-03-01 head\n";
  auto make = [&](std::size_t unsent) {
    std::string text = head;
    std::string body;
    while (body.size() + 17 <= unsent) body += "line of fifteen\n";
    body = std::string(unsent - body.size() - 1, 'z') + "\n" + body;
    return text + body;
  };
  // Mark after the head, then exactly the window unsent: whole, no notice.
  testing::write_file(log, make(kShipWindow));
  save_place(Place{"id-1", "2026-03-01 head", head.size()}, place);
  cycle();
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].size(), kShipWindow);
  EXPECT_NE(uploads()[0].rfind(std::string(kOlderLinesNotice), 0), 0u);

  // One byte more: the window's first partial line is dropped, the notice leads.
  testing::write_file(log, make(kShipWindow + 1));
  save_place(Place{"id-1", "2026-03-01 head", head.size()}, place);
  cycle();
  ASSERT_EQ(uploads().size(), 2u);
  EXPECT_EQ(uploads()[1].rfind(std::string(kOlderLinesNotice), 0), 0u);
  EXPECT_EQ(uploads()[1].substr(93, 16), "line of fifteen\n");

  // No line feed at all in what is unsent: nothing goes.
  testing::write_file(log, head + "no end yet");
  save_place(Place{"id-1", "2026-03-01 head", head.size()}, place);
  cycle();
  EXPECT_EQ(uploads().size(), 2u);
}

TEST_F(LogShipTest, SendingOffOnlyMovesTheMarkAndSignedOutDoesNothing) {
  testing::write_file(log, "2026-03-01 a\nb\n");
  shared->settings.change([](Settings& s) { s.send_logs = false; });
  cycle();
  EXPECT_EQ(read_place(place).sent_to, 15u);
  shared->settings.change([](Settings& s) { s.send_logs = true; });
  shared->token.set_token(std::nullopt);
  testing::write_file(log, "2026-03-01 a\nb\nc\n");
  cycle();
  EXPECT_EQ(read_place(place).sent_to, 15u);
  EXPECT_TRUE(uploads().empty());
}

// Sending switched off and on again while an upload is on its way: what was
// written meanwhile stays unsent, the upload's older mark notwithstanding.
// The service holds its answer until long after the switch.
TEST_F(LogShipTest, LinesWrittenWhileSendingWasOffStayUnsentWhenItComesBackDuringAnUpload) {
  const std::string sent = "2026-03-01 a\nb\n";
  const std::string while_off = "written while sending was off\n";
  testing::write_file(log, sent);
  Reply slow = Reply::json(200, "{}");
  slow.delay = 3s;
  server->script("POST", "/v1/desktop/logs", slow);
  auto upload = std::async(std::launch::async, [this] { cycle(); });
  ASSERT_TRUE(testing::eventually([&] { return server->received("/v1/desktop/logs").size() == 1; },
                                  20s, "the upload to reach the service"));
  shared->settings.change([](Settings& s) { s.send_logs = false; });
  testing::write_file(log, sent + while_off);
  // The settings command switching it on again.
  skip_unsent_log(log, place);
  shared->settings.change([](Settings& s) { s.send_logs = true; });
  upload.get();
  ASSERT_EQ(uploads(), std::vector<std::string>{sent});
  EXPECT_EQ(read_place(place).sent_to, sent.size() + while_off.size());
  cycle();
  EXPECT_EQ(uploads().size(), 1u);
  testing::write_file(log, sent + while_off + "later\n");
  cycle();
  EXPECT_EQ(uploads().back(), "later\n");
}

}  // namespace
}  // namespace tessavon
