#include "shell/commands/command_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/runtime.hpp"
#include "context/permissions.hpp"
#include "platform/page_events.hpp"
#include "shell/commands/auth_commands.hpp"
#include "shell/commands/capture_commands.hpp"
#include "shell/commands/page_commands.hpp"
#include "shell/commands/recorder_commands.hpp"
#include "shell/commands/settings_commands.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::shell {
namespace {

// Counts its answers; the first one is kept.
class CountingReply final : public platform::PageReply {
 public:
  void resolve(std::string json) override { record(true, std::move(json)); }
  void reject(std::string json) override { record(false, std::move(json)); }

  int answers() const { return answers_.load(); }
  std::future<std::pair<bool, std::string>> first() { return first_.get_future(); }

 private:
  void record(bool ok, std::string json) {
    if (answers_.fetch_add(1) == 0) first_.set_value({ok, std::move(json)});
  }
  std::atomic<int> answers_{0};
  std::promise<std::pair<bool, std::string>> first_;
};

struct Outcome {
  bool ok;
  std::string json;
};

class Commands : public ::testing::Test {
 protected:
  Commands() : shared(AppState::load(dir.path(), dir.path() / "models", runtime.executor())) {
    opener.log_folder = [this]() -> Result<std::filesystem::path> { return dir / "logs" / "x"; };
    opener.open_folder = [this](const std::filesystem::path& path) -> Status {
      opened.push_back(path);
      return {};
    };
    add_recorder_commands(bodies, shared->status, nullptr);
    add_settings_commands(bodies, shared->settings, opener);
    add_auth_commands(bodies, {shared->token, runtime.blocking(), shared->commands, {}});
  }

  // Dispatches and waits for the one answer; also checks it stays one.
  Outcome call(const std::string& name, const std::string& args = "{}") {
    auto reply = std::make_shared<CountingReply>();
    auto answer = reply->first();
    EXPECT_TRUE(dispatch_page_command(bodies, name, args, reply)) << name;
    auto [ok, json] = answer.get();
    runtime.stop();  // every task has ended: no late second answer
    EXPECT_EQ(reply->answers(), 1) << name;
    return {ok, json};
  }

  testing::TempDir dir;
  Runtime runtime;
  std::shared_ptr<AppState> shared;
  LogFolderOpener opener;
  CommandBodies bodies{runtime.executor()};
  std::vector<std::filesystem::path> opened;
};

TEST_F(Commands, TheTableHoldsTheFortyThreeCommandsThePermissionTableNames) {
  std::set<std::string_view> table, granted;
  int sync = 0;
  for (const auto& row : command_table()) {
    table.insert(row.name);
    sync += row.kind == CommandKind::Sync;
    EXPECT_GE(row.name.size(), 8u);
    EXPECT_LE(row.name.size(), 17u);
  }
  for (auto name : context::app_command_names()) granted.insert(name);
  EXPECT_EQ(table.size(), 43u);
  EXPECT_EQ(table, granted);
  EXPECT_EQ(sync, 15);
}

struct StillLayout final : MainLayout {
  void lay_out() override {}
};
struct NoPages final : platform::PageEvents {
  Status emit(std::string_view, std::string_view) override { return {}; }
};
struct NoDesk final : CardDesk {
  std::vector<WindowNow> windows_now(const std::vector<WorkWindow>&) override { return {}; }
  bool bring_back(const WorkWindow&) override { return false; }
  asio::awaitable<void> close_card() override { co_return; }
  asio::awaitable<void> fit_card(int) override { co_return; }
};

// Window "capture"'s moment as its commands reach it.
struct FakeCaptureDesk final : CaptureDesk {
  std::optional<CaptureView> capture_view() override { return view; }
  asio::awaitable<Status> save_capture(nlohmann::json sel, std::optional<std::string> note,
                                       std::optional<std::string> mark) override {
    saved.push_back({std::move(sel), std::move(note), std::move(mark)});
    co_return answer;
  }
  void drop_capture() override { ++dropped; }

