// The stand-in service as `make run` runs it, met by the program's own
// service client: a recording's start, its audio, the live transcript the
// stand-in writes while the audio arrives, a screen moment and the end, each
// said in one line, and the report page that shows what it received.

#include "standin/meetings.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "base/task.hpp"
#include "service/api.hpp"
#include "service/live.hpp"
#include "service/websocket.hpp"
#include "support/eventually.hpp"
#include "support/no_proxies.hpp"
#include "support/run_task.hpp"
#include "support/service_peer.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

struct Said {
  std::mutex lock;
  std::vector<std::string> lines;

  void add(const std::string& line) {
    std::lock_guard guard(lock);
    lines.push_back(line);
  }
  std::vector<std::string> all() {
    std::lock_guard guard(lock);
    return lines;
  }
};

// One 250 ms frame: the microphone a loud square wave, the call's side silent.
std::vector<std::uint8_t> frame() {
  std::vector<std::uint8_t> bytes(16000, 0);
  for (std::size_t pair = 0; pair < 4000; ++pair) {
    const std::int16_t mic = (pair / 20) % 2 == 0 ? 8000 : -8000;
    bytes[4 * pair] = static_cast<std::uint8_t>(mic & 0xff);
    bytes[4 * pair + 1] = static_cast<std::uint8_t>((mic >> 8) & 0xff);
  }
  return bytes;
}

// The smallest PNG header that names a 3 × 2 picture, and some bytes.
std::string png() {
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x03\0\0\0\x02", 24);
  return bytes + std::string(100, 'x');
}

class StandinMeetings : public ::testing::Test {
 protected:
  void SetUp() override {
    http = testing::http_standin();
    meetings.emplace([this](const std::string& line) { said.add(line); });
    meetings->serve(*http);
    ApiOptions options;
    options.proxies = std::make_shared<testing::NoProxies>();
    api.emplace(make_api(rt.blocking(), http->origin(), "tok-s", options));
    peer = SocketPeer{nullptr, system_resolver(rt.blocking()), {}};
  }
  void TearDown() override {
    meetings->close();
    rt.stop();
  }

  std::string send(http::verb method, const std::string& path, std::string body = "",
                   std::string type = "application/json") {
    ApiRequest request;
    request.method = method;
    request.path = path;
    request.body = std::move(body);
    request.content_type = std::move(type);
    auto answer = testing::run_task(rt, [&]() -> asio::awaitable<ApiResult<std::string>> {
      co_return co_await send_request(*api, request);
    });
    EXPECT_TRUE(std::holds_alternative<std::string>(answer)) << path;
    return std::holds_alternative<std::string>(answer) ? std::get<std::string>(answer) : "";
  }

  // Sends a screen moment of `id` with the note `note`, as the program does.
  void send_moment(const std::string& id, const std::string& note) {
    const std::string boundary = "TessavonMomentTest";
    const std::string form =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"captured_at_ms\"\r\n\r\n1\r\n"
        "--" +
        boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" + note + "\r\n--" +
        boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; "
        "filename=\"screen.png\"\r\nContent-Type: image/png\r\n\r\n" +
        png() + "\r\n--" + boundary + "--\r\n";
    send(http::verb::post, "/v1/meeting-sessions/" + id + "/screen-moments", form,
         "multipart/form-data; boundary=" + boundary);
  }

  // Sends `frames` frames on a recording's audio socket, asking with `query`.
  bool send_audio(const std::string& id, int frames, const std::string& query) {
    const std::string url = "ws" + http->origin().substr(4) + "/ws/" + id + "/audio-stream" + query;
    return testing::run_task(rt, [&]() -> asio::awaitable<bool> {
      auto socket = co_await connect_socket(url, "tok-s", peer);
      if (!socket) co_return false;
      const auto bytes = frame();
      for (int i = 0; i < frames; ++i) {
        if (!(co_await socket->send_binary(bytes))) co_return false;
      }
      co_await socket->close();
      co_return true;
    });
  }

