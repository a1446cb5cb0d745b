#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tessavon::log {
namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%e%z %l %n: %v";

// The character that starts at `message[i]` when the log shows it escaped
// rather than as it is: a C1 control, or a bidirectional control (a mark, an
// embedding, an override or an isolate), which would turn the text around it
// in a terminal or a viewer, so that a process name or a service's text could
// make a line read as something else. Its code point and its length in
// bytes; none for any other character.
struct Escaped {
  char32_t code_point;
  std::size_t bytes;
};

std::optional<Escaped> escaped_character(std::string_view message, std::size_t i) {
  const auto byte = [&](std::size_t at) {
    return at < message.size() ? static_cast<unsigned char>(message[at]) : 0u;
  };
  const unsigned first = byte(i);
  if (first == 0xc2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) {
    return Escaped{byte(i + 1), 2};  // U+0080..U+009F
  }
  if (first == 0xd8 && byte(i + 1) == 0x9c) return Escaped{0x061c, 2};  // Arabic letter mark
  if (first != 0xe2) return std::nullopt;
  const unsigned second = byte(i + 1);
  const unsigned third = byte(i + 2);
  const char32_t code_point = 0x2000 + ((second & 0x3f) << 6) + (third & 0x3f);
  const bool bidi = (second == 0x80 && (third == 0x8e || third == 0x8f ||      // U+200E, U+200F
                                        (third >= 0xaa && third <= 0xae))) ||  // U+202A..U+202E
                    (second == 0x81 && third >= 0xa6 && third <= 0xa9);        // U+2066..U+2069
  if (!bidi) return std::nullopt;
  return Escaped{code_point, 3};
}

// Whether `message` reaches the sinks unchanged.
bool plain(std::string_view message) {
  if (message.size() > kMessageBytes) return false;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    if (c >= 0x80 && escaped_character(message, i)) return false;
  }
  return true;
}

// Every logger's lines pass through here on their way to the sinks.
class EscapingSink final : public spdlog::sinks::dist_sink_mt {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (plain(payload)) {
      spdlog::sinks::dist_sink_mt::sink_it_(msg);
      return;
    }
    const std::string escaped = loggable(payload);
    spdlog::details::log_msg copy(msg);
    copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    spdlog::sinks::dist_sink_mt::sink_it_(copy);
  }
};

struct Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<EscapingSink> sinks = [] {
    auto dist = std::make_shared<EscapingSink>();
    dist->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    dist->set_pattern(kPattern);
    return dist;
  }();
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every static that logs at exit
  return *r;
}

auto log_logger() {
  static auto l = get("base::log");
  return l;
}

// The log file, kept open by descriptor: starting afresh empties this very
// file rather than opening its name again, so a link planted later changes
// nothing. Each line is written through at once: lines are few, and a flush
// planned for later would need a timer that wakes the program at rest.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(std::FILE* file, std::size_t size, std::size_t max_bytes)
      : file_(file), size_(size), max_bytes_(max_bytes) {}
  ~LogFileSink() override { std::fclose(file_); }
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (size_ + formatted.size() > max_bytes_) {
      std::fflush(file_);
      struct stat info {};
      if (::fstat(::fileno(file_), &info) == 0 && info.st_size > 0) {
        // Only the newest file is kept: the full one starts afresh.
        if (::ftruncate(::fileno(file_), 0) == 0) size_ = 0;
      }
    }
    std::fwrite(formatted.data(), 1, formatted.size(), file_);
    std::fflush(file_);
    size_ += formatted.size();
  }
  void flush_() override { std::fflush(file_); }

 private:
  std::FILE* file_;
  std::size_t size_;
  const std::size_t max_bytes_;
};

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view module) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  if (auto it = r.loggers.find(module); it != r.loggers.end()) return it->second;
  std::string name = "tessavon_desktop_lib";
  if (!module.empty()) name.append("::").append(module);
  auto logger = std::make_shared<spdlog::logger>(std::move(name), r.sinks);
  logger->set_level(spdlog::level::info);
  // A warning may be the last line before an abrupt end.
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(module), logger);
  return logger;
}

void add_sink(spdlog::sink_ptr sink) {
  sink->set_pattern(kPattern);
  registry().sinks->add_sink(std::move(sink));
}

void remove_sink(const spdlog::sink_ptr& sink) {
  registry().sinks->remove_sink(sink);
}

std::string loggable(std::string_view message) {
  std::string out;
  const std::size_t kept = std::min(message.size(), kMessageBytes);
  out.reserve(kept + 64);
  std::size_t i = 0;
  for (; i < kept; ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (const auto escaped = c >= 0x80 ? escaped_character(message, i) : std::nullopt) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(escaped->code_point));
      i += escaped->bytes - 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (i < message.size()) {
    // Cut on a character's first byte, never inside one.
    while (i > 0 && (static_cast<unsigned char>(message[i]) & 0xc0) == 0x80) {
      --i;
      out.pop_back();
    }
    out += fmt::format(" [{} more bytes left out]", message.size() - i);
  }
  return out;
}

Result<spdlog::sink_ptr> open_log_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ELOOP) {
      log_logger()->warn("the log file {} is a symbolic link, so it is not used", path.string());
    }
    return fail("The log file could not be opened.");
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    log_logger()->warn("the log file {} is not a regular file, so it is not used", path.string());
    ::close(fd);
    return fail("The log file could not be opened.");
  }
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    ::close(fd);
    return fail("The log file could not be opened.");
  }
  auto sink =
      std::make_shared<LogFileSink>(file, static_cast<std::size_t>(info.st_size), max_bytes);
  sink->set_pattern(kPattern);
  return spdlog::sink_ptr(std::move(sink));
}

}  // namespace tessavon::log
