#include "app/logship.hpp"

#include <array>
#include <fstream>
#include <mutex>

#include <openssl/rand.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/kept_file.hpp"
#include "base/log.hpp"
#include "base/read_file.hpp"
#include "base/runtime.hpp"
#include "base/strict_json.hpp"
#include "base/unicode.hpp"
#include "base/utf8_lossy.hpp"
#include "build_config.hpp"
#include "service/api.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace tessavon {
namespace {

namespace http = boost::beast::http;

auto logship_logger() {
  static auto l = log::get("logship");
  return l;
}

// The two writers of logship.json (the task and the settings command) take turns.
std::mutex& place_lock() {
  static std::mutex m;
  return m;
}

std::optional<Place> parse_place(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Place place;
  if (auto it = parsed->find("install_id"); it != parsed->end()) {
    if (!it->is_string()) return std::nullopt;
    place.install_id = it->get<std::string>();
  }
  if (auto it = parsed->find("head"); it != parsed->end()) {
    if (!it->is_string()) return std::nullopt;
    place.head = it->get<std::string>();
  }
  if (auto it = parsed->find("sent_to"); it != parsed->end()) {
    auto value = json_u64(*it);
    if (!value) return std::nullopt;
    place.sent_to = *value;
  }
  if (!is_plain_id(place.install_id)) return std::nullopt;
  return place;
}

// Bytes [offset, offset + count) of an open file; none on a failed seek or read.
std::optional<std::string> read_range(std::ifstream& in, std::uint64_t offset,
                                      std::uint64_t count) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return std::nullopt;
  std::string data(count, '\0');
  in.read(data.data(), static_cast<std::streamsize>(count));
  if (static_cast<std::uint64_t>(in.gcount()) != count) return std::nullopt;
  return data;
}

std::optional<std::uint64_t> size_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

bool is_ascii_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_local_char(char c) {
  return is_letter(c) || is_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_domain_char(char c) {
  return is_letter(c) || is_digit(c) || c == '.' || c == '-';
}

std::string redact_emails(std::string_view text) {
  std::string out;
  std::size_t copied = 0;  // the end of the previous replacement (or 0)
  std::size_t scan = 0;
  while (true) {
    std::size_t at = text.find('@', scan);
    if (at == std::string_view::npos) break;
    std::size_t local = at;
    while (local > copied && is_local_char(text[local - 1])) --local;
    std::size_t domain_end = at + 1;
    while (domain_end < text.size() && is_domain_char(text[domain_end])) ++domain_end;
    std::size_t address_end = 0;
    for (std::size_t k = at + 2; k < domain_end; ++k) {
      if (text[k] != '.') continue;
      std::size_t j = k + 1;
      while (j < domain_end && is_letter(text[j])) ++j;
      if (j - (k + 1) >= 2) address_end = j;
    }
    if (local < at && address_end != 0) {
      out.append(text.substr(copied, local - copied));
      out.append("[email]");
      copied = address_end;
      scan = address_end;
    } else {
      scan = at + 1;
    }
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_queries(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"https://", "http://", "wss://",
                                                                "ws://"};
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t prefix = 0;
    for (auto p : kPrefixes) {
      if (text.substr(i, p.size()) == p) {
        prefix = p.size();
        break;
      }
    }
    if (prefix == 0) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t k = i + prefix;
    while (k < text.size() && !is_ascii_space(text[k]) && text[k] != '?' && text[k] != '#') ++k;
    if (k == text.size() || is_ascii_space(text[k])) {
      out.append(text.substr(i, k - i));
      i = k;
      continue;
    }
    out.append(text.substr(i, k + 1 - i));
    out.append("\xE2\x80\xA6");
    std::size_t end = k + 1;
    while (end < text.size() && !is_ascii_space(text[end])) ++end;
    i = end;
  }
  return out;
}

bool is_separator(char c) {
  return c == '/' || c == '\\' || c == '#';
}
bool is_stop(char c) {
  return std::string_view("\"[]:;|=,+*?<>").find(c) != std::string_view::npos;
}
bool may_precede(char c) {
  return is_ascii_space(c) || c == '"' || c == '\'' || c == '(' || c == ':' || c == '=';
}
bool folder_word_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// "users" (and on Linux "home") folder paths: the name after it becomes "[user]".
std::string redact_user_names(std::string_view text) {
  std::string out;
  std::size_t k = 0;
  const std::size_t n = text.size();
  while (k < n) {
    std::size_t word = 0;
    if (is_separator(text[k]) && (k == 0 || may_precede(text[k - 1]))) {
      for (std::string_view w : {std::string_view("users"), std::string_view("home")}) {
        if (k + w.size() + 3 <= n && folder_word_at(text, k + 1, w) &&
            is_separator(text[k + 1 + w.size()])) {
          word = w.size();
          break;
        }
      }
    }
    if (word == 0) {
      out.push_back(text[k++]);
      continue;
    }
    const std::size_t name_start = k + word + 2;
    std::size_t line_end = text.find_first_of("\n\r", name_start);
    if (line_end == std::string_view::npos) line_end = n;
    std::size_t name_end = line_end;
    if (text[k] == '/') {
      for (std::size_t i = name_start; i < line_end; ++i) {
        if (is_ascii_space(text[i]) || text[i] == '#' || text[i] == '/' || text[i] == '\\') {
          name_end = i;
          break;
        }
      }
    } else {
      std::size_t stop = line_end;
      for (std::size_t i = name_start; i < line_end; ++i) {
        if (is_separator(text[i]) || is_stop(text[i])) {
          stop = i;
          break;
        }
      }
      if (stop < line_end && stop - name_start <= 64) {
        name_end = stop;
      } else {
        for (std::size_t i = name_start; i < line_end; ++i) {
          if (is_ascii_space(text[i])) {
            name_end = i;
            break;
          }
        }
      }
    }
    if (name_end == name_start) {
      out.push_back(text[k++]);
      continue;
    }
    out.append(text.substr(k, name_start - k));
    out.append("[user]");
    k = name_end;
  }
  return out;
}

void remember(std::optional<std::string>& note, std::string text) {
  if (note != text) logship_logger()->info("{}", text);
  note = std::move(text);
}

}  // namespace

