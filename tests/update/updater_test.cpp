// The updater with the recorder's channel in the test's hands: the
// background check on the maker's site, and Download pressed in a build
// without the in-app download, which opens the download page only as the
// quick answer to a press while no call is on.

#include "update/updater.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "build_config.hpp"
#include "state/local_state.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/maker_site.hpp"
#include "support/release.hpp"
#include "support/run_task.hpp"
#include "support/service_peer.hpp"
#include "support/signed_in_shared.hpp"
#include "support/temp_dir.hpp"
#include "update/maker_site.hpp"
#include "update/signature.hpp"
#include "update/version.hpp"

namespace tessavon::update {
namespace {

using namespace std::chrono_literals;
using standin::Reply;
using testing::MakerSite;
using testing::next_version;
using DownloadKind = DownloadState::Kind;

const std::string kManifestPath = "/desktop/latest-linux.json";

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
    options.site =
        CheckSite{MakerSite::url(kManifestPath), build::kVersion, site.proxies(), 5s, {}};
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
  site.server().always("GET", kManifestPath,
                       Reply::json(200, R"({"version":")" + v + R"(","url":")" + page + R"("})"));
  SteppingClock clock(1ms);
  auto it = updater(clock, CheckSchedule{0ms, 1h});
  it->start_check();
  RecorderCommand found = next_command();
  ASSERT_TRUE(std::holds_alternative<RecorderCommand::UpdateFound>(found.kind));
  EXPECT_EQ(std::get<RecorderCommand::UpdateFound>(found.kind).latest, (Latest{v, page}));
  EXPECT_TRUE(shared->last_update_check.get());
  EXPECT_EQ(site.server().received(kManifestPath).size(), 1u);

  // The next check is an hour away unless the check is woken; a wake while
  // the task is not yet waiting is lost, so it is raised until it lands.
  EXPECT_TRUE(testing::eventually(
      [&] {
        shared->update_wake.signal();
        return site.server().received(kManifestPath).size() >= 2;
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
    EXPECT_EQ(state.kind, DownloadKind::Website);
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
    b.download.kind = DownloadKind::AfterCall;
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

namespace tessavon::update {
namespace {

using testing::TarEntry;

// The in-app update of a copy installed in the test's folder, signed with a
// key made for the test.
class InAppUpdate : public UpdaterTest {
 protected:
  InAppUpdate() : keys(dir / "keys") {
    std::filesystem::create_directories(dir / "keys");
    keys.make_key("maker");
    keys.make_key("other");
    testing::install_release(root(), build::kVersion);
  }

  std::filesystem::path root() const { return dir / "opt" / "tessavon"; }
  static std::string archive_path(const std::string& version) {
    return "/download/linux/tessavon-" + version + "-linux-x86_64.tar.gz";
  }

  std::unique_ptr<DesktopUpdater> in_app(const Clock& clock, UnpackLimits limits = {}) {
    UpdaterOptions options;
    options.site =
        CheckSite{MakerSite::url(kManifestPath), build::kVersion, site.proxies(), 5s, {}};
    options.clock = &clock;
    options.open_url = [](const std::string&) -> Status { return {}; };
    options.public_key = keys.public_key("maker");
    options.program = root() / "bin" / "tessavon";
    options.download.proxies = site.proxies();
    options.limits = limits;
    options.restart = [this](const platform::RestartPlan& plan) {
      std::lock_guard lock(mutex);
      restarted.push_back(plan);
    };
    auto it = std::make_unique<DesktopUpdater>(*shared, rt.executor(), rt.blocking(), options);
    auto added = it->add();
    EXPECT_TRUE(added && *added);
    return it;
  }

  // Serves `version`'s manifest naming `archive` signed by `signature`.
  void serve(const std::string& version, const std::string& archive, const std::string& signature,
             Reply archive_reply = {}) {
    const std::string manifest =
        R"({"version":")" + version + R"(","url":")" + maker_download_page() +
        R"(","platforms":{"linux-x86_64":{"url":")" + MakerSite::url(archive_path(version)) +
        R"(","signature":")" + signature + R"("}}})";
    site.server().always("GET", kManifestPath, Reply::json(200, manifest));
    archive_reply.body = archive;
    site.server().always("GET", archive_path(version), archive_reply);
  }

  void offer(const std::string& version) {
    shared->status.change([&](RecorderSnapshot& b) {
      b.update = Latest{version, maker_download_page()};
    });
  }

  // The download's reports up to its last (ready or website).
  std::vector<DownloadState> download_reports() {
    std::vector<DownloadState> states;
    for (;;) {
      RecorderCommand command = next_command();
      auto* progress = std::get_if<RecorderCommand::UpdateProgress>(&command.kind);
      if (progress == nullptr) continue;
      states.push_back(progress->state);
      if (progress->state.kind == DownloadKind::Ready ||
          progress->state.kind == DownloadKind::Website)
        break;
    }
    return states;
  }

  std::string failure_reported() {
    for (;;) {
      RecorderCommand command = next_command();
      if (auto* failed = std::get_if<RecorderCommand::UpdateFailed>(&command.kind)) {
        return failed->reason;
      }
    }
  }

  std::vector<std::string> beside() const { return testing::names_in(root().parent_path()); }

  testing::Minisign keys;
  std::vector<platform::RestartPlan> restarted;  // under mutex
};

TEST_F(InAppUpdate, DownloadsChecksInstallsAndRestartsTheNewVersion) {
  const std::string v = next_version();
  const std::string archive = testing::tar_gz(testing::release_entries(v));
  serve(v, archive, keys.sign("maker", archive, trusted_comment_for(v)));
  offer(v);
  SteppingClock clock(1ms);
  auto it = in_app(clock);
  testing::LogCapture log;
  it->download_pressed();
  const auto states = download_reports();
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0].kind, DownloadKind::Checking);
  EXPECT_EQ(states[1].kind, DownloadKind::Downloading);
  EXPECT_EQ(states[1].percent, std::nullopt);
  EXPECT_EQ(states.back().kind, DownloadKind::Ready);
  EXPECT_EQ(states.back().version, v);
  EXPECT_TRUE(log.contains("Tessavon " + v + " downloaded and its signature checked (" +
                           std::to_string(archive.size()) + " bytes)"));

  // A second press finds the download held: ready again, nothing asked.
  const auto asked = site.server().received().size();
  it->download_pressed();
  EXPECT_EQ(download_reports().back().kind, DownloadKind::Ready);
  EXPECT_EQ(site.server().received().size(), asked);

  ASSERT_TRUE(it->install_waiting_update(v, true));
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return !restarted.empty();
      },
      60s, "the restart"));
  const platform::RestartPlan plan = restarted.front();
  EXPECT_EQ(plan.root, root());
  EXPECT_EQ(testing::read_file(root() / "VERSION"), v + "\n");
  EXPECT_EQ(testing::read_file(plan.previous / "VERSION"), std::string(build::kVersion) + "\n");
  EXPECT_EQ(local_state_snapshot(*shared).update_from, (UpdateFrom{build::kVersion, v, true}));
  EXPECT_TRUE(
      log.contains("installing Tessavon " + v + ": the app closes and starts again in the tray"));

  // The next start removes the old copy.
  in_app(clock);
  EXPECT_EQ(beside(), std::vector<std::string>{"tessavon"});
}

