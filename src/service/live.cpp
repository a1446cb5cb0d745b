#include "service/live.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"
#include "base/unicode.hpp"

namespace tessavon {

namespace {

using Ordered = nlohmann::ordered_json;

Ordered line_object(const TranscriptLine& line) {
  Ordered out = Ordered::object();
  out["speaker"] = line.speaker;
  out["text"] = line.text;
  return out;
}

std::string dump(const Ordered& value, JsonText form) {
  return value.dump(-1, ' ', form == JsonText::Ascii, Ordered::error_handler_t::replace);
}

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The trimmed "speaker" of an event's data when it is a string, else empty.
std::string speaker_of(const nlohmann::json& data) {
  const auto* speaker = member(data, "speaker");
  if (!speaker || !speaker->is_string()) return {};
  return std::string(trim_unicode(speaker->get_ref<const std::string&>()));
}

// Reads an optional member that must be a string or null.
bool read_optional_text(const nlohmann::json& row, const char* name,
                        std::optional<std::string>& out, std::string& error) {
  const auto* value = member(row, name);
  if (!value || value->is_null()) return true;
  if (!value->is_string()) {
    error = fmt::format("\"{}\" is not a string", name);
    return false;
  }
  out = value->get<std::string>();
  return true;
}

}  // namespace

std::string transcript_line_json(const TranscriptLine& line, JsonText form) {
  return dump(line_object(line), form);
}

std::string live_transcript_json(const LiveTranscript& transcript, JsonText form) {
  Ordered out = Ordered::object();
  out["session_id"] = transcript.session_id ? Ordered(*transcript.session_id) : Ordered(nullptr);
  Ordered lines = Ordered::array();
  for (const auto& line : transcript.lines) lines.push_back(line_object(line));
  out["lines"] = std::move(lines);
  out["interim"] = transcript.interim ? line_object(*transcript.interim) : Ordered(nullptr);
  return dump(out, form);
}

std::optional<LiveItem> read_live_message(std::string_view text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto* event = member(message, "event");
  if (!event || !event->is_string()) return std::nullopt;
  const auto& name = event->get_ref<const std::string&>();
  const auto* data = member(message, "data");

  if (name == "transcript_final") return LiveItem{LiveItem::Interim{std::nullopt}};
  if (!data || !data->is_object()) return std::nullopt;
  if (name == "chunk_received") {
    const auto* type = member(*data, "chunk_type");
    if (type && type->is_string() && type->get_ref<const std::string&>() != "transcript") {
      return std::nullopt;
    }
    const auto* content = member(*data, "content");
    if (!content || !content->is_string()) return std::nullopt;
    auto trimmed = trim_unicode(content->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return LiveItem{LiveItem::Final{TranscriptLine{speaker_of(*data), std::string(trimmed)}}};
  }
  if (name == "transcript_interim") {
    const auto* said = member(*data, "text");
    if (!said || !said->is_string()) return std::nullopt;
    auto trimmed = trim_unicode(said->get_ref<const std::string&>());
    if (trimmed.empty()) return LiveItem{LiveItem::Interim{std::nullopt}};
    return LiveItem{LiveItem::Interim{TranscriptLine{speaker_of(*data), std::string(trimmed)}}};
  }
  return std::nullopt;
}

std::string chunks_path(std::string_view session_id, std::uint32_t page) {
  return fmt::format("/v1/meeting-sessions/{}/chunks?page={}&page_size={}", session_id, page,
                     kChunkPageSize);
}

Result<ChunkPage> read_chunk_page(std::string_view body) {
  nlohmann::json page;
  try {
    page = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (!page.is_object()) return fail("the answer is not an object");
  ChunkPage out;
  if (const auto* total = member(page, "total")) {
    auto value = json_u64(*total);
    if (!value) return fail("\"total\" is not a non-negative integer");
    out.total = *value;
  }
  const auto* chunks = member(page, "chunks");
  if (!chunks) return out;
  if (!chunks->is_array()) return fail("\"chunks\" is not an array");
  out.chunks.reserve(chunks->size());
  for (const auto& row : *chunks) {
    if (!row.is_object()) return fail("a chunk is not an object");
    ChunkRow chunk;
    std::string error;
    if (const auto* content = member(row, "content")) {
      if (!content->is_string()) return fail("\"content\" is not a string");
      chunk.content = content->get<std::string>();
    }
    if (!read_optional_text(row, "speaker", chunk.speaker, error) ||
        !read_optional_text(row, "chunk_type", chunk.chunk_type, error)) {
      return fail(error);
    }
    if (const auto* sequence = member(row, "sequence_number")) {
      auto value = sequence->is_number_float() ? std::nullopt : json_i64(*sequence);
      if (!value) return fail("\"sequence_number\" is not an integer");
      chunk.sequence_number = *value;
    }
    out.chunks.push_back(std::move(chunk));
  }
  return out;
}

bool wants_next_page(std::uint32_t page, std::size_t rows_on_page, std::size_t rows_so_far,
                     std::uint64_t total) {
  return page < kChunkPages && rows_on_page >= kChunkPageSize && rows_so_far < total;
}

std::vector<TranscriptLine> transcript_from_rows(std::vector<ChunkRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ChunkRow& a, const ChunkRow& b) {
    return a.sequence_number < b.sequence_number;
  });
  std::vector<TranscriptLine> lines;
  for (auto& row : rows) {
    if (row.chunk_type && *row.chunk_type != "transcript") continue;
    auto text = trim_unicode(row.content);
    if (text.empty()) continue;
    lines.push_back(TranscriptLine{row.speaker ? std::string(trim_unicode(*row.speaker)) : "",
                                   std::string(text)});
  }
  return lines;
}

}  // namespace tessavon
