#include "standin/meetings.hpp"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "standin/portal_pages.hpp"
#include "standin/sockets.hpp"

namespace tessavon::standin {
namespace {

using json = nlohmann::json;
using SystemTime = std::chrono::system_clock::time_point;

constexpr unsigned kRate = 16000;  // samples a second on each side
constexpr int kHeard = 328;        // a sample this loud (-40 dBFS) is sound
constexpr std::size_t kPageSize = 200;

// The live transcript the stand-in writes: it hears no words, so its lines
// say what they are.
constexpr const char* kLines[] = {
    "This live transcript comes from the stand-in service, which hears no words.",
    "The stand-in writes one line like this for every {} seconds of audio it receives.",
    "With the real service, the words said in the call appear here as people speak.",
    "So far the stand-in has received {} seconds of this call's audio.",
};

struct Moment {
  std::string png;
  std::string note;
  std::optional<std::int64_t> captured_at_ms;
};

struct Meeting {
  std::string id;
  std::string title;
  std::string app;
  SystemTime started;
  bool ended = false;
  std::uint64_t samples = 0;  // on each side
  std::uint64_t heard[2] = {0, 0};
  std::uint64_t said_seconds = 0;
  std::vector<std::string> lines;
  std::vector<Moment> moments;
  bool large_final_sent = false;
};

std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string clock_time(SystemTime at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

std::string length_text(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{} s", seconds);
  return fmt::format("{} min {} s", seconds / 60, seconds % 60);
}

std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  const auto mark = target.find('?');
  if (mark == std::string::npos) return out;
  std::string rest = target.substr(mark + 1);
  rest = rest.substr(0, rest.find('#'));
  for (std::size_t at = 0; at <= rest.size();) {
    const auto end = std::min(rest.find('&', at), rest.size());
    const std::string pair = rest.substr(at, end - at);
    const auto eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

std::optional<std::uint64_t> number_of(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The parts of a multipart form by name (a part's bytes as sent).
std::map<std::string, std::string> form_parts(const Received& r) {
  std::map<std::string, std::string> parts;
  const auto type = r.headers.find("content-type");
  if (type == r.headers.end()) return parts;
  const auto at = type->second.find("boundary=");
  if (at == std::string::npos) return parts;
  std::string boundary = type->second.substr(at + 9);
  boundary = boundary.substr(0, boundary.find(';'));
  if (boundary.size() > 1 && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  const std::string mark = "--" + boundary;
  std::size_t start = r.body.find(mark);
  while (start != std::string::npos) {
    start += mark.size();
    if (r.body.compare(start, 2, "--") == 0) break;
    const auto head_end = r.body.find("\r\n\r\n", start);
    const auto next = r.body.find("\r\n" + mark, start);
    if (head_end == std::string::npos || next == std::string::npos || head_end > next) break;
    const std::string head = r.body.substr(start, head_end - start);
    const auto name_at = head.find("name=\"");
    if (name_at != std::string::npos) {
      const auto name_end = head.find('"', name_at + 6);
      parts[head.substr(name_at + 6, name_end - name_at - 6)] =
          r.body.substr(head_end + 4, next - head_end - 4);
    }
    start = next + 2;
  }
  return parts;
}

// The id after `prefix` in `path`, and the rest of the path after it; an
// empty id when the path does not start so.
std::pair<std::string, std::string> split_id(const std::string& path, const std::string& prefix) {
  if (path.rfind(prefix, 0) != 0) return {};
  const std::string rest = path.substr(prefix.size());
  const auto slash = rest.find('/');
  return {rest.substr(0, slash), slash == std::string::npos ? "" : rest.substr(slash)};
}

// "W × H" of a PNG, from its header.
std::string png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return "not a PNG";
  auto word = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  return fmt::format("{} × {}", word(16), word(20));
}

Reply page(const std::string& title, const std::string& body, unsigned status = 200) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  reply.body = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>)" +
               escaped(title) + R"( · Tessavon stand-in</title>
<style>
body { font-family: sans-serif; margin: 0; color: #1d2330; }
header { padding: 12px 24px; border-bottom: 1px solid #d8dce4; }
header a { margin-left: 16px; color: #1d2330; }
main { padding: 8px 24px 24px; max-width: 760px; }
.muted { color: #5b6475; }
.button { display: inline-block; padding: 8px 18px; background: #2f5bd3; color: #fff;
          border-radius: 6px; text-decoration: none; }
table { border-collapse: collapse; }
td, th { text-align: left; padding: 6px 16px 6px 0; border-bottom: 1px solid #eceef2; }
li.picked { background: #fff3c4; }
figure { margin: 12px 0; }
figure img { max-width: 360px; border: 1px solid #d8dce4; }
</style></head>
<body><header><b>Tessavon</b> <span class="muted">stand-in portal</span>
<a id="home" href="/dashboard">Home</a><a id="meetings" href="/history">Meetings</a></header>
<main>)" + body +
               R"(</main>
<script>)" + no_companion_bar_script() +
               R"(
// Its first screen is drawn once the script runs.
(async () => {
  const bridge = window.__TESSAVON_BRIDGE__;
  const desktop = window.__TESSAVON_DESKTOP__ || {};
  if (!bridge) return;
  const out = document.getElementById("signed-in");
  if (out) {
    let token = null;
    try { token = await bridge.invoke("get_auth_token"); } catch (e) {}
    if (token) {
      out.hidden = false;
      document.getElementById("signed-out").hidden = true;
    }
  }
  if (desktop.firstScreen) bridge.invoke("portal_ready").catch(() => {});
})();
// The program tells the portal "focus" when a recording starts and when it
// ends: a list of the meetings is brought up to date in place.
window.addEventListener("focus", async () => {
  const list = () => document.getElementById("meeting-list") || document.getElementById("no-meetings");
  if (!list()) return;
  try {
    const answer = await fetch(location.pathname, { cache: "no-store" });
    const fresh = new DOMParser().parseFromString(await answer.text(), "text/html");
    const rows = fresh.getElementById("meeting-list") || fresh.getElementById("no-meetings");
    const shown = list();
    if (rows && shown) shown.replaceWith(document.importNode(rows, true));
  } catch (e) {}
});
</script></body></html>
)";
  return reply;
}

namespace fs = std::filesystem;

std::int64_t millis_of(SystemTime at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

struct Meetings::State {
  Say say;
  LiveFlood flood;
  LargeFinal large_final;
  // Where the meetings are kept between runs; none: only while it runs.
  fs::path folder;
  std::mutex lock;
  std::condition_variable changed;
  bool closing = false;
  std::string email = "newcomer@tessavon.example";
  std::vector<Meeting> meetings;
  // Names this run's meetings apart from an earlier run's, whose ends the
  // program may still send.
  std::string run = fmt::format("{:x}", std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                                .count() &
                                            0xffffff);

  Meeting* find(const std::string& id) {
    for (auto& m : meetings) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }

  // ---- what is kept between runs: the account and the meetings, in the
  // folder's "meetings.json", each screen moment's picture beside it ----

  fs::path picture_path(const std::string& id, std::size_t n) const {
    return folder / "moments" / fmt::format("{}-{}.png", id, n);
  }

  // Under the lock.
  void save() {
    if (folder.empty()) return;
    json kept = {{"email", email}, {"meetings", json::array()}};
    for (const Meeting& m : meetings) {
      json moments = json::array();
      for (const Moment& moment : m.moments) {
        moments.push_back({{"note", moment.note},
                           {"captured_at_ms",
                            moment.captured_at_ms ? json(*moment.captured_at_ms) : json(nullptr)}});
      }
      kept["meetings"].push_back({{"id", m.id},
                                  {"title", m.title},
                                  {"app", m.app},
                                  {"started_ms", millis_of(m.started)},
                                  {"ended", m.ended},
                                  {"samples", m.samples},
                                  {"heard", {m.heard[0], m.heard[1]}},
                                  {"lines", m.lines},
                                  {"moments", moments}});
    }
    write_whole_file(folder / "meetings.json", kept.dump(1));
  }

  // Under the lock: the picture of the newest moment of `m`.
  void save_picture(const Meeting& m) {
    if (folder.empty() || m.moments.empty()) return;
    std::error_code ignored;
    fs::create_directories(folder / "moments", ignored);
    write_whole_file(picture_path(m.id, m.moments.size()), m.moments.back().png);
  }

  // What an earlier run kept; a file that does not read leaves nothing.
  void load() {
    if (folder.empty()) return;
    const json kept = json::parse(read_file(folder / "meetings.json"), nullptr, false);
    if (!kept.is_object()) return;
    try {
      if (kept.value("email", json()).is_string()) email = kept["email"];
      for (const json& k : kept.value("meetings", json::array())) {
        Meeting m;
        m.id = k.at("id");
        m.title = k.at("title");
        m.app = k.at("app");
        m.started = SystemTime(std::chrono::milliseconds(k.at("started_ms").get<std::int64_t>()));
        m.ended = k.at("ended");
        m.samples = k.at("samples");
        m.heard[0] = k.at("heard").at(0);
        m.heard[1] = k.at("heard").at(1);
        m.lines = k.at("lines").get<std::vector<std::string>>();
        for (const json& km : k.at("moments")) {
          Moment moment;
          moment.note = km.at("note");
          if (km.at("captured_at_ms").is_number_integer())
            moment.captured_at_ms = km["captured_at_ms"].get<std::int64_t>();
          moment.png = read_file(picture_path(m.id, m.moments.size() + 1));
          m.moments.push_back(std::move(moment));
        }
        meetings.push_back(std::move(m));
      }
    } catch (const json::exception&) {
      meetings.clear();
    }
  }

  // ---- the service's requests ----

  Reply start(const Received& r) {
    const json body = json::parse(r.body, nullptr, false);
    Meeting m;
    {
      std::lock_guard guard(lock);
      m.id = fmt::format("standin-{}-{}", run, meetings.size() + 1);
    }
    m.title = body.is_object() && body.value("title", json()).is_string()
                  ? body["title"].get<std::string>()
                  : "Untitled meeting";
    if (body.is_object() && body.value("app", json()).is_string()) m.app = body["app"];
    m.started = std::chrono::system_clock::now();
    say(fmt::format("session started: {} \"{}\"{}", m.id, m.title,
                    m.app.empty() ? "" : " (" + m.app + ")"));
    json answer = {{"session_id", m.id}, {"status", "active"}};
    std::lock_guard guard(lock);
    meetings.push_back(std::move(m));
    save();
    return Reply::json(200, answer.dump());
  }

  void end(const std::string& id) {
    std::string line;
    {
      std::lock_guard guard(lock);
      Meeting* m = find(id);
      if (m == nullptr || m->ended) return;
      m->ended = true;
      save();
      line = fmt::format(
          "session ended: {} after {} of audio, {} transcript lines, {} screen "
          "moments",
          id, length_text(m->samples / kRate), m->lines.size(), m->moments.size());
    }
    changed.notify_all();
    say(line);
  }

  void moment(const std::string& id, const Received& r) {
    auto parts = form_parts(r);
    Moment moment;
    moment.png = parts["file"];
    moment.note = parts["note"];
    moment.captured_at_ms = number_of(parts["captured_at_ms"]);
    std::string line = fmt::format("screen moment received for {}: a {} picture of {} bytes{}", id,
                                   png_size(moment.png), moment.png.size(),
                                   moment.note.empty() ? "" : ", note \"" + moment.note + "\"");
    {
      std::lock_guard guard(lock);
      Meeting* m = find(id);
      if (m == nullptr) {
        line += " (not a meeting of this stand-in)";
      } else {
        m->moments.push_back(std::move(moment));
        save_picture(*m);
        save();
      }
    }
    say(line);
  }

  std::optional<Reply> chunks(const std::string& id, const Received& r) {
    const auto query = query_of(r.target);
    const std::uint64_t number = number_of(query.count("page") ? query.at("page") : "").value_or(1);
    const std::uint64_t size =
        number_of(query.count("page_size") ? query.at("page_size") : "").value_or(kPageSize);
    std::lock_guard guard(lock);
    const Meeting* m = find(id);
    if (m == nullptr || number == 0 || size == 0) return std::nullopt;
    json rows = json::array();
    for (std::uint64_t i = (number - 1) * size; i < m->lines.size() && i < number * size; ++i) {
      rows.push_back({{"content", m->lines[i]},
                      {"speaker", "Stand-in"},
                      {"chunk_type", "transcript"},
                      {"sequence_number", i + 1}});
    }
    return Reply::json(200, json{{"chunks", rows}, {"total", m->lines.size()}}.dump());
  }

  // One audio message of a recording: counted, said every few seconds, and
  // a transcript line written every few seconds when the service writes it.
  void audio(const std::string& id, const std::string& bytes, bool live) {
    std::optional<std::string> line;
    bool wrote = false;
    {
      std::lock_guard guard(lock);
      Meeting* m = find(id);
      if (m == nullptr) return;
      const std::size_t pairs = bytes.size() / 4;
      for (std::size_t i = 0; i < pairs; ++i) {
        for (int side = 0; side < 2; ++side) {
          const auto* at = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i + 2 * side;
          const auto sample = static_cast<std::int16_t>(at[0] | (at[1] << 8));
          if (std::abs(static_cast<int>(sample)) >= kHeard) ++m->heard[side];
        }
      }
      const std::uint64_t before = m->samples / kRate;
      m->samples += pairs;
      const std::uint64_t now = m->samples / kRate;
      if (now / kSecondsPerAudioLine > before / kSecondsPerAudioLine) {
        line = fmt::format(
            "audio of {}: {} received on each channel (microphone {} with sound, "
            "the call's sound {} with sound)",
            id, length_text(now), length_text(m->heard[0] / kRate),
            length_text(m->heard[1] / kRate));
      }
      if (live && now / kSecondsPerLine > before / kSecondsPerLine) {
        const std::size_t n = m->lines.size();
        const std::string text = kLines[n % std::size(kLines)];
        m->lines.push_back(fmt::format(fmt::runtime(text), n % std::size(kLines) == 1
                                                               ? kSecondsPerLine
                                                               : static_cast<unsigned>(now)));
        wrote = true;
      }
    }
    // Said before the new line can reach the program.
    if (line) say(*line);
    if (wrote) changed.notify_all();
  }

  // The long final line of meeting `id`, once its audio has lasted long
  // enough; none before, and none after it went once.
  std::optional<std::string> large_final_due(const std::string& id) {
    std::string told;
    json message;
    {
      std::lock_guard guard(lock);
      Meeting* m = find(id);
      if (m == nullptr || large_final.bytes == 0 || m->large_final_sent) return std::nullopt;
      if (std::chrono::milliseconds(m->samples * 1000 / kRate) < large_final.after) {
        return std::nullopt;
      }
      m->large_final_sent = true;
      const std::string_view words = "A long line of the stand-in's one large final text. ";
      std::string text;
      text.reserve(large_final.bytes + words.size());
      while (text.size() < large_final.bytes) text += words;
      text.resize(large_final.bytes);
      message = {{"event", "transcript_final"}, {"text", std::move(text)}};
      told = fmt::format("large final sent: {} bytes", large_final.bytes);
    }
    say(told);
    return message.dump();
  }

  // Sends the meeting's new transcript lines on its live-transcript socket
  // until the meeting ends or the stand-in closes; with a flood, writes its
  // lines too, each on its time.
  void follow(const std::string& id, SocketServer::Session& session) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock guard(lock);
    const Meeting* m = find(id);
    if (m == nullptr) return;
    std::size_t sent = m->lines.size();
    bool flooding = flood.every.count() > 0;
    const Clock::time_point flood_start = Clock::now() + flood.after;
    Clock::time_point next = flood_start;
    std::size_t flooded = 0;
    while (!closing) {
      Meeting* at = find(id);
      if (at == nullptr || at->ended) return;
      if (flooding && Clock::now() >= next) {
        std::string told;
        if (flooded == 0)
          told = fmt::format("live flood started: a line every {} ms for {} s", flood.every.count(),
                             flood.length.count() / 1000);
        if (next >= flood_start + flood.length) {
          flooding = false;
          told = fmt::format("live flood ended: {} lines", flooded);
        } else {
          ++flooded;
          at->lines.push_back(
              fmt::format("Line {} of the stand-in's flood of live-transcript lines.", flooded));
          next += flood.every;
        }
        if (!told.empty()) {
          guard.unlock();
          say(told);
          guard.lock();
          continue;
        }
      }
      if (sent < at->lines.size()) {
        json message = {{"event", "chunk_received"},
                        {"data",
                         {{"content", at->lines[sent]},
                          {"speaker", "Stand-in"},
                          {"chunk_type", "transcript"},
                          {"sequence_number", sent + 1}}}};
        ++sent;
        guard.unlock();
        session.send_text(message.dump());
        guard.lock();
        continue;
      }
      if (flooding) {
        changed.wait_until(guard, next);
      } else {
        changed.wait(guard);
      }
    }
  }

  // ---- the portal's pages ----

  std::string meeting_rows() {
    if (meetings.empty()) {
      return "<p id=\"no-meetings\" class=\"muted\">No meetings yet. A call you record shows "
             "here, with its transcript and screen moments.</p>";
    }
    std::string rows =
        "<table id=\"meeting-list\"><tr><th>Meeting</th><th>Started</th>"
        "<th>Length</th></tr>";
    for (auto it = meetings.rbegin(); it != meetings.rend(); ++it) {
      rows += fmt::format(
          "<tr><td><a href=\"/post-meeting/{}\">{}</a></td><td>{}</td><td>{}{}</td></tr>", it->id,
          escaped(it->title), clock_time(it->started), length_text(it->samples / kRate),
          it->ended ? "" : " so far");
    }
    return rows + "</table>";
  }

  Reply dashboard() {
    std::lock_guard guard(lock);
    return page("Home", R"(<section id="signed-out">
<h1>Welcome to Tessavon</h1>
<p>This is the stand-in service on this computer. It answers in place of the Tessavon
service, so nothing you record leaves this computer.</p>
<p><a id="sign-in" class="button" href="/login">Sign in</a></p>
</section>
<section id="signed-in" hidden>
<h1>Your meetings</h1>
<p id="account" class="muted">Signed in as )" +
                            escaped(email) + "</p>\n" + meeting_rows() + "\n</section>");
  }

  Reply history() {
    std::lock_guard guard(lock);
    return page("Meetings", "<h1>Meetings</h1>\n" + meeting_rows());
  }

  Reply report(const std::string& id, const Received& r) {
    std::lock_guard guard(lock);
    const Meeting* m = find(id);
    if (m == nullptr) {
      return page(
          "No such meeting",
          "<h1>No such meeting</h1><p>This stand-in has no meeting " + escaped(id) +
              ". It knows only the meetings recorded through it.</p><p><a href=\"/history\">All "
              "meetings</a></p>",
          404);
    }
    const auto query = query_of(r.target);
    const auto picked = number_of(query.count("line") ? query.at("line") : "");
    std::string body = "<h1 id=\"title\">" + escaped(m->title) + "</h1>\n<p class=\"muted\">" +
                       clock_time(m->started) + " · " + length_text(m->samples / kRate) +
                       (m->ended ? "" : " so far, recording") +
                       (m->app.empty() ? "" : " · " + escaped(m->app)) +
                       "</p>\n<h2>Transcript</h2>\n";
    if (m->lines.empty()) {
      body += "<p class=\"muted\">No transcript lines.</p>\n";
    } else {
      body += "<ol id=\"transcript\">";
      for (std::size_t i = 0; i < m->lines.size(); ++i) {
        body += fmt::format("<li id=\"line-{}\"{}>{}</li>", i + 1,
                            picked == i + 1 ? " class=\"picked\"" : "", escaped(m->lines[i]));
      }
      body += "</ol>\n";
    }
    body += "<h2>Screen moments</h2>\n";
    if (m->moments.empty()) body += "<p class=\"muted\">No screen moments.</p>\n";
    const auto started_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(m->started.time_since_epoch())
            .count();
    for (std::size_t i = 0; i < m->moments.size(); ++i) {
      const Moment& moment = m->moments[i];
      std::string caption = fmt::format("{} bytes", moment.png.size());
      if (moment.captured_at_ms && *moment.captured_at_ms >= started_ms) {
        caption =
            "at " +
            length_text(static_cast<std::uint64_t>((*moment.captured_at_ms - started_ms) / 1000)) +
            " · " + caption;
      }
      if (!moment.note.empty()) caption = escaped(moment.note) + " · " + caption;
      body += fmt::format(
          "<figure class=\"moment\"><img src=\"/post-meeting/{}/moments/{}.png\" alt=\"screen "
          "moment {}\"><figcaption>{}</figcaption></figure>\n",
          m->id, i + 1, i + 1, caption);
    }
    return page(m->title, body);
  }

  std::optional<Reply> picture(const std::string& id, const std::string& name) {
    std::lock_guard guard(lock);
    const Meeting* m = find(id);
    if (m == nullptr || name.size() < 5 || name.compare(name.size() - 4, 4, ".png") != 0) {
      return std::nullopt;
    }
    const auto n = number_of(name.substr(0, name.size() - 4));
    if (!n || *n == 0 || *n > m->moments.size()) return std::nullopt;
    return Reply{200, {{"Content-Type", "image/png"}}, m->moments[*n - 1].png};
  }

  std::optional<Reply> answer(const Received& r) {
    const std::string& p = r.path;
    if (r.method == "GET" && (p == "/" || p == "/dashboard")) return dashboard();
    if (r.method == "GET" && p == "/history") return history();
    if (r.method == "POST" && p == "/login") {
      const json body = json::parse(r.body, nullptr, false);
      std::string who;
      {
        std::lock_guard guard(lock);
        if (body.is_object() && body.value("email", json()).is_string()) email = body["email"];
        who = email;
        save();
      }
      say("sign-in: " + who);
      return Reply::json(200, "{}");
    }
    if (r.method == "POST" && p == "/v1/live/start") return start(r);
    if (auto [id, tail] = split_id(p, "/post-meeting/"); r.method == "GET" && !id.empty()) {
      if (tail.rfind("/moments/", 0) == 0) return picture(id, tail.substr(9));
      return report(id, r);
    }
    if (auto [id, tail] = split_id(p, "/v1/meeting-sessions/"); !id.empty()) {
      if (r.method == "PATCH" && tail.empty()) end(id);
      if (r.method == "POST" && tail == "/screen-moments") moment(id, r);
      if (r.method == "GET" && tail == "/chunks") return chunks(id, r);
    }
    return std::nullopt;
  }
};

Meetings::Meetings(Say say, std::filesystem::path folder, LiveFlood flood, LargeFinal large_final)
    : state_(std::make_shared<State>()) {
  state_->say = std::move(say);
  state_->flood = flood;
  state_->large_final = large_final;
  state_->folder = std::move(folder);
  state_->load();
}

Meetings::~Meetings() {
  close();
}

void Meetings::close() {
  {
    std::lock_guard guard(state_->lock);
    state_->closing = true;
    state_->save();
  }
  state_->changed.notify_all();
}

void Meetings::serve(Server& server) {
  server.answer_with([state = state_](const Received& r) { return state->answer(r); });
  SocketServer& sockets = server.sockets();
  sockets.set_script([state = state_, &sockets](SocketServer::Session& session, std::size_t index) {
    const std::string target = sockets.target(index);
    const std::string path = target.substr(0, target.find('?'));
    const std::string audio_end = "/audio-stream";
    if (path.rfind("/ws/meeting/", 0) == 0) {
      state->follow(path.substr(12), session);
      return;
    }
    if (path.rfind("/ws/", 0) == 0 && path.size() > 4 + audio_end.size() &&
        path.compare(path.size() - audio_end.size(), audio_end.size(), audio_end) == 0) {
      const std::string id = path.substr(4, path.size() - 4 - audio_end.size());
      const bool live = query_of(target).count("live") && query_of(target).at("live") == "1";
      while (auto message = session.read()) {
        if (!message->text) state->audio(id, message->bytes, live);
        if (auto final_text = state->large_final_due(id)) session.send_text(*final_text);
      }
      // What the recording's audio brought is kept once its socket closes.
      std::lock_guard guard(state->lock);
      state->save();
      return;
    }
    while (session.read()) {
    }
  });
}

}  // namespace tessavon::standin
