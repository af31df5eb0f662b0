// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <vector>

#include "supervisor/restart_history.h"

namespace {

constexpr int64_t SECOND = 1000000000;

struct HistoryCase {
  const char* name;
  std::vector<int64_t> restarts;  // monotonic times in nanoseconds
  std::vector<bool> allowed;      // the verdict for each
};

void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

const HistoryCase history_cases[] = {
    {"FiveWithinOneSecond",
     {1 * SECOND, 1 * SECOND + 1, 1 * SECOND + 2, 1 * SECOND + 3, 1 * SECOND + 4},
     {true, true, true, true, true}},
    {"SixthExactly120SecondsLaterIsRefused",
     {10 * SECOND, 34 * SECOND, 58 * SECOND, 82 * SECOND, 106 * SECOND, 130 * SECOND},
     {true, true, true, true, true, false}},
    {"SixthOneNanosecondPast120SecondsIsAllowed",
     {10 * SECOND, 11 * SECOND, 12 * SECOND, 13 * SECOND, 14 * SECOND, 130 * SECOND + 1},
     {true, true, true, true, true, true}},
    {"SeventhComparedWithTheSecond",
     // 25 s apart: the sixth is 125 s after the first; the seventh comes 101 s
     // after the sixth, 126 s after the second (allowed), and an eighth 1 s
     // later is only 102 s after the third (refused).
     {10 * SECOND, 35 * SECOND, 60 * SECOND, 85 * SECOND, 110 * SECOND, 135 * SECOND, 161 * SECOND, 162 * SECOND},
     {true, true, true, true, true, true, true, false}},
    {"RefusedRestartIsStillRecorded",
     // The sixth (at 20 s) is refused and shifts the history, so the seventh
     // at 131 s is compared with the second (11 s): 120 s exactly, refused;
     // the eighth at 133 s compared with 12 s is allowed.
     {10 * SECOND, 11 * SECOND, 12 * SECOND, 13 * SECOND, 14 * SECOND, 20 * SECOND, 131 * SECOND, 133 * SECOND},
     {true, true, true, true, true, false, false, true}},
};

class RestartHistoryRecord : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(RestartHistoryRecord, AllowsAtMostFiveRestartsIn120Seconds) {
  const HistoryCase& c = GetParam();
  RestartHistory history = {};
  for (size_t i = 0; i < c.restarts.size(); ++i)
    EXPECT_EQ(restart_history_record(&history, c.restarts[i]), c.allowed[i]) << "restart " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Cases, RestartHistoryRecord, ::testing::ValuesIn(history_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RestartAllowed, FirstRestartsAreAllowedOnTheRealClock) {
  RestartHistory history = {};
  for (int i = 0; i < 5; ++i) {
    bool allowed = false;
    int error = -1;
    ASSERT_TRUE(restart_allowed(&history, &allowed, &error));
    EXPECT_TRUE(allowed);
    EXPECT_EQ(error, 0);
  }
  // Five restarts in well under 120 seconds: the sixth is refused.
  bool allowed = true;
  int error = -1;
  ASSERT_TRUE(restart_allowed(&history, &allowed, &error));
  EXPECT_FALSE(allowed);
}

// The restarts that count toward the limit: those of the last 120 seconds,
// the one exactly 120 seconds ago included, as the limit counts it.
TEST(RestartHistoryCount, CountsTheRestartsOfTheWindow) {
  RestartHistory history = {};
  EXPECT_EQ(restart_history_count_within(&history, 500 * SECOND), 0u);
  for (int64_t at : {10 * SECOND, 20 * SECOND, 30 * SECOND}) restart_history_record(&history, at);
  EXPECT_EQ(restart_history_count_within(&history, 30 * SECOND), 3u);
  EXPECT_EQ(restart_history_count_within(&history, 130 * SECOND), 3u);
  EXPECT_EQ(restart_history_count_within(&history, 130 * SECOND + 1), 2u);
  EXPECT_EQ(restart_history_count_within(&history, 151 * SECOND), 0u);
  EXPECT_TRUE(restart_window_holds(10 * SECOND, 130 * SECOND));
  EXPECT_FALSE(restart_window_holds(10 * SECOND, 130 * SECOND + 1));
}

}  // namespace