  struct Saved {
    nlohmann::json sel;
    std::optional<std::string> note, mark;
  };
  std::optional<CaptureView> view;
  Status answer;
  std::vector<Saved> saved;
  std::atomic<int> dropped{0};
};

TEST_F(Commands, EveryRowIsGrantedAndHasItsBody) {
  // The program's registration, every subject at once.
  LayoutState layout;
  StillLayout main_layout;
  LoadingCover cover(LoadingCover::Options{[](std::function<void()>) {}});
  std::atomic<bool> dark{false};
  NoPages pages;
  NoDesk desk;
  FakeCaptureDesk capture;
  CommandBodies all(runtime.executor());
  add_page_commands(all, {shared->status,
                          nullptr,
                          shared->settings,
                          opener,
                          {shared->token, runtime.blocking(), shared->commands, {}},
                          layout,
                          main_layout,
                          {cover, dark, pages, [](std::optional<std::string>) {}},
                          {shared->resume_card, shared->settings, shared->token, desk,
                           runtime.blocking(), [](std::optional<std::string>) {}},
                          {shared->status, shared->commands, {}, {}},
                          [](bool open) -> asio::awaitable<bool> { co_return open; },
                          {},
                          {},
                          {},
                          &capture});

  std::set<std::string_view> granted;
  for (auto name : context::app_command_names()) granted.insert(name);
  std::set<std::string_view> without_body;
  for (std::size_t row = 0; row < kTable.size(); ++row) {
    const auto name = kTable[row].name;
    EXPECT_TRUE(granted.count(name)) << name << " is granted to no page";
    if (!all.has(row)) without_body.insert(name);
  }
  EXPECT_EQ(without_body, std::set<std::string_view>{});
  // A row without a body says so (none is left in the program's registration).
  CommandBodies none(runtime.executor());
  for (const auto& row : command_table()) {
    if (!row.args.empty()) continue;  // an argument error comes first
    auto reply = std::make_shared<CountingReply>();
    auto answer = reply->first();
    ASSERT_TRUE(dispatch_page_command(none, std::string(row.name), "{}", reply)) << row.name;
    const auto [ok, json] = answer.get();
    EXPECT_FALSE(ok) << row.name;
    EXPECT_EQ(json, R"("This is not available yet in Tessavon.")") << row.name;
  }
}

TEST_F(Commands, TheCaptureCommandsReadSaveAndDropTheWaitingMoment) {
  FakeCaptureDesk desk;
  add_capture_commands(bodies, &desk);
  auto once = [&](const std::string& name, const std::string& args) {
    auto reply = std::make_shared<CountingReply>();
    auto answer = reply->first();
    EXPECT_TRUE(dispatch_page_command(bodies, name, args, reply));
    return answer.get();
  };
  EXPECT_EQ(once("capture_get", "{}"), std::make_pair(true, std::string("null")));
  desk.view = CaptureView{"data:image/png;base64,AAAA", std::nullopt, 1700000000123, 3840, 2160};
  EXPECT_EQ(
      once("capture_get", "{}").second,
      R"({"preview":"data:image/png;base64,AAAA","title":null,"captured_at_ms":1700000000123,"width":3840,"height":2160})");
  desk.view->title = "Weekly \"sync\"";
  EXPECT_EQ(
      once("capture_get", "{}").second,
      R"({"preview":"data:image/png;base64,AAAA","title":"Weekly \"sync\"","captured_at_ms":1700000000123,"width":3840,"height":2160})");
  // Any other preview, one JSON escapes among them (the road makes none),
  // is written as JSON writes it.
  for (const std::string preview :
       {"data:\"x\"", "a\\b", "line\nbreak", "tab\t\x7f", "caf\xc3\xa9", "bad\xff", ""}) {
    desk.view->preview = preview;
    nlohmann::ordered_json want;
    want["preview"] = preview;
    want["title"] = *desk.view->title;
    want["captured_at_ms"] = desk.view->captured_at_ms;
    want["width"] = 3840;
    want["height"] = 2160;
    EXPECT_EQ(once("capture_get", "{}").second,
              want.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << preview;
  }

  // A save's sentence reaches the page unchanged; null once saved.
  desk.answer = fail("The notes store is down.");
  EXPECT_EQ(once("capture_save", R"({"sel":{"left":0,"top":0,"width":1,"height":1},"note":"n"})"),
            std::make_pair(false, std::string(R"("The notes store is down.")")));
  desk.answer = {};
  EXPECT_EQ(once("capture_save", R"({"sel":{"left":0.5},"mark":"task"})"),
            std::make_pair(true, std::string("null")));
  ASSERT_EQ(desk.saved.size(), 2u);
  EXPECT_EQ(desk.saved[0].note, "n");
  EXPECT_EQ(desk.saved[0].mark, std::nullopt);
  EXPECT_EQ(desk.saved[1].sel, nlohmann::json::parse(R"({"left":0.5})"));
  EXPECT_EQ(desk.saved[1].mark, "task");

  EXPECT_EQ(once("capture_close", "{}"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(desk.dropped.load(), 1);
}

TEST_F(Commands, OnlyExactNamesAreTaken) {
  for (const char* name : {"Get_state", "get_state ", " get_state", "GET_STATE", "get-state",
                           "get_stat", "", "x", "resume_bring_back_", "event:listen"}) {
    auto reply = std::make_shared<CountingReply>();
    EXPECT_FALSE(dispatch_page_command(bodies, name, "{}", reply)) << name;
    EXPECT_EQ(reply->answers(), 0) << name;
  }
}

TEST_F(Commands, EveryCommandIsAnsweredExactlyOnce) {
  std::vector<std::shared_ptr<CountingReply>> replies;
  for (const auto& row : command_table()) {
    auto reply = std::make_shared<CountingReply>();
    auto answer = reply->first();
    ASSERT_TRUE(dispatch_page_command(bodies, std::string(row.name), "{}", reply));
    answer.wait();
    replies.push_back(reply);
  }
  runtime.stop();
  for (const auto& reply : replies) EXPECT_EQ(reply->answers(), 1);
}

TEST_F(Commands, ArgumentsAreReadByKeyAndKind) {
  struct Case {
    const char* name;
    const char* args;
    bool runs;
  };
  const Case cases[] = {
      {"retry_portal", R"({"by_hand":true})", false},
      {"retry_portal", R"({"byHand":"true"})", false},
      {"retry_portal", R"({"byHand":true})", true},
      {"start_recording", "{}", true},
      {"start_recording", "null", true},
      {"start_recording", "not json", true},
      {"start_recording", R"({"title":null})", true},
      {"start_recording", R"({"title":"Weekly"})", true},
      {"start_recording", R"({"title":7})", false},
      {"set_paused", R"({"paused":"true"})", false},
      {"set_paused", R"({"paused":1})", false},
      {"set_paused", "{}", false},
      {"set_paused", R"({"paused":false})", true},
      {"resume_open", R"({"which":1.5})", false},
      {"resume_open", R"({"which":-1})", false},
      {"resume_open", R"({"which":null})", true},
      {"resume_open", "{}", true},
      {"resume_open", R"({"which":2})", true},
      {"bar_expand", R"({"expanded":true})", false},
      {"bar_expand", R"({"expanded":true,"left":false})", true},
      {"capture_save", R"({"sel":[],"note":null})", false},
      {"capture_save", R"({"sel":{"left":1}})", true},
      {"resume_bring_back", R"({"rows":{}})", false},
      {"resume_bring_back", R"({"rows":[0,2]})", true},
      {"end_notetaker", R"({"session":null})", false},
      {"end_notetaker", R"({"session":"s1"})", true},
      {"resume_fit", R"({"height":"10"})", false},
      {"resume_fit", R"({"height":120.5})", true},
  };
  for (const auto& c : cases) {
    std::atomic<int> runs{0};
    std::string seen;
    // Every row gets a body that notes its arguments, of the row's kind.
    CommandBodies ctx(runtime.executor());
    const SyncBody note_sync = [&](const CommandArgs& args) -> Answer {
      ++runs;
      if (std::string(c.name) == "start_recording")
        seen = args.optional_text("title").value_or("-");
      return std::string("null");
    };
    const AsyncBody note_async = [&](CommandArgs args) -> asio::awaitable<Answer> {
      ++runs;
      if (std::string(c.name) == "start_recording")
        seen = args.optional_text("title").value_or("-");
      if (std::string(c.name) == "resume_open") {
        seen = args.optional_index("which") ? std::to_string(*args.optional_index("which")) : "-";
      }
      co_return std::string("null");
    };
    for (std::size_t row = 0; row < kTable.size(); ++row) {
      if (kTable[row].kind == CommandKind::Sync) {
        ctx.add(SyncCommand{row}, note_sync);
      } else {
        ctx.add(AsyncCommand{row}, note_async);
      }
    }
    auto reply = std::make_shared<CountingReply>();
    auto answer = reply->first();
    ASSERT_TRUE(dispatch_page_command(ctx, c.name, c.args, reply));
    auto [ok, json] = answer.get();
    EXPECT_EQ(ok, c.runs) << c.name << " " << c.args << ": " << json;
    EXPECT_EQ(runs.load(), c.runs ? 1 : 0) << c.name << " " << c.args;
    if (!c.runs) {
      // The argument error names the command and the key, as a JSON string.
      EXPECT_EQ(json.front(), '"');
      EXPECT_NE(json.find(c.name), std::string::npos) << json;
    }
    if (std::string(c.name) == "start_recording" && c.runs) {
      EXPECT_EQ(seen, std::string(c.args).find("Weekly") != std::string::npos ? "Weekly" : "-");
    }
  }
}

TEST_F(Commands, LaterBodiesAnswerThatTheyAreNotAvailableYet) {
  auto outcome = call("start_recording");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.json, R"("This is not available yet in Tessavon.")");
}

TEST_F(Commands, AnAsyncRejectionIsTheSentenceAsAJsonString) {
  bodies.add(async_command("sign_out"), [](CommandArgs) -> asio::awaitable<Answer> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
    co_return fail("You are \"signed out\" already.");
  });
  auto outcome = call("sign_out");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.json, R"("You are \"signed out\" already.")");
}

