#include "service/live.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessavon {
namespace {

TEST(LiveTranscriptJson, WritesTheMembersInTheirOrderWithoutSpaces) {
  LiveTranscript transcript;
  transcript.lines.push_back({"A", "hi"});
  EXPECT_EQ(live_transcript_json(transcript),
            R"({"session_id":null,"lines":[{"speaker":"A","text":"hi"}],"interim":null})");

  transcript.session_id = "s-1";
  transcript.lines.push_back({"", "a \"quote\""});
  transcript.interim = TranscriptLine{"B", "typing"};
  EXPECT_EQ(live_transcript_json(transcript),
            R"({"session_id":"s-1","lines":[{"speaker":"A","text":"hi"},)"
            R"({"speaker":"","text":"a \"quote\""}],"interim":{"speaker":"B","text":"typing"}})");
  EXPECT_EQ(transcript_line_json({"A", "hi"}), R"({"speaker":"A","text":"hi"})");
}

TEST(LiveTranscriptJson, ReplacesInvalidUtf8AndEscapesForScripts) {
  LiveTranscript transcript;
  transcript.lines.push_back({"\xff", "caf\xc3"});
  EXPECT_EQ(live_transcript_json(transcript),
            "{\"session_id\":null,\"lines\":[{\"speaker\":\"\xef\xbf\xbd\",\"text\":"
            "\"caf\xef\xbf\xbd\"}],"
            "\"interim\":null}");
  // A line separator would end a script's string literal: escaped for pages.
  EXPECT_EQ(transcript_line_json({"", "a\u2028b\u00e9"}, JsonText::Ascii),
            R"({"speaker":"","text":"a\u2028b\u00e9"})");
}

TEST(LiveMessage, ReadsTheEventTable) {
  using F = LiveItem::Final;
  using I = LiveItem::Interim;
  auto final_line = [](const std::string& text) -> std::optional<TranscriptLine> {
    auto item = read_live_message(text);
    if (!item) return std::nullopt;
    return std::get<F>(item->kind).line;
  };
  EXPECT_EQ(
      final_line(R"({"event":"chunk_received","data":{"speaker":" Ann ","content":" Hello "}})"),
      (TranscriptLine{"Ann", "Hello"}));
  EXPECT_EQ(final_line(R"({"event":"chunk_received","data":{"speaker":null,"content":"x"}})"),
            (TranscriptLine{"", "x"}));
  EXPECT_EQ(
      final_line(R"({"event":"chunk_received","data":{"chunk_type":"transcript","content":"x"}})"),
      (TranscriptLine{"", "x"}));
  EXPECT_EQ(final_line(R"({"event":"chunk_received","data":{"chunk_type":7,"content":"x"}})"),
            (TranscriptLine{"", "x"}));
  for (const char* none :
       {R"({"event":"chunk_received","data":{"chunk_type":"summary","content":"x"}})",
        R"({"event":"chunk_received","data":{"content":"  "}})",
        R"({"event":"chunk_received","data":{"content":3}})",
        R"({"event":"chunk_received","data":"x"})",
        R"({"event":"chunk_received","speaker":"A","content":"flat"})",
        R"({"event":"transcript_interim","data":[]})",
        R"({"event":"transcript_interim","data":{"text":5}})", R"({"event":"other","data":{}})",
        R"({"data":{}})", "nope"}) {
    EXPECT_FALSE(read_live_message(none)) << none;
  }

  auto interim =
      read_live_message(R"({"event":"transcript_interim","data":{"speaker":"B","text":" so "}})");
  ASSERT_TRUE(interim);
  EXPECT_EQ(std::get<I>(interim->kind).line, (TranscriptLine{"B", "so"}));
  for (const char* clears :
       {R"({"event":"transcript_interim","data":{"text":"  "}})", R"({"event":"transcript_final"})",
        R"({"event":"transcript_final","data":7})"}) {
    auto item = read_live_message(clears);
    ASSERT_TRUE(item) << clears;
    EXPECT_FALSE(std::get<I>(item->kind).line) << clears;
  }
}

TEST(ChunkPage, ReadsStrictly) {
  auto page = read_chunk_page(
      R"({"total":3,"extra":1,"chunks":[{"content":"a","speaker":"S","chunk_type":"transcript","sequence_number":-2},)"
      R"({"speaker":null,"chunk_type":null},{}]})");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->total, 3u);
  ASSERT_EQ(page->chunks.size(), 3u);
  EXPECT_EQ(page->chunks[0].sequence_number, -2);
  EXPECT_EQ(page->chunks[0].speaker, "S");
  EXPECT_FALSE(page->chunks[1].speaker);
  EXPECT_EQ(page->chunks[2].content, "");

  auto empty = read_chunk_page("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total, 0u);
  EXPECT_TRUE(empty->chunks.empty());

  for (const char* bad :
       {"", "[]", "{\"chunks\":{}}", R"({"total":-1})", R"({"total":2.5})",
        R"({"chunks":[{"content":null}]})", R"({"chunks":[{"sequence_number":3.0}]})",
        R"({"chunks":[{"speaker":1}]})", R"({"chunks":[5]})", "{\"chunks\":[]} x"}) {
    EXPECT_FALSE(read_chunk_page(bad)) << bad;
  }
}

TEST(ChunkPaging, AsksForTheNextPageOnlyWhenFullAndShort) {
  EXPECT_EQ(chunks_path("abc", 2), "/v1/meeting-sessions/abc/chunks?page=2&page_size=200");
  // 450 rows, total 450: pages of 200, 200, 50.
  EXPECT_TRUE(wants_next_page(1, 200, 200, 450));
  EXPECT_TRUE(wants_next_page(2, 200, 400, 450));
  EXPECT_FALSE(wants_next_page(3, 50, 450, 450));
  EXPECT_FALSE(wants_next_page(1, 200, 200, 200));     // all there
  EXPECT_FALSE(wants_next_page(1, 200, 200, 0));       // no total
  EXPECT_FALSE(wants_next_page(10, 200, 2000, 5000));  // ten pages at most
  EXPECT_TRUE(wants_next_page(9, 200, 1800, 5000));
}

TEST(ChunkRows, SortStablyAndKeepTranscriptRowsWithText) {
  auto row = [](std::int64_t n, std::string content, std::optional<std::string> type = std::nullopt,
                std::optional<std::string> speaker = std::nullopt) {
    return ChunkRow{std::move(content), std::move(speaker), std::move(type), n};
  };
  auto lines = transcript_from_rows({
      row(3, "three"),
      row(1, " one ", "transcript", " A "),
      row(2, "two-a"),
      row(2, "two-b"),
      row(0, "summary", "summary"),
      row(-1, "   "),
  });
  EXPECT_EQ(lines, (std::vector<TranscriptLine>{
                       {"A", "one"}, {"", "two-a"}, {"", "two-b"}, {"", "three"}}));
}

}  // namespace
}  // namespace tessavon
