#include "service/stream.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/unicode.hpp"
#include "service/api.hpp"

namespace tessavon {

namespace {

constexpr std::string_view kNotetakerTookOver =
    "Your notetaker joined, so it records the rest of this meeting. You can join the two "
    "afterwards.";

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<AudioSocketEvent> event_of_close(const SocketClose& close) {
  using E = AudioSocketEvent;
  if (!close.code) return std::nullopt;
  const auto code = *close.code;
  auto closed = [code](std::string_view text) { return E{E::Closed{std::string(text), code}}; };
  switch (code) {
    case 4001:
      return closed("The server rejected the audio connection: please sign in to Tessavon again.");
    case 4003:
      if (close.reason == "meeting_deleted") {
        return closed("This meeting was deleted, so the recording stopped.");
      }
      return closed("This meeting belongs to another account.");
    case 4009:
      if (close.reason == "notetaker_took_over") {
        return E{E::NotetakerTookOver{std::string(kNotetakerTookOver), std::nullopt, true}};
      }
      return closed(
          "This meeting has already ended. Start a new recording to capture another call.");
    case 4402:
      return closed("Recording stopped: this month's free hours of meetings are used up.");
    default:
      return std::nullopt;
  }
}

std::optional<AudioSocketEvent> event_of_text(std::string_view text) {
  using E = AudioSocketEvent;
  const auto object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto* event = member(object, "event");
  if (!event || !event->is_string()) return std::nullopt;
  const auto& name = event->get_ref<const std::string&>();

  if (name == "transcript_after_call") return E{E::AfterCall{}};
  if (name == "cloud_minutes_used_up") return E{E::MinutesUsedUp{}};
  if (name == "live_text") {
    std::uint64_t seconds = 0;
    if (const auto* value = member(object, "remaining_seconds");
        value && (value->is_number_unsigned() || value->is_number_integer())) {
      seconds = json_u64(*value).value_or(0);
    }
    return E{E::LiveMinutes{seconds}};
  }
  if (name == "transcript_final") {
    const auto* value = member(object, "text");
    if (!value || !value->is_string()) return std::nullopt;
    auto trimmed = trim_unicode(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return E{E::FinalText{std::string(trimmed)}};
  }
  if (name == "notetaker_took_over") {
    E::NotetakerTookOver out{std::string(kNotetakerTookOver), std::nullopt, true};
    if (const auto* message = member(object, "message"); message && message->is_string()) {
      auto trimmed = trim_unicode(message->get_ref<const std::string&>());
      if (!trimmed.empty()) out.message = std::string(trimmed);
    }
    if (const auto* id = member(object, "notetaker_session_id"); id && id->is_string()) {
      out.notetaker_session_id = id->get<std::string>();
    }
    if (const auto* not_kept = member(object, "not_kept"); not_kept && not_kept->is_string()) {
      out.kept = trim_unicode(not_kept->get_ref<const std::string&>()).empty();
    }
    return E{std::move(out)};
  }
  if (name == "error") {
    const auto* message = member(object, "message");
    if (!message || !message->is_string()) return std::nullopt;
    return E{E::Warning{message->get<std::string>()}};
  }
  return std::nullopt;
}

}  // namespace

SocketVerdict on_audio_socket_event(const SocketItem& item,
                                    const std::function<void(AudioSocketEvent)>& send) {
  if (std::holds_alternative<SocketEnd>(item)) return SocketVerdict::Reconnect;
  if (const auto* error = std::get_if<SocketReadError>(&item)) {
    log::get("stream")->warn("audio socket error: {}", error->text);
    return SocketVerdict::Reconnect;
  }
  if (const auto* close = std::get_if<SocketClose>(&item)) {
    auto event = event_of_close(*close);
    if (!event) return SocketVerdict::Reconnect;
    send(std::move(*event));
    return SocketVerdict::End;
  }
  if (const auto* text = std::get_if<SocketText>(&item)) {
    if (auto event = event_of_text(text->text)) send(std::move(*event));
  }
  return SocketVerdict::Continue;
}

std::string audio_socket_url(std::string_view socket_base, std::string_view session_id,
                             std::string_view language, bool service_live) {
  auto url = fmt::format("{}/ws/{}/audio-stream?channels=2", socket_base, session_id);
  if (auto trimmed = trim_unicode(language); !trimmed.empty()) {
    url += "&" + form_encode({{"language", std::string(trimmed)}});
  }
  if (service_live) url += "&live=1";
  return url;
}

std::string with_held_ms(std::string_view url, std::size_t frames) {
  return fmt::format("{}&held_ms={}", url, static_cast<std::uint64_t>(frames) * 250);
}

std::optional<TranscriptionLanguage> parse_transcription_language(std::string_view text) {
  std::string lower(trim_unicode(text));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.empty()) return std::nullopt;
  if (lower == "multi") return TranscriptionLanguage{std::vector<std::string>{}};
  if (lower == "ar-en") return TranscriptionLanguage{std::vector<std::string>{"ar", "en"}};
  auto code = lower.substr(0, lower.find('-'));
  if (code.size() < 2 || code.size() > 3) return std::nullopt;
  for (char c : code) {
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  return TranscriptionLanguage{std::move(code)};
}

}  // namespace tessavon