  Runtime rt;
  std::unique_ptr<standin::Server> http;
  Said said;
  std::optional<standin::Meetings> meetings;
  std::optional<Api> api;
  SocketPeer peer;
};

TEST_F(StandinMeetings, ARecordingIsSaidAndTranscribedAndItsReportShowsWhatArrived) {
  send(http::verb::post, "/login", R"({"email":"ada@tessavon.example"})");
  const auto started =
      nlohmann::json::parse(send(http::verb::post, "/v1/live/start",
                                 R"({"title":"Weekly call","disclosed":true,"app":"zoom"})"));
  const std::string id = started.at("session_id");
  ASSERT_TRUE(is_plain_id(id)) << id;

  // The program follows the live transcript as it does in a recording.
  auto [item_sender, item_receiver] = make_unbounded_channel<LiveItem>(rt.executor());
  auto [stop_sender, stop_receiver] = make_watch(false);
  LiveSocketOptions live_options;
  live_options.peer = peer;
  const std::string base = "ws" + http->origin().substr(4);
  auto following = spawn_task(rt.executor(), "live transcript",
                              [url = base + "/ws/meeting/" + id, api = *api, id,
                               sender = item_sender, receiver = stop_receiver, live_options] {
                                return run_live_transcript(url, "tok-s", api, id, sender, receiver,
                                                           live_options);
                              });
  std::vector<std::string> lines;
  auto take_finals = [&](std::size_t count) {
    return testing::eventually(
        [&] {
          while (auto item = item_receiver.try_receive()) {
            if (const auto* line = std::get_if<LiveItem::Final>(&item->kind)) {
              lines.push_back(line->line.speaker + ": " + line->line.text);
            }
          }
          return lines.size() >= count;
        },
        30s, "the stand-in's transcript lines");
  };

  // The follower stands once it has read the transcript so far (none yet):
  // only lines written after that come to it one by one.
  ASSERT_TRUE(testing::eventually(
      [&] {
        while (auto item = item_receiver.try_receive()) {
          if (const auto* so_far = std::get_if<LiveItem::Reset>(&item->kind)) {
            EXPECT_TRUE(so_far->lines.empty());
            return true;
          }
        }
        return false;
      },
      30s, "the follower's connection"));

  // 12 seconds of audio, asking the service for the live transcript.
  ASSERT_TRUE(send_audio(id, 48, "?channels=2&language=en&live=1"));
  ASSERT_TRUE(take_finals(2));
  EXPECT_EQ(lines[0],
            "Stand-in: This live transcript comes from the stand-in service, which "
            "hears no words.");
  EXPECT_EQ(lines[1],
            "Stand-in: The stand-in writes one line like this for every 5 seconds of "
            "audio it receives.");

  send_moment(id, "the plan");
  send(http::verb::patch, "/v1/meeting-sessions/" + id, R"({"status":"completed"})");
  stop_sender.send(true);
  ASSERT_TRUE(testing::eventually([&] { return following.done(); }, 30s, "the follower's end"));

  EXPECT_EQ(
      said.all(),
      (std::vector<std::string>{
          "sign-in: ada@tessavon.example",
          "session started: " + id + " \"Weekly call\" (zoom)",
          "audio of " + id +
              ": 10 s received on each channel (microphone 10 s with sound, the call's "
              "sound 0 s with sound)",
          "screen moment received for " + id + ": a 3 × 2 picture of 124 bytes, note \"the plan\"",
          "session ended: " + id + " after 12 s of audio, 2 transcript lines, 1 screen moments",
      }));

  // The report page the program opens after the call, and its picture.
  const std::string report = send(http::verb::get, "/post-meeting/" + id);
  EXPECT_NE(report.find("<h1 id=\"title\">Weekly call</h1>"), std::string::npos) << report;
  EXPECT_NE(report.find("<li id=\"line-2\">The stand-in writes one line"), std::string::npos);
  EXPECT_NE(report.find("the plan · "), std::string::npos);
  // (The client reads a body as text: the PNG's first byte is no UTF-8.)
  const std::string picture = send(http::verb::get, "/post-meeting/" + id + "/moments/1.png");
  ASSERT_GE(picture.size(), png().size() - 1);
  EXPECT_EQ(picture.substr(picture.size() - (png().size() - 1)), png().substr(1));
  // The transcript so far, as the program reads it after a reconnection.
  const auto chunks = nlohmann::json::parse(
      send(http::verb::get, "/v1/meeting-sessions/" + id + "/chunks?page=1&page_size=200"));
  EXPECT_EQ(chunks.at("total"), 2);
  EXPECT_EQ(chunks.at("chunks").at(1).at("sequence_number"), 2);
}

