#pragma once
// Unsigned counts and sizes as the store binds them: signed 64-bit integers.

#include <cstdint>
#include <limits>

namespace norvanta::storage {

// One past 2^63−1 (a size that saturated) is taken as 2^63−1: its bit pattern would read as a
// negative number, and a size "at least" that large would then match every row.
constexpr std::int64_t sql_integer(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value < kMax ? value : kMax);
}

// The largest size or count the store holds: 2^63−1.
inline constexpr std::uint64_t kMaxStoredSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// a + b held at 2^63−1: sums of sizes saturate as single sizes do, so that a session or a
// statistic of such sizes stays readable instead of wrapping or overflowing.
constexpr std::uint64_t saturating_size_sum(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t low_a = a < kMaxStoredSize ? a : kMaxStoredSize;
  const std::uint64_t low_b = b < kMaxStoredSize ? b : kMaxStoredSize;
  return low_a > kMaxStoredSize - low_b ? kMaxStoredSize : low_a + low_b;
}

// The SQL form of `column + ?n` for a counter: held at 2^63−1 where SQLite would turn the sum into
// a rounded real. The parameter is never negative (bound through sql_integer).
#define NORVANTA_SATURATING_ADD(column, parameter) \
  "CASE WHEN " column " > 9223372036854775807 - " parameter " THEN 9223372036854775807 ELSE " column " + " parameter " END"

}  // namespace norvanta::storage