TEST_F(InAppUpdate, AttacksEndOnTheWebsiteOrFailedWithTheCopyUntouched) {
  const std::string v = next_version();
  const std::string good = testing::tar_gz(testing::release_entries(v));
  auto hostile = [&](TarEntry entry) {
    auto entries = testing::release_entries(v);
    entries.push_back(std::move(entry));
    return testing::tar_gz(entries);
  };
  struct Case {
    const char* what;
    std::string archive;
    std::string signed_archive;  // what the signature is over
    std::string key;
    std::string comment;
    Reply reply;
    DownloadKind ends;
    std::string reason;
  };
  Reply cut;
  cut.announced_length = good.size() + 100;
  const std::string older = testing::tar_gz(testing::release_entries(build::kVersion));
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 1;
  const std::string dots = hostile({"../escaped", TarEntry::Kind::File, "x", 0644, "", 0});
  const std::string absolute = hostile({"/tmp/escaped", TarEntry::Kind::File, "x", 0644, "", 0});
  const std::string link = hostile({"share/out", TarEntry::Kind::Symlink, "", 0777, "/", 0});
  const std::string bomb = hostile({"share/bomb", TarEntry::Kind::File, "", 0644, "", 8u << 20});
  const std::vector<Case> cases = {
      {"a byte flipped",
       flipped,
       good,
       "maker",
       trusted_comment_for(v),
       {},
       DownloadKind::Website,
       "the archive's signature is not valid"},
      {"another key",
       good,
       good,
       "other",
       trusted_comment_for(v),
       {},
       DownloadKind::Website,
       "the signature is by another key"},
      {"an older signed version offered as newer",
       older,
       older,
       "maker",
       trusted_comment_for(build::kVersion),
       {},
       DownloadKind::Website,
       "trusted comment is"},
      {"a download cut short", good, good, "maker", trusted_comment_for(v), cut,
       DownloadKind::Website, "the download stopped"},
      {"a climb out",
       dots,
       dots,
       "maker",
       trusted_comment_for(v),
       {},
       DownloadKind::Failed,
       "\"..\" step"},
      {"an absolute path",
       absolute,
       absolute,
       "maker",
       trusted_comment_for(v),
       {},
       DownloadKind::Failed,
       "absolute path"},
      {"a symlink out",
       link,
       link,
       "maker",
       trusted_comment_for(v),
       {},
       DownloadKind::Failed,
       "neither a file nor a folder"},
      {"a size bomb",
       bomb,
       bomb,
       "maker",
       trusted_comment_for(v),
       {},
       DownloadKind::Failed,
       "more than its limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(v, c.archive, keys.sign(c.key, c.signed_archive, c.comment), c.reply);
    offer(v);
    SteppingClock clock(0ms);
    auto it = in_app(clock, UnpackLimits{100, 4u << 20});
    testing::LogCapture log;
    it->download_pressed();
    const auto states = download_reports();
    if (c.ends == DownloadKind::Website) {
      EXPECT_EQ(states.back().kind, DownloadKind::Website);
      EXPECT_TRUE(log.contains(c.reason));
    } else {
      ASSERT_EQ(states.back().kind, DownloadKind::Ready);
      ASSERT_TRUE(it->install_waiting_update(v, false));
      const std::string reason = failure_reported();
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    EXPECT_EQ(testing::read_file(root() / "VERSION"), std::string(build::kVersion) + "\n");
    EXPECT_EQ(local_state_snapshot(*shared).update_from, std::nullopt);
    EXPECT_EQ(beside(), std::vector<std::string>{"tessavon"});
    std::lock_guard lock(mutex);
    EXPECT_TRUE(restarted.empty());
  }
}

TEST_F(InAppUpdate, AnInstallWithNoDownloadHeldIsRefused) {
  SteppingClock clock(0ms);
  auto it = in_app(clock);
  const Status begun = it->install_waiting_update(next_version(), false);
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error(), "the download is no longer here. Download it again");
}

// A 1 MiB file system (tmpfs) of the test's own under the installed copy's
// folder, mounted in a mount namespace private to the test's process, so
// that the mount is seen by nothing else and goes with the process. The
// namespace is entered before the updater's threads start (they inherit
// it). Mounting needs the right to (CI runs the tests as root).
class PrivateMounts {
 protected:
  PrivateMounts() {
    if (::unshare(CLONE_NEWNS) != 0) {
      refused = std::string("no mount namespace of its own: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused = std::string("its mounts could not be made private: ") + std::strerror(errno);
    }
  }
  std::optional<std::string> refused;  // why mounting is not allowed
};

class DiskFull : public PrivateMounts, public InAppUpdate {
 protected:
  DiskFull() {
    if (refused) return;
    const auto disk = root().parent_path();
    if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
      refused = std::string("a tmpfs could not be mounted: ") + std::strerror(errno);
      return;
    }
    mounted = disk;
    testing::install_release(root(), build::kVersion);
  }
  ~DiskFull() override {
    if (mounted) ::umount2(mounted->c_str(), MNT_DETACH);
  }
  std::uint64_t free_bytes() const {
    struct statvfs info {};
    ::statvfs(mounted->c_str(), &info);
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  }
  std::optional<std::filesystem::path> mounted;
};

TEST_F(DiskFull, ADownloadOrUnpackThatFillsTheDiskLeavesNothingAndTheCopyAsItWas) {
  if (refused) GTEST_SKIP() << "mounting is not allowed here: " << *refused;
  const std::string v = next_version();
  // Bytes that do not compress, so that the archive itself fills the disk.
  std::mt19937 noise(29);
  std::string random(1536u << 10, '\0');
  for (auto& byte : random) byte = static_cast<char>(noise());
  auto with_file = [&](std::string data) {
    auto entries = testing::release_entries(v);
    entries.push_back({"share/tessavon/data", TarEntry::Kind::File, std::move(data), 0644, "", 0});
    return testing::tar_gz(entries);
  };
  struct Case {
    const char* what;
    std::string archive;
    DownloadKind ends;  // what the download ends in
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the download", with_file(random), DownloadKind::Website,
       "the download could not be written: No space left on device (os error 28)"},
      {"the unpacking", with_file(std::string(1536u << 10, 'z')), DownloadKind::Ready,
       "No space left on device (os error 28)"},
  };
  const std::uint64_t free_at_start = free_bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(v, c.archive, keys.sign("maker", c.archive, trusted_comment_for(v)));
    offer(v);
    SteppingClock clock(0ms);
    auto it = in_app(clock);
    testing::LogCapture log;
    it->download_pressed();
    const auto states = download_reports();
    ASSERT_EQ(states.back().kind, c.ends);
    if (c.ends == DownloadKind::Website) {
      EXPECT_TRUE(log.contains(c.reason));
    } else {
      ASSERT_TRUE(it->install_waiting_update(v, false));
      const std::string reason = failure_reported();
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    it.reset();
    EXPECT_EQ(testing::read_file(root() / "VERSION"), std::string(build::kVersion) + "\n");
    EXPECT_EQ(local_state_snapshot(*shared).update_from, std::nullopt);
    EXPECT_EQ(beside(), std::vector<std::string>{"tessavon"});
    // Not even a nameless file is left holding the disk.
    EXPECT_TRUE(testing::eventually([&] { return free_bytes() == free_at_start; }, 30s,
                                    "the disk's space back"));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(restarted.empty());
  }
}

}  // namespace
}  // namespace tessavon::update