TEST_F(Commands, AuthTokenIsNullWhenSignedOut) {
  EXPECT_EQ(call("get_auth_token").json, "null");
  shared->token.set_token("tok-\"1");
  EXPECT_EQ(get_auth_token(shared->token).value(), R"("tok-\"1")");
  // Without its registration the command is not answered as signed out.
  CommandBodies none(runtime.executor());
  auto reply = std::make_shared<CountingReply>();
  auto answer = reply->first();
  ASSERT_TRUE(dispatch_page_command(none, "get_auth_token", "{}", reply));
  EXPECT_EQ(answer.get().second, R"("This is not available yet in Tessavon.")");
}

TEST_F(Commands, DesktopInfoKeysInOrderAndRecordingByPhase) {
  const std::pair<RecorderPhase, bool> phases[] = {
      {RecorderPhase::Idle, false},     {RecorderPhase::Detected, false},
      {RecorderPhase::Waiting, false},  {RecorderPhase::Starting, true},
      {RecorderPhase::Recording, true}, {RecorderPhase::Stopping, true}};
  for (auto [phase, recording] : phases) {
    shared->status.change([phase = phase](RecorderSnapshot& s) { s.phase = phase; });
    auto info = nlohmann::json::parse(desktop_info(shared->status).value());
    EXPECT_EQ(info["recording"].get<bool>(), recording) << phase_word(phase);
  }
  shared->status.change([](RecorderSnapshot& s) {
    s.session_id = "s-1";
    s.started_at = 1700000000000;
    s.waiting = WaitingInfo{"meeting_in_progress", "", 0, std::nullopt, false};
  });
  const std::string json = desktop_info(shared->status).value();
  EXPECT_EQ(json.find("{\"version\":"), 0u) << json;
  EXPECT_LT(json.find("\"platform\""), json.find("\"recording\""));
  EXPECT_LT(json.find("\"recording\""), json.find("\"session_id\":\"s-1\""));
  EXPECT_LT(json.find("\"session_id\""), json.find("\"waiting\":\"meeting_in_progress\""));
  EXPECT_LT(json.find("\"waiting\""), json.find("\"started_at\":1700000000000"));
}

