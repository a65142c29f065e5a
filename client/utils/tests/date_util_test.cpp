/*
 * Pins the texts made from millisecond timestamps and from counts of seconds, including the limits
 * of both.
 */
#include "utils/date_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace mirel {
namespace {

// The examples are given for a machine at UTC+8; the test runs with TZ=Asia/Shanghai.
TEST(DateUtil, TimestampToDateInLocalTime) {
  // The last two cases lie one millisecond apart across midnight: 999 ms are cut off, not rounded
  // up to the next day.
  const std::pair<std::int64_t, const char*> cases[] = {
      {1'700'000'000'000, "2023-11-15 06:13:20"},
      {0, "1970-01-01 08:00:00"},
      {1'735'660'800'000, "2025-01-01 00:00:00"},
      {1'735'660'799'999, "2024-12-31 23:59:59"},
  };
  for (const auto& [ms, text] : cases) {
    EXPECT_EQ(DateUtil::timestampToDate(ms), QString::fromUtf8(text)) << ms;
  }
}

TEST(DateUtil, TimestampOutsideDateRangeIsAnError) {
  // The range is 8.64e15 ms, or 100 million days, either side of 1970; the limit itself still
  // counts as valid.
  EXPECT_EQ(DateUtil::timestampToDate(8'640'000'000'000'001), std::nullopt);
  EXPECT_EQ(DateUtil::timestampToDate(-8'640'000'000'000'001), std::nullopt);
  EXPECT_EQ(DateUtil::timestampToDate(INT64_MAX), std::nullopt);
  EXPECT_TRUE(DateUtil::timestampToDate(8'640'000'000'000'000).has_value());
}

TEST(DateUtil, SecondToTime) {
  // Hours do not roll over into days, so 360000 s gives "100:00:00", and a negative count is shown
  // as zero.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "00:00:00"}, {59, "00:00:59"}, {60, "00:01:00"}, {3661, "01:01:01"},
      {86399, "23:59:59"}, {360000, "100:00:00"}, {-5, "00:00:00"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(DateUtil::secondToTime(s), QString::fromUtf8(text)) << s;
}

}  // namespace
}  // namespace mirel
