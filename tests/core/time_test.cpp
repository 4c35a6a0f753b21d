#include "core/time.hpp"

#include <gtest/gtest.h>

namespace norvanta {
namespace {

using namespace std::chrono;

Timestamp at(std::int64_t seconds, std::int64_t nanos) {
  return Timestamp{std::chrono::seconds{seconds} + std::chrono::nanoseconds{nanos}};
}

TEST(TimeText, FractionHasThreeSixOrNineDigitsOnlyWhenNonZero) {
  const std::int64_t base = 1740817800;  // 2025-03-01T08:30:00Z
  const struct {
    std::int64_t nanos;
    const char* json;
    const char* column;
  } cases[] = {
      {0, "2025-03-01T08:30:00Z", "2025-03-01T08:30:00+00:00"},
      {250'000'000, "2025-03-01T08:30:00.250Z", "2025-03-01T08:30:00.250+00:00"},
      {1'000, "2025-03-01T08:30:00.000001Z", "2025-03-01T08:30:00.000001+00:00"},
      {123'456'789, "2025-03-01T08:30:00.123456789Z", "2025-03-01T08:30:00.123456789+00:00"},
      {500'500'000, "2025-03-01T08:30:00.500500Z", "2025-03-01T08:30:00.500500+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_time_json(at(base, c.nanos)), c.json);
    EXPECT_EQ(format_time_column(at(base, c.nanos)), c.column);
    EXPECT_EQ(parse_time(c.json), at(base, c.nanos));
    EXPECT_EQ(parse_time(c.column), at(base, c.nanos));
  }
}

TEST(TimeText, ParsesOffsetsAndLenientSeparators) {
  const auto expected = at(1740817800, 0);
  for (const char* text : {"2025-03-01T10:30:00+02:00", "2025-03-01T06:30:00-02:00", "2025-03-01 08:30:00Z",
                           "2025-03-01t08:30:00z", "2025-03-01T08:30:00UTC", "2025-03-01T08:30:00utc"}) {
    EXPECT_EQ(parse_time(text), expected) << text;
  }
}

TEST(TimeText, RefusesMalformedTexts) {
  for (const char* text : {"", "2025-03-01", "2025-03-01T08:30Z", "2025-13-01T08:30:00Z", "2025-02-30T08:30:00Z",
                           "2025-03-01T24:00:00Z", "2025-03-01T08:30:00", "2025-03-01T08:30:00.Z",
                           "2025-03-01T08:30:00+0200", "2025-03-01X08:30:00Z", "yesterday",
                           "2025-03-01T08:30:00 UTC"}) {  // "UTC" only straight after the time
    EXPECT_FALSE(parse_time(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace norvanta
