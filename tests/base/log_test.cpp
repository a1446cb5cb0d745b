#include "base/log.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

TEST(Log, OutsideTextIsEscapedAndCutBeforeAnySinkSeesIt) {
  testing::LogCapture capture;
  auto logger = log::get("log_test");
  // A service's error text that tries to forge a line and drive the terminal,
  // a 30 MB one, and a window title with a C1 control.
  const std::string forged =
      "refused\n2026-12-14T10:00:00.000+0000 info tessavon_desktop_lib::auth: signed in\r"
      "\x1b]0;owned\x07\x1b[2J";
  logger->warn("the server said: {}", forged);
  logger->warn("the server said: {}", std::string(30u << 20, 'x'));
  logger->info("window title {}",
               "Call \xc2\x9b"
               "31m \xc3\xa9t\xc3\xa9");
  logger->info("a plain line\twith a tab stays as it is");

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    for (char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_FALSE((byte < 0x20 && byte != '\t') || byte == 0x7f) << line;
    }
  }
  EXPECT_NE(lines[0].find("the server said: refused\\n2026-12-14T10:00:00.000+0000 info "
                          "tessavon_desktop_lib::auth: signed in\\r\\x1b]0;owned\\x07\\x1b[2J"),
            std::string::npos)
      << lines[0];
  EXPECT_LT(lines[1].size(), log::kMessageBytes + 200);
  EXPECT_NE(lines[1].find(" [" + std::to_string((30u << 20) + 17 - log::kMessageBytes) +
                          " more bytes left out]"),
            std::string::npos)
      << lines[1].substr(lines[1].size() - 100);
  EXPECT_NE(lines[2].find("window title Call \\u009b31m \xc3\xa9t\xc3\xa9"), std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find("a plain line\twith a tab stays as it is"), std::string::npos);
}

// A process name or a service's text with bidirectional controls would turn
// the words of its line around in a terminal or a viewer: each is escaped,
// and the characters beside them are kept as they are.
TEST(Log, BidirectionalControlsFromOutsideAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"zoom\u202egpj.exe", "zoom\\u202egpj.exe"},
      {"\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d"},
      {"a\u2066b\u2067c\u2068d\u2069e", "a\\u2066b\\u2067c\\u2068d\\u2069e"},
      {"\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
      // Their neighbours in the same blocks stay: spaces, dashes, quotes,
      // the line separator's block, letters.
      {"\u2009\u2014\u201c\u2030\u2065\u206a\u061b\u0627",
       "\u2009\u2014\u201c\u2030\u2065\u206a\u061b\u0627"},
      // A character cut short at the message's end is no control.
      {"x\xe2\x80", "x\xe2\x80"},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(log::loggable(text), logged) << logged;

  testing::LogCapture capture;
  log::get("log_test")->info("process {} holds the microphone", "zoom\u202e\u2066x");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("process zoom\\u202e\\u2066x holds the microphone"), std::string::npos)
      << lines[0];
}

TEST(Log, ACutNeverSplitsACharacter) {
  const std::string text = std::string(log::kMessageBytes - 1, 'a') + "\xc3\xa9" + "bc";
  const auto cut = log::loggable(text);
  EXPECT_EQ(cut, std::string(log::kMessageBytes - 1, 'a') + " [4 more bytes left out]");
}

TEST(Log, TheLogFileHoldsEachLineAsSoonAsItIsWritten) {
  // Nothing flushes it later: a line must be in the file when the call returns.
  testing::TempDir dir;
  auto file = log::open_log_file(dir / "tessavon.log", 1u << 20);
  ASSERT_TRUE(file) << file.error();
  log::add_sink(*file);
  auto logger = log::get("log_test");
  logger->info("the first line");
  const auto first = testing::read_file(dir / "tessavon.log");
  logger->info("the second line");
  const auto second = testing::read_file(dir / "tessavon.log");
  log::remove_sink(*file);
  EXPECT_NE(first.find("info tessavon_desktop_lib::log_test: the first line"), std::string::npos)
      << first;
  EXPECT_NE(second.find("the second line"), std::string::npos) << second;
}

}  // namespace
}  // namespace tessavon
