#include "recorder_api/snapshot.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "build_config.hpp"

namespace tessavon {
namespace {

// A small writer: the snapshot's key order and its level numbers are fixed,
// which a general JSON library does not keep (it widens floats to double).
class Writer {
 public:
  std::string take() { return std::move(out_); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  void key(std::string_view name) {
    separate();
    quote(name);
    out_ += ':';
    after_key_ = true;
  }

  void null() { raw("null"); }
  void boolean(bool value) { raw(value ? "true" : "false"); }
  void integer(std::int64_t value) { raw(fmt::format("{}", value)); }
  void unsigned_integer(std::uint64_t value) { raw(fmt::format("{}", value)); }
  void text(std::string_view value) {
    separate();
    quote(valid_utf8(value));
  }
  void raw(std::string_view token) {
    separate();
    out_ += token;
  }

  void text_or_null(const std::optional<std::string>& value) { value ? text(*value) : null(); }
  void integer_or_null(const std::optional<std::int64_t>& value) {
    value ? integer(*value) : null();
  }
  void unsigned_or_null(const std::optional<std::uint64_t>& value) {
    value ? unsigned_integer(*value) : null();
  }

 private:
  void open(char c) {
    separate();
    out_ += c;
    first_ = true;
  }
  void close(char c) {
    out_ += c;
    first_ = false;
  }
  // Puts "," between the entries of an object or array.
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_ && !out_.empty()) out_ += ',';
    first_ = false;
  }
  void quote(std::string_view value) {
    out_ += '"';
    for (unsigned char c : value) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out_ += fmt::format("\\u{:04x}", c);
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  std::string out_;
  bool first_ = true;
  bool after_key_ = false;
};

const char* stream_word(StreamState state) {
  switch (state) {
    case StreamState::Connecting:
      return "connecting";
    case StreamState::Live:
      return "live";
    case StreamState::Reconnecting:
      return "reconnecting";
  }
  return "connecting";
}

const char* notice_kind_word(RecorderNotice::Kind kind) {
  switch (kind) {
    case RecorderNotice::Kind::Info:
      return "info";
    case RecorderNotice::Kind::Warn:
      return "warn";
    case RecorderNotice::Kind::Error:
      return "error";
  }
  return "info";
}

void write_download(Writer& w, const DownloadState& download) {
  using Kind = DownloadState::Kind;
  w.begin_object();
  w.key("state");
  switch (download.kind) {
    case Kind::None:
      w.text("none");
      break;
    case Kind::Checking:
      w.text("checking");
      break;
    case Kind::Downloading:
      w.text("downloading");
      w.key("percent");
      download.percent ? w.unsigned_integer(*download.percent) : w.null();
      break;
    case Kind::Ready:
    case Kind::AfterCall:
    case Kind::Installing:
      w.text(download.kind == Kind::Ready       ? "ready"
             : download.kind == Kind::AfterCall ? "after_call"
                                                : "installing");
      w.key("version");
      w.text(download.version);
      break;
    case Kind::Website:
      w.text("website");
      w.key("opened");
      w.boolean(download.opened);
      break;
    case Kind::Failed:
      w.text("failed");
      w.key("reason");
      w.text(download.reason);
      break;
  }
  w.end_object();
}

void write_models(Writer& w, const SnapshotModels& models) {
  w.begin_object();
  w.key("fast_ready");
  w.boolean(models.fast_ready);
  w.key("accurate_ready");
  w.boolean(models.accurate_ready);
  w.key("downloading");
  if (models.downloading) {
    w.begin_array();
    w.unsigned_integer(models.downloading->first);
    w.unsigned_integer(models.downloading->second);
    w.end_array();
  } else {
    w.null();
  }
  w.key("error");
  w.text_or_null(models.error);
  w.key("unsupported");
  w.boolean(models.unsupported);
  w.end_object();
}

}  // namespace

RecorderSnapshot initial_snapshot(std::string origin) {
  RecorderSnapshot block;
  block.version = build::kVersion;
  block.origin = std::move(origin);
  return block;
}

const char* phase_word(RecorderPhase phase) {
  switch (phase) {
    case RecorderPhase::Idle:
      return "idle";
    case RecorderPhase::Detected:
      return "detected";
    case RecorderPhase::Waiting:
      return "waiting";
    case RecorderPhase::Starting:
      return "starting";
    case RecorderPhase::Recording:
      return "recording";
    case RecorderPhase::Stopping:
      return "stopping";
  }
  return "idle";
}

const char* shortcut_word(ShortcutState state) {
  switch (state) {
    case ShortcutState::On:
      return "on";
    case ShortcutState::Off:
      return "off";
    case ShortcutState::Taken:
      return "taken";
    case ShortcutState::Unavailable:
      return "unavailable";
  }
  return "off";
}

std::string level_text(float level) {
  if (!std::isfinite(level)) return "null";
  char buffer[32];
  // The shortest form that reads back to the same float.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, level);
  if (ec != std::errc()) return "null";
  std::string text(buffer, end);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::string write_recorder_snapshot(const RecorderSnapshot& b) {
  Writer w;
  w.begin_object();
  w.key("phase");
  w.text(phase_word(b.phase));
  w.key("signed_in");
  w.boolean(b.signed_in);
  w.key("email");
  w.text_or_null(b.email);
  w.key("account_language");
  w.text_or_null(b.account_language);
  w.key("auto_record");
  w.boolean(b.auto_record);
  w.key("calls");
  w.begin_array();
  for (const auto& call : b.calls) {
    w.begin_object();
    w.key("app");
    w.text(call_app_key(call.app));
    w.key("via");
    w.text(call.via);
    if (call.browser) {
      w.key("browser");
      w.text(*call.browser);
    }
    w.end_object();
  }
  w.end_array();
  w.key("app");
  b.app ? w.text(call_app_key(*b.app)) : w.null();
  w.key("via");
  w.text_or_null(b.via);
  w.key("title");
  w.text_or_null(b.title);
  w.key("session_id");
  w.text_or_null(b.session_id);
  w.key("started_at");
  w.integer_or_null(b.started_at);
  w.key("starts_in");
  w.unsigned_or_null(b.starts_in);
  w.key("ends_in");
  w.unsigned_or_null(b.ends_in);
  w.key("stream");
  b.stream ? w.text(stream_word(*b.stream)) : w.null();
  w.key("levels");
  w.begin_object();
  w.key("mic");
  w.raw(level_text(b.level_mic));
  w.key("meeting");
  w.raw(level_text(b.level_meeting));
  w.end_object();
  w.key("lines");
  w.begin_array();
  for (const auto& line : b.lines) w.text(line);
  w.end_array();
  w.key("live");
  w.text(b.live);
  w.key("live_remaining");
  w.unsigned_or_null(b.live_remaining);
  w.key("live_local");
  w.boolean(b.live_local);
  w.key("models");
  write_models(w, b.models);
  w.key("notice");
  if (b.notice) {
    w.begin_object();
    w.key("kind");
    w.text(notice_kind_word(b.notice->kind));
    w.key("text");
    w.text(b.notice->text);
    w.key("bar");
    w.boolean(b.notice->bar);
    w.end_object();
  } else {
    w.null();
  }
  w.key("after_call");
  w.boolean(b.after_call);
  w.key("last_report_url");
  w.text_or_null(b.last_report_url);
  w.key("held");
  w.boolean(b.held);
  w.key("held_by_hand");
  w.boolean(b.held_by_hand);
  w.key("paused");
  w.boolean(b.paused);
  w.key("muted");
  w.boolean(b.muted);
  w.key("waiting");
  if (b.waiting) {
    w.begin_object();
    w.key("code");
    w.text(b.waiting->code);
    w.key("message");
    w.text(b.waiting->message);
    w.key("retry_in");
    w.unsigned_integer(b.waiting->retry_in);
    w.key("notetaker_session");
    w.text_or_null(b.waiting->notetaker_session);
    w.key("listening");
    w.boolean(b.waiting->listening);
    w.end_object();
  } else {
    w.null();
  }
  w.key("update");
  if (b.update) {
    w.begin_object();
    w.key("version");
    w.text(b.update->version);
    w.key("url");
    w.text(b.update->url);
    w.end_object();
  } else {
    w.null();
  }
  w.key("download");
  write_download(w, b.download);
  w.key("auto_update");
  w.boolean(b.auto_update);
  w.key("update_pressed");
  w.integer_or_null(b.update_pressed);
  w.key("note_pressed");
  w.integer_or_null(b.note_pressed);
  w.key("shortcut");
  w.text(shortcut_word(b.shortcut));
  w.key("capture_key");
  w.text(shortcut_word(b.capture_key));
  w.key("notetaker_bar");
  w.boolean(b.notetaker_bar);
  w.key("live_coaching");
  w.boolean(b.live_coaching);
  w.key("notetaker");
  if (b.notetaker) {
    w.begin_object();
    w.key("session");
    w.text(b.notetaker->session);
    w.key("since");
    w.integer_or_null(b.notetaker->since);
    w.key("title");
    w.text_or_null(b.notetaker->title);
    w.end_object();
  } else {
    w.null();
  }
  w.key("stop_armed");
  w.text_or_null(b.stop_armed);
  w.key("mic");
  w.text_or_null(b.mic);
  w.key("platform");
  w.text(b.platform);
  w.key("version");
  w.text(b.version);
  w.key("origin");
  w.text(b.origin);
  w.end_object();
  return w.take();
}

std::optional<std::string> coach_meeting(const RecorderSnapshot& block) {
  if (is_busy(block.phase)) return block.session_id;
  if (block.notetaker) return block.notetaker->session;
  return std::nullopt;
}

}  // namespace tessavon
