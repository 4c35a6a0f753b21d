#include "analysis/analytics_rows.hpp"

#include "core/utf8.hpp"

#include <sqlite3.h>

#include <limits>

namespace norvanta::analysis {

using storage::StorageError;
using storage::StorageResult;

StorageResult<storage::Statement> prepare_bound(storage::Connection& connection, std::string_view sql,
                                                const std::vector<BoundValue>& values) {
  auto statement = connection.prepare(sql);
  if (!statement) return statement;
  const int expected = sqlite3_bind_parameter_count(statement->raw());
  if (expected != static_cast<int>(values.size())) {
    return std::unexpected(StorageError::database("Wrong number of parameters passed to query. Got " +
                                                  std::to_string(values.size()) + ", needed " +
                                                  std::to_string(expected)));
  }
  bind_in_order(*statement, values);
  return statement;
}

void bind_in_order(storage::Statement& statement, const std::vector<BoundValue>& values) {
  int index = 1;
  for (const auto& value : values) {
    std::visit([&](const auto& v) { statement.bind(index, v); }, value);
    ++index;
  }
}

std::vector<BoundValue> bound_values(const std::vector<std::string>& where_values, std::vector<BoundValue> extra) {
  std::vector<BoundValue> values(where_values.begin(), where_values.end());
  for (auto& value : extra) values.push_back(std::move(value));
  return values;
}

StorageError invalid_column(int index) {
  return StorageError::database("Invalid column type at index: " + std::to_string(index));
}

StorageResult<std::string> read_text(const storage::Statement& row, int index) {
  if (row.column_type(index) != SQLITE_TEXT) return std::unexpected(invalid_column(index));
  std::string text = row.column_text(index);
  if (!is_valid_utf8(text)) return std::unexpected(invalid_column(index));
  return text;
}

StorageResult<std::int64_t> read_integer(const storage::Statement& row, int index) {
  if (row.column_type(index) != SQLITE_INTEGER) return std::unexpected(invalid_column(index));
  return row.column_int64(index);
}

StorageResult<std::optional<std::int64_t>> read_optional_integer(const storage::Statement& row, int index) {
  const int type = row.column_type(index);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (type != SQLITE_INTEGER) return std::unexpected(invalid_column(index));
  return std::optional<std::int64_t>(row.column_int64(index));
}

StorageResult<std::optional<double>> read_optional_real(const storage::Statement& row, int index) {
  const int type = row.column_type(index);
  if (type == SQLITE_NULL) return std::optional<double>{};
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::unexpected(invalid_column(index));
  return std::optional<double>(row.column_double(index));
}

std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

std::uint16_t low_16_bits(std::int64_t value) { return static_cast<std::uint16_t>(value & 0xFFFF); }

}  // namespace norvanta::analysis