TEST_F(Commands, StateSettingsAndTranscriptAreTheirJsonObjects) {
  auto state = nlohmann::json::parse(call("get_state").json);
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(nlohmann::json::parse(call("get_settings").json).size(), 20u);
  EXPECT_EQ(call("get_transcript").json, R"({"session_id":null,"lines":[],"interim":null})");
  shared->live.transcript = LiveTranscript{"s-2", {{"You", "hi"}}, std::nullopt};
  EXPECT_EQ(nlohmann::json::parse(get_transcript(&shared->live).value())["lines"][0]["text"], "hi");
}

TEST_F(Commands, OpenLogFolderMakesTheFolderThenOpensIt) {
  auto outcome = call("open_log_folder");
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.json, "null");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "logs" / "x"));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], dir / "logs" / "x");
}

TEST_F(Commands, OpenLogFolderRejectsAFailingOpenerAndAMissingFolder) {
  opener.open_folder = [](const std::filesystem::path&) -> Status {
    return fail("The folder could not be opened: no program opens it");
  };
  EXPECT_EQ(open_log_folder(opener).error(), "The folder could not be opened: no program opens it");
  // A folder that cannot be made (its parent is a file) is reported by the system's words.
  testing::write_file(dir / "file", "x");
  opener.log_folder = [this]() -> Result<std::filesystem::path> { return dir / "file" / "logs"; };
  auto missing = open_log_folder(opener);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("Not a directory"), std::string::npos) << missing.error();
  opener.log_folder = []() -> Result<std::filesystem::path> { return fail("No log folder."); };
  EXPECT_EQ(open_log_folder(opener).error(), "No log folder.");
}

}  // namespace
}  // namespace tessavon::shell
