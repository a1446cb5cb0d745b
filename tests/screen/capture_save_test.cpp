// The save of a waiting screen moment against the stand-in service: the
// form the service receives, read back by an independent multipart parser
// (Python's email package); what a failed upload, a missing sign-in, a
// changed service address and an id that is not a meeting's do.

#include "screen/capture_save.hpp"

#include <unistd.h>

#include <future>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "screen/moment_picture.hpp"
#include "support/eventually.hpp"
#include "support/form_parts.hpp"
#include "support/no_proxies.hpp"
#include "support/service_peer.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::screen {
namespace {

using standin::Reply;
using testing::parsed_form;
using testing::run_task;

// Windows that only count their closes.
class NoWindows final : public CaptureWindows {
 public:
  bool capture_open() override { return false; }
  void bring_capture_forward() override {}
  bool main_in_front() override { return false; }
  bool minimise_main() override { return false; }
  void show_main() override {}
  std::optional<WorkArea> work_area_at(int, int) override { return std::nullopt; }
  Status open_capture(const CaptureGeometry&, std::function<void()>) override { return {}; }
  void reveal_capture() override {}
  void close_capture() override { ++closed; }
  std::atomic<int> closed{0};
};

// A picture of noise, so that a PNG of it says whose pixels it holds.
std::shared_ptr<const platform::ScreenPicture> noise(std::uint32_t w, std::uint32_t h) {
  auto p = std::make_shared<platform::ScreenPicture>();
  p->width = w;
  p->height = h;
  p->pixels.resize(static_cast<std::size_t>(w) * h * 4);
  std::mt19937 random(11);
  for (auto& b : p->pixels) b = static_cast<std::uint8_t>(random());
  return p;
}

class CaptureSave : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::http_standin();
    origin_ = server_->origin();
    parts_.road = &road_;
    parts_.token = &token_;
    parts_.origin = [this] { return origin_; };
    parts_.blocking = &rt_.blocking();
    parts_.api.proxies = std::make_shared<testing::NoProxies>();
    parts_.api.retry_waits = {};
  }

  // A moment of session `session` waiting in the slot, taken for the stand-in.
  std::uint64_t wait_moment(const std::string& session = "ses-1", std::uint32_t w = 64,
                            std::uint32_t h = 48) {
    const auto id = road_.slot().next_id();
    road_.slot().store(PendingCapture{session, server_->origin(), "data:image/png;base64,",
                                      "Standup", noise(w, h), id, 1'700'000'000'123});
    return id;
  }

  Status save(nlohmann::json sel, std::optional<std::string> note = std::nullopt,
              std::optional<std::string> mark = std::nullopt) {
    return run_task(rt_, [&]() -> asio::awaitable<Status> {
      // Bound first: GCC 12 destroys a temporary inside a co_await expression twice.
      auto saving = save_moment(parts_, SaveAsk{sel, note, mark});
      co_return co_await std::move(saving);
    });
  }

  std::vector<standin::Received> uploads() const {
    std::vector<standin::Received> out;
    for (auto& r : server_->received()) {
      if (r.path.find("screen-moments") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  static nlohmann::json whole() { return {{"left", 0}, {"top", 0}, {"width", 1}, {"height", 1}}; }

  Runtime rt_;
  std::unique_ptr<standin::Server> server_;
  std::string origin_;
  TokenStore token_{nullptr, std::string("tok-5d1e")};
  NoWindows windows_;
  CaptureRoad road_{windows_, CaptureDesktop{}};
  SaveParts parts_;
  testing::TempDir folder_;
};

TEST(MomentNote, IsTrimmedAndCutAt280Characters) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one character, four bytes
  std::string emojis;
  for (int i = 0; i < 300; ++i) emojis += emoji;
  std::string cut_emojis;
  for (int i = 0; i < 280; ++i) cut_emojis += emoji;
  struct Case {
    std::optional<std::string> note;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"   \t\n ", std::nullopt},
      {"  look here  ", "look here"},
      {std::string(300, 'a'), std::string(280, 'a')},
      {emojis, cut_emojis},
      // Blanks that end up at the cut are trimmed again.
      {std::string(279, 'a') + "   b", std::string(279, 'a')},
      {"\xE2\x80\x83 in an em space \xE2\x80\x83", "in an em space"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(moment_note(c.note), c.sent) << (c.note ? *c.note : "none");
  }
}

TEST(MomentMark, IsOneOfTheFourReadTrimmedInLowerCase) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"Task ", "task"},
      {" DECISION", "decision"},
      {"question", "question"},
      {"Important", "important"},
      {"urgent", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"tasks", std::nullopt},
  };
  for (const auto& [mark, sent] : cases) {
    EXPECT_EQ(moment_mark(mark), sent) << (mark ? *mark : "none");
  }
}

