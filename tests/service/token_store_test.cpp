#include "service/token_store.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <boost/asio/thread_pool.hpp>

#include "support/keyring.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tessavon {
namespace {

using testing::secret_tool_lookup;

// A credential store in memory that counts its calls.
class FakeEntry final : public platform::CredentialEntry {
 public:
  struct State {
    std::mutex lock;
    std::optional<std::string> stored;
    int writes = 0;
    int removes = 0;
    bool refuse_writes = false;
  };
  explicit FakeEntry(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Result<std::optional<std::string>> read() override {
    std::lock_guard guard(state_->lock);
    return state_->stored;
  }
  Status write(const std::string& secret) override {
    std::lock_guard guard(state_->lock);
    ++state_->writes;
    if (state_->refuse_writes) return fail("the keyring is locked");
    state_->stored = secret;
    return {};
  }
  Status remove() override {
    std::lock_guard guard(state_->lock);
    ++state_->removes;
    state_->stored.reset();
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

struct Fixture {
  std::shared_ptr<FakeEntry::State> state = std::make_shared<FakeEntry::State>();
  TokenStore store{std::make_unique<FakeEntry>(state), std::nullopt};
};

int warnings(const testing::LogCapture& log) {
  int n = 0;
  for (const auto& line : log.lines()) {
    if (line.rfind("tessavon_desktop_lib::auth: warning: ", 0) == 0) ++n;
  }
  return n;
}

// A credential store whose removal waits until the test opens the gate, or throws.
class GatedEntry final : public platform::CredentialEntry {
 public:
  struct State {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> removes{0};
    bool throws = false;
  };
  explicit GatedEntry(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Result<std::optional<std::string>> read() override { return std::optional<std::string>(); }
  Status write(const std::string&) override { return {}; }
  Status remove() override {
    state_->opened.wait();
    ++state_->removes;
    if (state_->throws) throw std::runtime_error("keyring daemon gone");
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

TEST(TokenStore, SignOutClearsMemoryAtOnceAndTheStoreOnTheBlockingPool) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the store throws" : "the store answers");
    auto state = std::make_shared<GatedEntry::State>();
    state->throws = throws;
    TokenStore store(nullptr, std::nullopt);
    store.adopt(std::make_unique<GatedEntry>(state), "tok-1");
    boost::asio::thread_pool blocking(1);
    testing::LogCapture log;

    sign_out(store, blocking);  // returns although the store is stuck
    EXPECT_EQ(store.current_token(), std::nullopt);
    EXPECT_EQ(state->removes.load(), 0);

    state->gate.set_value();
    blocking.join();
    EXPECT_EQ(state->removes.load(), 1);
    EXPECT_EQ(log.contains("token not removed from the credential store: keyring daemon gone"),
              throws);
    sign_out(store, blocking);  // already signed out: nothing to remove
    EXPECT_EQ(state->removes.load(), 1);
  }
}

TEST(TokenStore, ChangesAndTheirStoreCalls) {
  testing::LogCapture log;
  Fixture f;
  EXPECT_TRUE(f.store.set_token("abc"));
  EXPECT_FALSE(f.store.set_token("abc"));  // the same token: nothing touched
  EXPECT_EQ(f.state->writes, 1);
  EXPECT_EQ(f.state->stored, "abc");

  EXPECT_TRUE(f.store.set_token("   "));  // blank counts as none
  EXPECT_EQ(f.store.current_token(), std::nullopt);
  EXPECT_EQ(f.state->removes, 1);
  EXPECT_EQ(f.state->stored, std::nullopt);

  EXPECT_FALSE(f.store.set_token(std::nullopt));  // nothing held: no change
  EXPECT_EQ(f.state->removes, 1);

  EXPECT_TRUE(f.store.set_token(" kept as given "));
  EXPECT_EQ(f.store.current_token(), " kept as given ");
  EXPECT_EQ(warnings(log), 0);

  f.state->refuse_writes = true;
  EXPECT_TRUE(f.store.set_token("new"));
  EXPECT_EQ(f.store.current_token(), "new");
  EXPECT_EQ(warnings(log), 1);
  EXPECT_TRUE(log.contains("token not written to the credential store: the keyring is locked"));
  EXPECT_FALSE(log.contains("new"));
}

TEST(TokenStore, RacingSignInsAndSignOutsLeaveTheStoreEqualToMemory) {
  Fixture f;
  std::atomic<bool> go{false};
  auto run = [&](std::optional<std::string> value) {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) f.store.set_token(value);
  };
  std::thread a(run, std::optional<std::string>("A"));
  std::thread b(run, std::optional<std::string>());
  std::thread c(run, std::optional<std::string>("C"));
  go = true;
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(f.state->stored, f.store.current_token());
}

TEST(TokenStore, StartUpReadsTheStoreAndLogsWhenItIsMissing) {
  {
    testing::LogCapture log;
    auto state = std::make_shared<FakeEntry::State>();
    state->stored = "saved";
    auto store = load_token_store([&](const std::string& service, const std::string& account) {
      EXPECT_EQ(service, "Tessavon");
      EXPECT_EQ(account, "portal-token");
      return Result<std::unique_ptr<platform::CredentialEntry>>(std::make_unique<FakeEntry>(state));
    });
    EXPECT_EQ(store->current_token(), "saved");
    EXPECT_TRUE(store->persistent());
    EXPECT_TRUE(log.lines().empty());
  }
  testing::LogCapture log;
  auto store = load_token_store([](const std::string&, const std::string&) {
    return Result<std::unique_ptr<platform::CredentialEntry>>(fail("no session bus"));
  });
  EXPECT_FALSE(store->persistent());
  EXPECT_TRUE(store->set_token("memory-only"));
  EXPECT_EQ(store->current_token(), "memory-only");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"tessavon_desktop_lib::auth: warning: credential store "
                                     "unavailable, the sign-in will not outlive this run: no "
                                     "session bus"});
}

TEST(TokenStore, ATokenNoRequestCanCarryIsRefusedWithItsReasonAndNotUsedAtStartUp) {
  struct Case {
    std::string token;
    std::optional<std::string> reason;
  } cases[] = {
      {"tok-3b9f0c1e", std::nullopt},
      {std::string(kMaxTokenBytes, 'a'), std::nullopt},
      {std::string(kMaxTokenBytes + 1, 'a'),
       "it is longer than the 65526 bytes a request can carry"},
      {std::string(70'000, 'a'), "it is longer than the 65526 bytes a request can carry"},
      {"bad token", "it holds spaces, line breaks or other characters a request cannot carry"},
      {"tok\n", "it holds spaces, line breaks or other characters a request cannot carry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.size());
    EXPECT_EQ(unsendable_token_reason(c.token), c.reason);
    EXPECT_EQ(is_sendable_token(c.token), !c.reason);

    // Kept in the credential store: at start-up signed out, with the reason logged.
    testing::LogCapture log;
    auto state = std::make_shared<FakeEntry::State>();
    state->stored = c.token;
    auto store = load_token_store([&](const std::string&, const std::string&) {
      return Result<std::unique_ptr<platform::CredentialEntry>>(std::make_unique<FakeEntry>(state));
    });
    if (!c.reason) {
      EXPECT_EQ(store->current_token(), c.token);
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    EXPECT_EQ(store->current_token(), std::nullopt);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "tessavon_desktop_lib::auth: warning: the token in the credential store cannot "
                  "be sent (" +
                  *c.reason + "); signed out until the website signs in again"});
  }
}

bool in_desktop() {
  return std::getenv("TESSAVON_DESKTOP_SESSION") != nullptr;
}

TEST(TokenStoreKeyring, SetRestartReadSignOut) {
  if (!in_desktop()) GTEST_SKIP() << "needs the private desktop session";
  // An account of this test only: tests run in parallel in one keyring.
  const std::string account = "portal-token-test-" + std::to_string(::getpid());
  auto opener = [&](const std::string& service, const std::string&) {
    return platform::open_credential_entry(service, account);
  };
  const std::string token = "kr-" + std::to_string(::getpid()) + "-x9";
  {
    auto store = load_token_store(opener);
    ASSERT_TRUE(store->persistent());
    EXPECT_EQ(store->current_token(), std::nullopt);
    EXPECT_TRUE(store->set_token(token));
  }
  EXPECT_EQ(secret_tool_lookup(account), token);
  {
    auto restarted = load_token_store(opener);
    EXPECT_EQ(restarted->current_token(), token);
    EXPECT_TRUE(restarted->set_token(std::nullopt));
  }
  EXPECT_EQ(secret_tool_lookup(account), "");
  EXPECT_EQ(load_token_store(opener)->current_token(), std::nullopt);
}

TEST(TokenStoreKeyring, AnEntryThatCannotBeSentIsLoggedAsABadStoredTokenAndNotUsed) {
  if (!in_desktop()) GTEST_SKIP() << "needs the private desktop session";
  const std::string account = "portal-token-test-" + std::to_string(::getpid()) + "-bad";
  auto opener = [&](const std::string& service, const std::string&) {
    return platform::open_credential_entry(service, account);
  };
  // As a user puts it there by hand: `<<<` adds a line break.
  const std::string secret = "hand-" + std::to_string(::getpid());
  const std::string command =
      "bash -c 'secret-tool store --label=Tessavon xdg:schema com.tessavon.desktop.Credential "
      "service Tessavon account " +
      account + " <<< " + secret + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_EQ(secret_tool_lookup(account), secret + "\n");
  testing::LogCapture log;
  auto store = load_token_store(opener);
  EXPECT_EQ(store->current_token(), std::nullopt);
  EXPECT_EQ(warnings(log), 1);
  EXPECT_TRUE(log.contains("the token in the credential store cannot be sent"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  // A sign-in replaces it.
  EXPECT_TRUE(store->set_token(secret));
  EXPECT_EQ(secret_tool_lookup(account), secret);
  EXPECT_TRUE(store->set_token(std::nullopt));
}

// Run by the test below in a child process whose session bus is gone.
TEST(TokenStoreKeyring, ChildWithoutSessionBus) {
  if (!std::getenv("TESSAVON_TOKEN_CHILD")) GTEST_SKIP() << "run by NoSessionBusMeansMemoryOnly";
  testing::LogCapture log;
  auto store = load_token_store();
  EXPECT_FALSE(store->persistent());
  EXPECT_TRUE(store->set_token(std::getenv("TESSAVON_TOKEN_CHILD")));
  EXPECT_EQ(warnings(log), 1);
  EXPECT_TRUE(log.contains("credential store unavailable, the sign-in will not outlive this run"));
}

// Run by the test below in a child process whose session bus has no
// keyring: a bus of its own with no services.
TEST(TokenStoreKeyring, ChildWithoutKeyring) {
  if (!std::getenv("TESSAVON_TOKEN_NO_KEYRING")) GTEST_SKIP() << "run by NoKeyringIsSaidPlainly";
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  {
    testing::LogCapture log;
    auto store = load_token_store();
    EXPECT_FALSE(store->persistent());
    EXPECT_TRUE(store->set_token("no-keyring"));
    EXPECT_EQ(store->current_token(), "no-keyring");
    EXPECT_EQ(warnings(log), 0);
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "tessavon_desktop_lib::auth: info: no keyring runs in this desktop "
                         "session, so a sign-in lasts until Tessavon quits"),
              1);
    EXPECT_FALSE(log.contains("org.freedesktop.secrets"));
  }
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

// A desktop without a keyring is no failure: said once, at info, in plain
// words, and the sign-in is kept in memory.
// Runs this program's test `child` in a process of its own with only
// `env_text` for its environment; it must pass.
void run_child(std::vector<std::string> env_text, const std::string& child) {
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=TokenStoreKeyring." + child;
  std::string quiet = "--gtest_brief=1";
  char* argv[] = {self.data(), filter.data(), quiet.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TokenStoreKeyring, NoKeyringIsSaidPlainly) {
  testing::TempDir home;
  std::vector<std::string> env_text = {
      "HOME=" + home.path().string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_RUNTIME_DIR=" + home.path().string(),
      "TESSAVON_TOKEN_NO_KEYRING=1",
      "PATH=/usr/bin:/bin",
  };
  run_child(env_text, "ChildWithoutKeyring");
}

TEST(TokenStoreKeyring, NoSessionBusMeansMemoryOnly) {
  testing::TempDir home;
  const std::string token = "nobus-" + std::to_string(::getpid());
  std::vector<std::string> env_text = {
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
      "HOME=" + home.path().string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_RUNTIME_DIR=" + home.path().string(),
      "TESSAVON_TOKEN_CHILD=" + token,
      "PATH=/usr/bin:/bin",
  };
  run_child(env_text, "ChildWithoutSessionBus");
  for (const auto& file : std::filesystem::recursive_directory_iterator(home.path())) {
    if (file.is_regular_file()) {
      EXPECT_EQ(testing::read_file(file.path()).find(token), std::string::npos) << file.path();
    }
  }
}

}  // namespace
}  // namespace tessavon

namespace tessavon {
namespace {

TEST(TokenStore, AdoptTakesTheStartUpsEntryWithoutWriting) {
  auto state = std::make_shared<FakeEntry::State>();
  state->stored = "saved";
  TokenStore store(nullptr, std::nullopt);
  EXPECT_FALSE(store.persistent());
  store.adopt(std::make_unique<FakeEntry>(state), "saved");
  EXPECT_TRUE(store.persistent());
  EXPECT_EQ(store.current_token(), "saved");
  EXPECT_EQ(state->writes, 0);
  EXPECT_TRUE(store.set_token(std::nullopt));
  EXPECT_EQ(state->stored, std::nullopt);
}

}  // namespace
}  // namespace tessavon