std::string new_install_id() {
  std::array<unsigned char, 16> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

void save_place(const Place& place, const std::filesystem::path& place_path) {
  nlohmann::ordered_json record;
  record["install_id"] = place.install_id;
  record["head"] = place.head;
  record["sent_to"] = place.sent_to;
  auto status = write_kept_file(
      place_path, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!status.ok()) {
    logship_logger()->warn("where the log was last sent up to was not kept: {}", status.error());
  }
}

Place read_place(const std::filesystem::path& place_path) {
  // Read as the other kept files are: something other than a regular file
  // there (a named pipe) is never waited on.
  if (auto text = read_whole_file(place_path)) {
    if (auto place = parse_place(*text)) return *place;
  }
  Place fresh{new_install_id(), "", 0};
  save_place(fresh, place_path);
  return fresh;
}

std::string log_head(const std::filesystem::path& log_path) {
  std::ifstream in(log_path, std::ios::binary);
  if (!in) return "";
  std::string data(200, '\0');
  in.read(data.data(), 200);
  data.resize(static_cast<std::size_t>(in.gcount()));
  data = data.substr(0, data.find('\n'));
  std::string head = decode_utf8_lossy(data);
  if (!head.empty() && head.back() == '\r') head.pop_back();
  return head;
}

void skip_unsent_log(const std::filesystem::path& log_path,
                     const std::filesystem::path& place_path) {
  std::ifstream in(log_path, std::ios::binary);
  auto size = size_of(log_path);
  if (!in || !size) return;
  const std::uint64_t s = *size;
  const std::string head = log_head(log_path);
  const std::uint64_t w = s <= 65'536 ? 0 : s - 65'536;
  auto data = read_range(in, w, s - w);
  if (!data) return;
  auto last = data->rfind('\n');
  std::uint64_t mark;
  if (last != std::string::npos) {
    mark = w + last + 1;
  } else {
    mark = s <= 65'536 ? w : s;
  }
  std::lock_guard guard(place_lock());
  Place place = read_place(place_path);
  if (place.head != head || place.sent_to != mark) {
    save_place(Place{place.install_id, head, mark}, place_path);
  }
}

std::string redact_log_text(std::string_view text) {
  return redact_user_names(redact_queries(redact_emails(text)));
}

std::string fit_upload(std::string text, std::uint64_t unsent) {
  const std::size_t n = text.size();
  const std::size_t room = kUploadLimit - kOlderLinesNotice.size();  // 599,907
  if (unsent <= kShipWindow && n <= kUploadLimit) return text;
  if (unsent > kShipWindow && n <= room) return std::string(kOlderLinesNotice) + text;
  std::size_t start = n > room ? n - room : 0;
  while (start < n && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  if (start > 0 && text[start - 1] != '\n') {
    auto lf = text.find('\n', start);
    if (lf != std::string::npos && lf != n - 1) start = lf + 1;
  }
  return std::string(kOlderLinesNotice) + text.substr(start);
}

std::string os_text(const std::filesystem::path& os_release) {
  std::string pretty, version;
  if (std::ifstream in(os_release); in) {
    std::string line;
    while (std::getline(in, line)) {
      auto take = [&](std::string_view key, std::string& into) {
        if (line.rfind(key, 0) != 0) return;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
          value = value.substr(1, value.size() - 2);
        }
        into = value;
      };
      take("PRETTY_NAME=", pretty);
      take("VERSION_ID=", version);
    }
  }
  std::string value = !pretty.empty() ? pretty : version;
  std::string text = "linux " + decode_utf8_lossy(value);
  auto trimmed = std::string(trim_unicode(text));
  std::size_t i = 0, count = 0;
  while (i < trimmed.size() && count < 60) {
    auto b = static_cast<unsigned char>(trimmed[i]);
    i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    ++count;
  }
  return trimmed.substr(0, std::min(i, trimmed.size()));
}

// What the log holds that was not sent yet: at most the window's worth,
// whole lines only.
struct Unsent {
  Place place;
  std::string chunk;
  std::uint64_t unsent = 0;
  std::uint64_t chunk_end = 0;
  std::string head;
};

Unsent read_unsent(const std::filesystem::path& log_path, const std::filesystem::path& place_path) {
  Unsent out;
  {
    std::lock_guard guard(place_lock());
    out.place = read_place(place_path);
  }
  std::ifstream in(log_path, std::ios::binary);
  auto size = size_of(log_path);
  if (!in || !size) return out;
  const std::uint64_t v = *size;
  out.head = log_head(log_path);
  const std::uint64_t start =
      out.place.head == out.head && out.place.sent_to <= v ? out.place.sent_to : 0;
  out.unsent = v - start;
  const std::uint64_t offset = out.unsent <= kShipWindow ? start : v - kShipWindow;
  if (offset >= v) return out;
  auto data = read_range(in, offset, v - offset);
  if (!data) return out;
  std::size_t begin = 0;
  if (out.unsent > kShipWindow) {
    auto first = data->find('\n');
    begin = first == std::string::npos ? data->size() : first + 1;
  }
  auto last = data->rfind('\n');
  if (last != std::string::npos && last + 1 > begin) {
    out.chunk = data->substr(begin, last + 1 - begin);
    out.chunk_end = offset + last + 1;
  }
  return out;
}

// GCC 12 pairs this coroutine's frame allocation with the wrong delete when
// it inlines the frame's destruction (a false -Wmismatched-new-delete: both
// are Asio's own frame operators).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> ship_logs_once(AppState& shared, asio::thread_pool& blocking,
                                     const std::filesystem::path& log_path,
                                     const std::filesystem::path& place_path,
                                     std::optional<std::string>& note, ApiOptions options) {
  Settings settings = settings_snapshot(shared);
  auto token = shared.token.current_token();
  if (!settings.send_logs) {
    auto skipping = [log_path, place_path] { skip_unsent_log(log_path, place_path); };
    Status skipped = co_await run_blocking(blocking, std::move(skipping));
    if (!skipped)
      logship_logger()->warn("the unsent log could not be passed over: {}", skipped.error());
    co_return;
  }
  if (!token || trim_unicode(*token).empty()) co_return;
  Api api = make_api(blocking, current_origin(shared), *token, std::move(options));
  // The file is read on the blocking pool, never on a worker of the run time.
  auto reading = [log_path, place_path] { return read_unsent(log_path, place_path); };
  Result<Unsent> read = co_await run_blocking(blocking, std::move(reading));
  if (!read) {
    remember(note, "the app's log could not be read: " + read.error());
    co_return;
  }
  const Place& place = read->place;
  const std::string& chunk = read->chunk;
  const std::uint64_t unsent = read->unsent;
  const std::uint64_t chunk_end = read->chunk_end;
  const std::string& head = read->head;
  if (chunk.empty()) {
    note.reset();
    co_return;
  }

  nlohmann::json body;
  body["app_version"] = build::kVersion;
  body["install_id"] = place.install_id;
  body["os"] = os_text();
  body["text"] = fit_upload(redact_log_text(decode_utf8_lossy(chunk)), unsent);
  ApiRequest request;
  request.method = http::verb::post;
  request.path = "/v1/desktop/logs";
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.content_type = "application/json";
  auto answer = co_await send_request(api, std::move(request));

  // The mark moves past the chunk only when nothing else moved it while the
  // upload was on its way: sending switched off and on again meanwhile has
  // passed over everything written until then, lines this chunk never held
  // among them, and those must stay unsent.
  auto move_mark = [&] {
    std::lock_guard guard(place_lock());
    const Place now = read_place(place_path);
    if (now.install_id != place.install_id || now.head != place.head ||
        now.sent_to != place.sent_to) {
      return;
    }
    save_place(Place{place.install_id, head, chunk_end}, place_path);
  };
  if (api_ok(answer)) {
    move_mark();
    note.reset();
    co_return;
  }
  const auto& error = std::get<ApiError>(answer);
  if (auto* refused = std::get_if<Refused>(&error);
      refused && (refused->status == 413 || refused->status == 422)) {
    move_mark();
    remember(note, "part of the app's log was refused and passed over: " + refused->message);
    co_return;
  }
  remember(note, "the app's log was not sent this time: " + api_error_text(error));
}
#pragma GCC diagnostic pop

asio::awaitable<void> ship_logs(std::shared_ptr<AppState> shared, asio::thread_pool& blocking,
                                std::filesystem::path log_path, std::filesystem::path place_path,
                                LogShipTimings timings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timings.first);
  co_await timer.async_wait(asio::use_awaitable);
  std::optional<std::string> note;
  while (true) {
    co_await ship_logs_once(*shared, blocking, log_path, place_path, note);
    timer.expires_after(timings.every);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace tessavon
