#pragma once
// Figures combined row by row as SQL's aggregates would give them over the same rows: a count and
// an average of the values that are there, a sum of sizes held within 64 bits (as `saturating_sum`),
// and the order SQL gives stored values of mixed types (every number before every text).

#include "storage/database.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace norvanta::analysis {

inline bool is_sql_number(int type) { return type == SQLITE_INTEGER || type == SQLITE_FLOAT; }

// How a stored, non-NULL value orders in SQL: every number before every text or blob.
struct SqlOrder {
  bool text = false;
  double number = 0.0;
  bool after(const SqlOrder& other) const { return text != other.text ? text : number > other.number; }
};

inline SqlOrder sql_order(const storage::Statement& row, int column) {
  return {!is_sql_number(row.column_type(column)), row.column_double(column)};
}

// Whether a stored value is at or above `threshold` as SQL compares them (NULL never is, text always is).
inline bool sql_at_least(const storage::Statement& row, int column, double threshold) {
  const int type = row.column_type(column);
  if (type == SQLITE_NULL) return false;
  return !is_sql_number(type) || row.column_double(column) >= threshold;
}

// AVG of the non-NULL values offered.
struct Average {
  double sum = 0.0;
  std::uint64_t count = 0;
  void offer(const storage::Statement& row, int column) {
    if (row.column_type(column) == SQLITE_NULL) return;
    sum += row.column_double(column);
    ++count;
  }
  std::optional<double> value() const {
    return count == 0 ? std::nullopt : std::optional<double>(sum / static_cast<double>(count));
  }
};

// `saturating_sum` of the non-NULL values offered (0 for none).
struct SaturatingSum {
  std::int64_t sum = 0;
  void offer(const storage::Statement& row, int column) {
    if (row.column_type(column) == SQLITE_NULL) return;
    const std::int64_t value = row.column_int64(column);
    if (__builtin_add_overflow(sum, value, &sum))
      sum = value > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
};

}  // namespace norvanta::analysis