TEST_F(StandinMeetings, AudioWithoutTheLiveTranscriptAskedForGetsNoLines) {
  const auto started = nlohmann::json::parse(
      send(http::verb::post, "/v1/live/start", R"({"title":"Local words","app":null})"));
  const std::string id = started.at("session_id");
  ASSERT_TRUE(send_audio(id, 40, "?channels=2"));
  ASSERT_TRUE(testing::eventually([&] { return said.all().size() == 2; }, 30s, "the audio line"));
  send(http::verb::patch, "/v1/meeting-sessions/" + id, R"({"status":"completed"})");
  EXPECT_EQ(said.all().back(),
            "session ended: " + id + " after 10 s of audio, 0 transcript lines, 0 screen moments");
}

// `make run` starts the stand-in again on the same folder: the account and
// the meetings recorded before are there, each report as it was.
TEST_F(StandinMeetings, WithAFolderItsMeetingsOutliveTheRun) {
  testing::TempDir dir;
  auto start = [&] {
    meetings.emplace([this](const std::string& line) { said.add(line); }, dir.path());
    meetings->serve(*http);
  };
  start();
  send(http::verb::post, "/login", R"({"email":"ada@tessavon.example"})");
  const std::string id = nlohmann::json::parse(send(http::verb::post, "/v1/live/start",
                                                    R"({"title":"Kept call","app":"zoom"})"))
                             .at("session_id");
  ASSERT_TRUE(send_audio(id, 48, "?channels=2&live=1"));
  ASSERT_TRUE(testing::eventually([&] { return said.all().size() == 3; }, 30s, "the audio line"));
  send_moment(id, "kept note");
  send(http::verb::patch, "/v1/meeting-sessions/" + id, R"({"status":"completed"})");
  const std::string report = send(http::verb::get, "/post-meeting/" + id);
  const std::string dashboard = send(http::verb::get, "/dashboard");
  const std::string picture = send(http::verb::get, "/post-meeting/" + id + "/moments/1.png");
  ASSERT_NE(report.find("<li id=\"line-1\">This live transcript"), std::string::npos) << report;
  ASSERT_NE(report.find("kept note · "), std::string::npos) << report;

  meetings->close();
  start();
  EXPECT_EQ(send(http::verb::get, "/post-meeting/" + id), report);
  EXPECT_EQ(send(http::verb::get, "/dashboard"), dashboard);
  EXPECT_EQ(send(http::verb::get, "/post-meeting/" + id + "/moments/1.png"), picture);
  // A new meeting is told apart from the kept one.
  const std::string next =
      nlohmann::json::parse(send(http::verb::post, "/v1/live/start", R"({"title":"Next call"})"))
          .at("session_id");
  EXPECT_NE(next, id);
  const std::string history = send(http::verb::get, "/history");
  EXPECT_NE(history.find("Kept call"), std::string::npos) << history;
  EXPECT_NE(history.find("Next call"), std::string::npos) << history;
}

}  // namespace
}  // namespace tessavon
