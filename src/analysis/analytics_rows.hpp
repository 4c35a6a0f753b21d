#pragma once
// Running one analytics statement: binding its values in placeholder order and reading its
// columns with the type checks every analysis shares. A column of an unexpected type (NULL where
// a value is required, text where a number is read, text that is not UTF-8) is a database error
// of the whole call, "Invalid column type at index: {i}".

#include "storage/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvanta::analysis {

using BoundValue = std::variant<std::string, std::int64_t, double>;

// Prepares `sql` and binds `values` to its anonymous placeholders, first to last. A placeholder
// count that differs from the values is a database error.
storage::StorageResult<storage::Statement> prepare_bound(storage::Connection& connection, std::string_view sql,
                                                         const std::vector<BoundValue>& values);

// Binds `values` to the placeholders 1, 2, … in turn.
void bind_in_order(storage::Statement& statement, const std::vector<BoundValue>& values);

// The WHERE values followed by extra ones, as the placeholders of most statements come.
std::vector<BoundValue> bound_values(const std::vector<std::string>& where_values,
                                     std::vector<BoundValue> extra = {});

storage::StorageError invalid_column(int index);

storage::StorageResult<std::string> read_text(const storage::Statement& row, int index);
storage::StorageResult<std::int64_t> read_integer(const storage::Statement& row, int index);
storage::StorageResult<std::optional<std::int64_t>> read_optional_integer(const storage::Statement& row, int index);
// NULL gives none; INTEGER and REAL give a real.
storage::StorageResult<std::optional<double>> read_optional_real(const storage::Statement& row, int index);

// Reads the columns of one row by the functions above, keeping the first failure: an accessor
// whose column does not read gives an empty value, and `error()` then names that column. Within a
// braced initialiser the columns are read left to right, so the first failing column is reported.
class ColumnReader {
 public:
  explicit ColumnReader(const storage::Statement& row) : row_(row) {}
  std::string text(int index) { return take(read_text(row_, index)); }
  std::int64_t integer(int index) { return take(read_integer(row_, index)); }
  std::optional<std::int64_t> optional_integer(int index) { return take(read_optional_integer(row_, index)); }
  std::optional<double> optional_real(int index) { return take(read_optional_real(row_, index)); }
  const std::optional<storage::StorageError>& error() const { return error_; }

 private:
  template <class T>
  T take(storage::StorageResult<T> result) {
    if (result) return std::move(*result);
    if (!error_) error_ = std::move(result.error());
    return T{};
  }
  const storage::Statement& row_;
  std::optional<storage::StorageError> error_;
};

// A stored count or size: negative values become 0.
std::uint64_t non_negative(std::int64_t value);
// A stored status code narrowed to its low 16 bits.
std::uint16_t low_16_bits(std::int64_t value);

// Steps through every row, calling `read(row)` for each. A stepping failure or a failing `read`
// ends the call with that error; no partial result leaves here.
template <class Read>
storage::StorageResult<void> for_each_row(storage::Statement& statement, Read&& read) {
  while (true) {
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return {};
    storage::StorageResult<void> handled = read(statement);
    if (!handled) return handled;
  }
}

// Every row mapped by `map` (which returns StorageResult<T>); any failure fails the whole list.
template <class T, class Map>
storage::StorageResult<std::vector<T>> map_all_rows(storage::Statement& statement, Map&& map) {
  std::vector<T> out;
  auto read = for_each_row(statement, [&](const storage::Statement& row) -> storage::StorageResult<void> {
    auto item = map(row);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

// As for_each_row, but a row that `read` cannot map (it returns none) is skipped; a stepping
// failure still fails the call, so a scan never passes off a shortened result as whole.
template <class T, class Read>
storage::StorageResult<std::vector<T>> collect_readable_rows(storage::Statement& statement, Read&& read) {
  std::vector<T> rows;
  while (true) {
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return rows;
    std::optional<T> row = read(statement);
    if (row) rows.push_back(std::move(*row));
  }
}

}  // namespace norvanta::analysis
