#pragma once
// Binding an analytics statement's values in placeholder order and reading its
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

}  // namespace norvanta::analysis
