#include "state/settings.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/kept_file.hpp"
#include "base/log.hpp"
#include "base/read_file.hpp"
#include "base/strict_json.hpp"
#include "base/unicode.hpp"
#include "base/web_origin.hpp"
#include "platform/host_names.hpp"
#include "platform/page_events.hpp"
#include "state/app_state.hpp"

namespace tessavon {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

auto settings_logger() {
  static auto l = log::get("settings");
  return l;
}

// Typed reads of one field; false when the value has another type.
bool read_field(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool read_field(const json& v, std::uint64_t& out) {
  auto n = json_u64(v);
  if (!n) return false;
  out = *n;
  return true;
}
bool read_field(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool read_field(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return true;
}

// Calls `visit(key, field)` for every field, in the record's order.
template <class S, class F>
void for_each_field(S& s, F&& visit) {
  visit("auto_record", s.auto_record);
  visit("watch", s.watch);
  visit("app_origin", s.app_origin);
  visit("launch_at_login", s.launch_at_login);
  visit("start_after_seconds", s.start_after_seconds);
  visit("end_after_seconds", s.end_after_seconds);
  visit("quiet_end_minutes", s.quiet_end_minutes);
  visit("language", s.language);
  visit("live_transcript", s.live_transcript);
  visit("notify_recording_started", s.notify_recording_started);
  visit("notify_report_ready", s.notify_report_ready);
  visit("shortcut_enabled", s.shortcut_enabled);
  visit("microphone", s.microphone);
  visit("exceptions", s.exceptions);
  visit("send_logs", s.send_logs);
  visit("auto_update", s.auto_update);
  visit("notetaker_bar", s.notetaker_bar);
  visit("lobby_audio", s.lobby_audio);
  visit("live_coaching", s.live_coaching);
  visit("resume_work", s.resume_work);
}

ordered_json to_ordered(const Settings& settings) {
  ordered_json out = ordered_json::object();
  for_each_field(settings, [&](const char* key, const auto& field) {
    using T = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<T, std::string>) {
      out[key] = valid_utf8(field);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      ordered_json list = ordered_json::array();
      for (const auto& item : field) list.push_back(valid_utf8(item));
      out[key] = std::move(list);
    } else {
      out[key] = field;
    }
  });
  return out;
}

Result<std::string> dump(const Settings& settings, int indent) {
  try {
    return to_ordered(settings).dump(indent, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return internal(e.what());
  }
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view cut_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Where the site stands in an address written "scheme://…", as offsets
// into it: the authority's end (the first "/", "?" or "#" after "://"), and
// in it the host, after a user's "name@" and up to ":port" (a bracketed
// address whole). None without "://".
struct WrittenSite {
  std::size_t host_start = 0;
  std::size_t host_end = 0;
  std::size_t end = 0;
};

std::optional<WrittenSite> written_site(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const auto start = scheme_end + 3;
  WrittenSite site;
  site.end = std::min(text.find_first_of("/?#", start), text.size());
  const auto authority = text.substr(0, site.end);
  const auto at = authority.rfind('@');
  site.host_start = at == std::string_view::npos || at < start ? start : at + 1;
  const bool bracketed = site.host_start < site.end && text[site.host_start] == '[';
  const auto host_end =
      bracketed ? authority.find(']', site.host_start) : authority.find(':', site.host_start);
  site.host_end = host_end == std::string_view::npos ? site.end : host_end + (bracketed ? 1 : 0);
  return site;
}

// `part` with every byte that `keep(part, i)` refuses %-escaped.
template <class Keep>
std::string escaped_bytes(std::string_view part, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    if (keep(part, i)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// An address written with letters of another script, read as a browser
// reads it: the host in its ASCII form, every other byte above ASCII
// percent-encoded (so that a path or a user name there is still seen as
// one). None when there is no host to convert or it is not a host name.
std::optional<std::string> ascii_address(std::string_view text) {
  const auto site = written_site(text);
  if (!site) return std::nullopt;
  auto host =
      platform::hostname_to_ascii(text.substr(site->host_start, site->host_end - site->host_start));
  if (!host) return std::nullopt;
  auto ascii = [](std::string_view part, std::size_t i) {
    return static_cast<unsigned char>(part[i]) < 0x80;
  };
  return escaped_bytes(text.substr(0, site->host_start), ascii) + *host +
         escaped_bytes(text.substr(site->host_end), ascii);
}

// An address (ASCII) with every byte that no address holds as it is
// %-escaped: a blank, a quote, a control character, a "%" that begins no
// escape, and "[" or "]" outside the host. None when nothing was.
std::optional<std::string> escaped_address(std::string_view text) {
  const auto site = written_site(text);
  if (!site) return std::nullopt;
  auto keeps = [](bool brackets) {
    return [brackets](std::string_view part, std::size_t i) {
      const auto c = static_cast<unsigned char>(part[i]);
      if (c == '%') {
        return i + 2 < part.size() && std::isxdigit(static_cast<unsigned char>(part[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(part[i + 2]));
      }
      if (c == '[' || c == ']') return brackets;
      return c < 0x80 && (std::isalnum(c) ||
                          std::string_view("-._~!$&'()*+,;=:/?#@").find(static_cast<char>(c)) !=
                              std::string_view::npos);
    };
  };
  std::string escaped =
      escaped_bytes(text.substr(0, site->host_start), keeps(false)) +
      escaped_bytes(text.substr(site->host_start, site->host_end - site->host_start), keeps(true)) +
      escaped_bytes(text.substr(site->host_end), keeps(false));
  if (escaped == text) return std::nullopt;
  return escaped;
}

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

}  // namespace

Settings default_settings() {
  return Settings{};
}

std::optional<Settings> settings_from_json(const json& object) {
  if (!object.is_object()) return std::nullopt;
  Settings settings = default_settings();
  bool ok = true;
  for_each_field(settings, [&](const char* key, auto& field) {
    auto it = object.find(key);
    if (ok && it != object.end() && !read_field(*it, field)) ok = false;
  });
  if (!ok) return std::nullopt;
  return settings;
}

namespace {

std::optional<Settings> settings_from_text(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::nullopt;
  return settings_from_json(*parsed);
}

// A settings.json that could not be read may be the user's own edit gone
// wrong: before it is replaced, its bytes are kept beside it.
void keep_unreadable_settings(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text || trim_unicode(*text).empty() || settings_from_text(*text)) return;
  auto kept = path;
  kept += ".unreadable";
  if (auto written = write_kept_file(kept, *text); !written) {
    settings_logger()->warn("the unreadable settings file was not kept as {}: {}", kept.string(),
                            written.error());
    return;
  }
  settings_logger()->info(
      "the settings file could not be read, so it is kept as {} before it is replaced",
      kept.string());
}

}  // namespace

Settings read_settings(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return default_settings();
  return settings_from_text(*text).value_or(default_settings());
}

Result<std::string> settings_to_json(const Settings& settings) {
  return dump(settings, -1);
}

Result<std::string> settings_to_pretty_json(const Settings& settings) {
  return dump(settings, 2);
}

Status save_settings(const std::filesystem::path& path, const Settings& settings) {
  auto text = settings_to_pretty_json(settings);
  if (!text) {
    settings_logger()->warn("settings not serialised: {}", text.error());
    return fail(text.error());
  }
  keep_unreadable_settings(path);
  if (auto written = write_kept_file(path, *text); !written) {
    settings_logger()->warn("settings not saved to {}: {}", path.string(), written.error());
    return written;
  }
  return {};
}

Status save_settings(KeptFile<Settings>& settings) {
  Status saved;
  settings.save([&](const Settings& value) { saved = save_settings(settings.path(), value); });
  return saved;
}

namespace {

// The refusals of a service address, one sentence for each reason.
constexpr const char* kMustBeHttps = "The Tessavon address must start with https://";
constexpr const char* kPlainHttp = "Plain http is only allowed for localhost; use https://";
constexpr const char* kHostLetters =
    "The site in the Tessavon address may hold only letters, digits, hyphens and dots.";
constexpr const char* kEmptyLabel =
    "The site in the Tessavon address has an empty part: two dots in a row, or a dot at its "
    "start or end.";
constexpr const char* kHostTooLong =
    "The site in the Tessavon address is too long: a site name has at most 253 characters.";
constexpr const char* kBadPort =
    "The port in the Tessavon address must be a number from 1 to 65535.";

// Why `host` (lower case, ASCII) is no name the network can look up: letters,
// digits, "-" and dots between labels, no empty label ("a..b", a dot at
// either end), at most 253 bytes. None when it is one.
std::optional<std::string> host_name_refusal(std::string_view host) {
  constexpr std::size_t kLongestName = 253;
  if (host.size() > kLongestName) return kHostTooLong;
  const bool plain = std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.';
  });
  if (!plain) return kHostLetters;
  if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return kEmptyLabel;
  }
  return std::nullopt;
}

// Whether `text` starts with "http://" or "https://", in any case.
bool web_scheme_written(std::string_view text) {
  const auto end = text.find("://");
  if (end == std::string_view::npos) return false;
  const std::string scheme = lower_ascii(text.substr(0, end));
  return scheme == "http" || scheme == "https";
}

// Why an address that names http or https does not parse: the part that
// breaks it, in the words the checks of a parsed address use.
std::string unparsed_refusal(std::string_view text) {
  // A byte no address holds as it is ("https://exa mple.com"): the address
  // with it escaped parses, and its checks name the part it stands in (an
  // escape passes in no part, so they refuse it).
  if (const auto escaped = escaped_address(text)) {
    const auto checked = checked_service_address(*escaped);
    return checked ? kHostLetters : checked.error();
  }
  // Otherwise a site in brackets that is no address ("https://[::zz]").
  return kHostLetters;
}

}  // namespace

Result<std::string> checked_service_address(std::string_view address) {
  auto text = cut_trailing_slashes(trim_unicode(address));
  if (text.empty()) return std::string(build::kDefaultOrigin);
  std::string converted;
  if (!all_ascii(text)) {
    auto ascii = ascii_address(text);
    if (!ascii) return fail(web_scheme_written(text) ? kHostLetters : kMustBeHttps);
    converted = std::move(*ascii);
    text = converted;
  }

  auto parsed = parse_web_address(text);
  if (!parsed && web_scheme_written(text)) return fail(unparsed_refusal(text));
  if (!parsed || !parsed->has_authority()) return fail(kMustBeHttps);
  const auto& url = *parsed;

  std::string host;
  std::optional<std::string> bad_name;
  switch (url.host_type()) {
    case boost::urls::host_type::name:
      host = lower_ascii(url.encoded_host());
      if (host.empty()) return fail(kMustBeHttps);
      bad_name = host_name_refusal(host);
      break;
    case boost::urls::host_type::ipv4:
      host = lower_ascii(url.encoded_host());
      break;
    case boost::urls::host_type::ipv6:
      // As a browser writes it: the loopback is "[::1]" however it was written.
      host = ipv6_host(url.host_ipv6_address().to_bytes());
      break;
    default:
      return fail(kMustBeHttps);
  }

  const std::string scheme = lower_ascii(url.scheme());
  if (scheme == "http") {
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return fail(kPlainHttp);
  } else if (scheme != "https") {
    return fail(kMustBeHttps);
  }
  if (bad_name) return fail(*bad_name);

  std::uint32_t port = 0;
  if (url.has_port() && !url.port().empty()) {
    for (char c : url.port()) {
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return fail(kBadPort);
    }
    // Nothing is reached at port 0.
    if (port == 0) return fail(kBadPort);
  }

  const auto path = url.encoded_path();
  if ((!path.empty() && path != "/") || url.has_query() || url.has_fragment() ||
      url.has_userinfo()) {
    return fail(std::string("The Tessavon address is just the site, such as ") +
                build::kDefaultOrigin);
  }

  std::string origin = scheme + "://" + host;
  const std::uint32_t default_port = scheme == "https" ? 443 : 80;
  if (url.has_port() && !url.port().empty() && port != default_port) {
    origin += ":" + std::to_string(port);
  }
  return origin;
}

std::string portal_origin(std::string_view app_origin) {
  auto text = cut_trailing_slashes(trim_unicode(app_origin));
  if (text.empty()) return build::kDefaultOrigin;
  // Every user of the address (the sockets, the report links, the account
  // key) sees one spelling of a site: the checked origin, whatever case,
  // default port or leading zeros of its port the file holds.
  auto checked = checked_service_address(text);
  if (checked) return *checked;

  // Warn once for each refused value, not at every request.
  static std::mutex lock;
  static std::string last_warned;
  std::lock_guard guard(lock);
  if (last_warned != text) {
    last_warned = std::string(text);
    settings_logger()->warn("the Tessavon address {} in the settings is not allowed ({}); using {}",
                            valid_utf8(text), checked.error(), build::kDefaultOrigin);
  }
  return build::kDefaultOrigin;
}

Settings settings_snapshot(const AppState& shared) {
  return shared.settings.snapshot();
}

Status emit_settings_changed(platform::PageEvents& events, const Settings& settings) {
  auto payload = settings_to_json(settings);
  if (!payload) return fail(payload.error());
  return events.emit("settings-changed", *payload);
}

}  // namespace tessavon