TEST_F(CaptureSave, TheFormCarriesTheCutPngTheNoteAndTheMarkAndTheWindowCloses) {
  const auto id = wait_moment("ses-1", 64, 48);
  const nlohmann::json sel = {
      {"left", 0.25}, {"top", 0}, {"width", 0.5}, {"height", 0.5}, {"extra", "ignored"}};
  auto saved = save(sel, std::string(300, 'n') + "  ", "Task ");
  ASSERT_TRUE(saved.ok()) << saved.error();

  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/v1/meeting-sessions/ses-1/screen-moments");
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer tok-5d1e");
  const auto form = parsed_form(sent[0].headers.at("content-type"), sent[0].body, folder_.path());
  ASSERT_EQ(form.size(), 4u) << sent[0].body.substr(0, 400);
  EXPECT_EQ(form.at("captured_at_ms").bytes, "1700000000123");
  EXPECT_EQ(form.at("mark_type").bytes, "task");
  EXPECT_EQ(form.at("note").bytes, std::string(280, 'n'));
  EXPECT_EQ(form.at("file").filename, "screen.png");
  EXPECT_EQ(form.at("file").content_type, "image/png");
  // The very PNG of the part chosen: columns 16 to 48, rows 0 to 24.
  const auto expected = cut_moment_png(*noise(64, 48), Sel{0.25, 0, 0.5, 0.5});
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(expected->width, 32u);
  EXPECT_EQ(form.at("file").bytes, expected->bytes);

  // Saved: the moment is forgotten and its window closes.
  EXPECT_FALSE(road_.slot().read());
  EXPECT_EQ(windows_.closed.load(), 1);
  (void)id;
}

TEST_F(CaptureSave, ABlankNoteAndAnUnknownMarkSendOnlyTheTimeAndThePicture) {
  wait_moment();
  ASSERT_TRUE(save(whole(), "   ", "urgent").ok());
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  const auto form = parsed_form(sent[0].headers.at("content-type"), sent[0].body, folder_.path());
  EXPECT_EQ(form.size(), 2u);
  EXPECT_TRUE(form.count("captured_at_ms"));
  EXPECT_TRUE(form.count("file"));
}

TEST_F(CaptureSave, AFailedUploadKeepsTheMomentAndASecondSaveSendsIt) {
  const auto id = wait_moment();
  const std::string path = "/v1/meeting-sessions/ses-1/screen-moments";
  server_->script("POST", path, Reply::json(500, R"({"detail":"The notes store is down."})"));
  auto first = save(whole(), "kept");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "The notes store is down.");
  ASSERT_TRUE(road_.slot().read());
  EXPECT_EQ(road_.slot().read()->id, id);
  EXPECT_EQ(windows_.closed.load(), 0);

  ASSERT_TRUE(save(whole(), "kept").ok());
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_FALSE(road_.slot().read());
}

TEST_F(CaptureSave, ANewerMomentStaysWhenTheOlderOneIsSaved) {
  wait_moment("ses-1");
  const std::string path = "/v1/meeting-sessions/ses-1/screen-moments";
  Reply held = Reply::json(200, "{}");
  held.delay = std::chrono::seconds(3);  // long enough to store a moment meanwhile
  server_->script("POST", path, held);
  auto saving = std::async(std::launch::async, [this] { return save(whole()); });
  // While the upload is under way a newer moment takes the slot.
  ASSERT_TRUE(testing::eventually([this] { return uploads().size() == 1; },
                                  std::chrono::seconds(30), "the upload"));
  wait_moment("ses-2");
  const Status saved = saving.get();
  ASSERT_TRUE(saved.ok()) << saved.error();
  ASSERT_TRUE(road_.slot().read());
  EXPECT_EQ(road_.slot().read()->session_id, "ses-2");
}

TEST_F(CaptureSave, NothingIsSentWithoutAMomentASignInOrAMeetingId) {
  auto gone = save(whole());
  EXPECT_EQ(gone.error(), "This screen moment is gone. Capture the screen again.");

  wait_moment();
  token_.hold_token(std::nullopt);
  auto signed_out = save(whole());
  EXPECT_EQ(signed_out.error(),
            "You're signed out of Tessavon. Open Tessavon, sign in, then try again.");
  EXPECT_TRUE(road_.slot().read());  // kept for after the sign-in
  token_.hold_token("tok-5d1e");

  for (const char* id : {"../x", "a/b", "a?b", ""}) {
    wait_moment(id);
    auto refused = save(whole());
    EXPECT_EQ(refused.error(), "The screen moment could not be saved. Try again.") << id;
  }
  const auto malformed = save({{"left", 0}, {"top", "0"}, {"width", 1}, {"height", 1}});
  EXPECT_EQ(malformed.error(), "The screen moment could not be saved. Try again.");
  EXPECT_TRUE(server_->received().empty());
}

TEST_F(CaptureSave, AMomentOfAnotherServiceAddressIsDroppedNotSent) {
  wait_moment();
  // The address changed (and someone signed in there) after the moment.
  origin_ = "https://notes.other.example";
  auto refused = save(whole(), "secret note");
  EXPECT_EQ(refused.error(), "This screen moment is gone. Capture the screen again.");
  EXPECT_FALSE(road_.slot().read());
  EXPECT_TRUE(server_->received().empty());
}

}  // namespace
}  // namespace tessavon::screen
