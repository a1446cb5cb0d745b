// The updater with the recorder's channel in the test's hands: the
// background check on the maker's site, and Download pressed in a build
// without the in-app download, which opens the download page only as the
// quick answer to a press while no call is on.

#include "update/updater.hpp"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "build_config.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/maker_site.hpp"
#include "support/run_task.hpp"
#include "support/service_peer.hpp"
#include "support/signed_in_shared.hpp"
#include "support/temp_dir.hpp"
#include "update/maker_site.hpp"
#include "update/version.hpp"

namespace tessavon::update {
namespace {

using namespace std::chrono_literals;
using standin::Reply;
using testing::MakerSite;
using testing::next_version;
using Kind = DownloadState::Kind;

const std::string kManifest = "/desktop/latest-linux.json";

// A monotonic clock that moves on by `step` every time it is read.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  std::chrono::system_clock::time_point wall() const override {
    return std::chrono::system_clock::time_point(1'772'357'400'000ms);
  }
  std::chrono::steady_clock::time_point mono() const override {
    return std::chrono::steady_clock::time_point(step_ * reads_.fetch_add(1));
  }

 private:
  std::chrono::milliseconds step_;
  mutable std::atomic<long> reads_{1};
};

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    testing::test_ca();
    shared = testing::signed_in_shared(dir.path(), rt.executor(), Settings{}, inbox);
  }
  ~UpdaterTest() override { rt.stop(); }

  std::unique_ptr<DesktopUpdater> updater(const Clock& clock, CheckSchedule schedule = {}) {
    UpdaterOptions options;
    options.site = CheckSite{MakerSite::url(kManifest), build::kVersion, site.proxies(), 5s};
    options.schedule = schedule;
    options.clock = &clock;
    options.open_url = [this](const std::string& url) -> Status {
      std::lock_guard lock(mutex);
      opened.push_back(url);
      return {};
    };
    return std::make_unique<DesktopUpdater>(*shared, rt.executor(), rt.blocking(), options);
  }

  RecorderCommand next_command() {
    auto command =
        testing::run_task(rt, [this]() -> asio::awaitable<std::optional<RecorderCommand>> {
          co_return co_await inbox->receive();
        });
    return std::move(command.value());
  }

  std::vector<std::string> pages() {
    std::lock_guard lock(mutex);
    return opened;
  }

  Runtime rt;
  testing::TempDir dir;
  MakerSite site;
  std::optional<CommandReceiver> inbox;
  std::shared_ptr<AppState> shared;
  std::mutex mutex;
  std::vector<std::string> opened;
};

TEST_F(UpdaterTest, TheCheckHandsTheOfferToTheRecorderAndRunsAgainWhenWoken) {
  const std::string v = next_version();
  const std::string page = MakerSite::url("/download/notes");
  site.server().always("GET", kManifest,
                       Reply::json(200, R"({"version":")" + v + R"(","url":")" + page + R"("})"));
  SteppingClock clock(1ms);
  auto it = updater(clock, CheckSchedule{0ms, 1h});
  it->start_check();
  RecorderCommand found = next_command();
  ASSERT_TRUE(std::holds_alternative<RecorderCommand::UpdateFound>(found.kind));
  EXPECT_EQ(std::get<RecorderCommand::UpdateFound>(found.kind).latest, (Latest{v, page}));
  EXPECT_TRUE(shared->last_update_check.get());
  EXPECT_EQ(site.server().received(kManifest).size(), 1u);

  // The next check is an hour away unless the check is woken; a wake while
  // the task is not yet waiting is lost, so it is raised until it lands.
  EXPECT_TRUE(testing::eventually(
      [&] {
        shared->update_wake.signal();
        return site.server().received(kManifest).size() >= 2;
      },
      30s, "the check woken"));
  RecorderCommand again = next_command();
  EXPECT_TRUE(std::holds_alternative<RecorderCommand::UpdateFound>(again.kind));
}

TEST_F(UpdaterTest, WithoutTheInAppDownloadThePageOpensOnlyAsTheQuickAnswerWithNoCall) {
  const std::string v = next_version();
  const std::string own = MakerSite::url("/download/notes");
  struct Case {
    const char* what;
    std::chrono::milliseconds step;  // from the press to the failure
    std::string url;                 // the offer's
    std::size_t calls;
    bool opens;
    std::string line;
  };
  const Case cases[] = {
      {"at once", 0ms, own, 0, true, "opening the download page"},
      {"exactly ten seconds", 10'000ms, own, 0, true, "opening the download page"},
      {"not a maker page", 0ms, "https://elsewhere.test/x", 0, true, "opening the download page"},
      {"too late", 10'001ms, own, 0, false,
       "the answer came too long after the press, so the download page is only offered"},
      {"a call seen", 0ms, own, 1, false, "a call is on, so the download page is only offered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shared->status.change([&](RecorderSnapshot& b) {
      b.update = Latest{v, c.url};
      b.calls.assign(c.calls, CallEntry{});
    });
    SteppingClock clock(c.step);
    auto it = updater(clock);
    testing::LogCapture log;
    const auto before = pages().size();
    it->download_pressed();
    RecorderCommand report = next_command();
    ASSERT_TRUE(std::holds_alternative<RecorderCommand::UpdateProgress>(report.kind));
    const DownloadState state = std::get<RecorderCommand::UpdateProgress>(report.kind).state;
    EXPECT_EQ(state.kind, Kind::Website);
    EXPECT_EQ(state.opened, c.opens);
    EXPECT_TRUE(
        log.contains("the update did not download inside the app (the updater did not "
                     "start with the app); " +
                     c.line));
    const auto now = pages();
    if (c.opens) {
      ASSERT_EQ(now.size(), before + 1);
      EXPECT_EQ(now.back(), c.url == own ? own : maker_download_page());
      EXPECT_EQ(it->page_opened_version(), v);
    } else {
      EXPECT_EQ(now.size(), before);
      EXPECT_EQ(it->page_opened_version(), std::nullopt);
    }
    // The manifest is not read for a download this build cannot make.
    EXPECT_TRUE(site.server().received().empty());
  }
}

TEST_F(UpdaterTest, APressWithNoOfferOrDuringARecordingStartsNothing) {
  SteppingClock clock(0ms);
  auto it = updater(clock);
  it->download_pressed();  // no offer
  shared->status.change([&](RecorderSnapshot& b) {
    b.update = Latest{next_version(), maker_download_page()};
    b.phase = RecorderPhase::Recording;
  });
  testing::LogCapture log;
  it->download_pressed();
  EXPECT_TRUE(log.contains("Download pressed while recording; it is offered again after the call"));
  shared->status.change([&](RecorderSnapshot& b) {
    b.phase = RecorderPhase::Idle;
    b.download.kind = Kind::AfterCall;
  });
  it->download_pressed();
  it.reset();  // ends any task it started
  EXPECT_FALSE(inbox->try_receive());
  EXPECT_TRUE(pages().empty());
}

TEST_F(UpdaterTest, OnlyTheMakersPagesOpen) {
  SteppingClock clock(0ms);
  auto it = updater(clock);
  EXPECT_TRUE(it->open_download_page(maker_download_page()));
  const Status refused = it->open_download_page("https://elsewhere.test/download");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That is not a Tessavon download page.");
  EXPECT_EQ(pages(), std::vector<std::string>{maker_download_page()});
}

}  // namespace
}  // namespace tessavon::update
