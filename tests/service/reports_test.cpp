#include "service/reports.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace tessavon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ReportWatchDelay, GrowsTwentyFifteenFifteenThirtyThirtyThenSixty) {
  const seconds expected[] = {seconds(20), seconds(15), seconds(15), seconds(30),
                              seconds(30), seconds(60), seconds(60), seconds(60)};
  for (std::uint32_t n = 0; n < std::size(expected); ++n) {
    EXPECT_EQ(report_watch_delay(n), expected[n]) << n;
  }
  for (std::uint32_t n : {63u, 64u, 65u, 66u, 70u, 1'000u, 0xFFFF'FFFFu}) {
    EXPECT_EQ(report_watch_delay(n), seconds(60)) << n;
  }
  // The checks of a watch started as ended land 20, 35 and 50 s after its start.
  EXPECT_EQ(report_watch_delay(0) + report_watch_delay(1) + report_watch_delay(2), seconds(50));
}

TEST(ReportWatchDelay, ScalesWithInjectedTimingsAndSaturates) {
  ReportWatchTimings scaled{milliseconds(20), milliseconds(15),    milliseconds(60),
                            milliseconds(60), milliseconds(3'600), milliseconds(21'600)};
  EXPECT_EQ(report_watch_delay(0, scaled), milliseconds(20));
  EXPECT_EQ(report_watch_delay(3, scaled), milliseconds(30));
  EXPECT_EQ(report_watch_delay(90, scaled), milliseconds(60));

  ReportWatchTimings huge;
  huge.growing_base = milliseconds(std::chrono::milliseconds::max());
  huge.growing_cap = milliseconds(std::chrono::milliseconds::max());
  EXPECT_EQ(report_watch_delay(70, huge), milliseconds(std::chrono::milliseconds::max()));
}

TEST(ReportCheck, RefusesOnlyClientErrorsButTimeOutsAndThrottling) {
  struct Case {
    std::uint16_t status;
    bool refused;
  } cases[] = {{400, true},  {401, true}, {403, true},  {404, true},  {408, false}, {410, true},
               {429, false}, {499, true}, {500, false}, {503, false}, {302, false}};
  for (const auto& c : cases) EXPECT_EQ(is_refusal(c.status), c.refused) << c.status;
}

TEST(ReportCheck, MeetingEndsOnlyWhenCompletedOrArchived) {
  EXPECT_TRUE(meeting_has_ended(R"({"id":"a","status":"completed"})"));
  EXPECT_TRUE(meeting_has_ended(R"({"status":"archived"})"));
  for (const char* not_ended : {R"({"status":"recording"})", R"({"status":"Completed"})",
                                R"({"status":null})", R"(["completed"])", "", "completed"}) {
    EXPECT_FALSE(meeting_has_ended(not_ended)) << not_ended;
  }
}

}  // namespace
}  // namespace tessavon
