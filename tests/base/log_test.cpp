#include "base/log.hpp"

#include <string>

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
