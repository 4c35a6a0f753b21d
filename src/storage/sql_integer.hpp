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

}  // namespace norvanta::storage
