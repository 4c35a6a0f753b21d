#include "storage/row_set.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>

namespace norvanta::storage {
namespace {

constexpr std::uint64_t kBitsPerWord = 64;
// Rows below this are bits (at most 128 MiB of them); the others are kept one by one.
constexpr std::int64_t kBitmapRows = std::int64_t{1} << 30;
// The pointer type a bound set carries; `in_row_set` accepts no other.
constexpr const char* kRowSetPointerType = "norvanta_row_set";

void in_row_set(sqlite3_context* context, int, sqlite3_value** arguments) {
  const auto* set = static_cast<const RowSet*>(sqlite3_value_pointer(arguments[0], kRowSetPointerType));
  const bool held = set != nullptr && sqlite3_value_type(arguments[1]) == SQLITE_INTEGER &&
                    set->contains(sqlite3_value_int64(arguments[1]));
  sqlite3_result_int(context, held ? 1 : 0);
}

}  // namespace

void RowSet::add(std::int64_t row) {
  if (row < 0) return;
  if (row >= kBitmapRows) {
    if (far_rows_.insert(row).second) ++size_;
    return;
  }
  const auto bit = static_cast<std::uint64_t>(row);
  const std::size_t word = static_cast<std::size_t>(bit / kBitsPerWord);
  if (word >= words_.size()) words_.resize(word + 1 + words_.size() / 2, 0);
  const std::uint64_t mask = std::uint64_t{1} << (bit % kBitsPerWord);
  if ((words_[word] & mask) == 0) ++size_;
  words_[word] |= mask;
}

bool RowSet::contains(std::int64_t row) const {
  if (row < 0) return false;
  if (row >= kBitmapRows) return far_rows_.contains(row);
  const auto bit = static_cast<std::uint64_t>(row);
  const std::size_t word = static_cast<std::size_t>(bit / kBitsPerWord);
  return word < words_.size() && (words_[word] & (std::uint64_t{1} << (bit % kBitsPerWord))) != 0;
}

std::string RowSet::json_array() const {
  std::string out = "[";
  for (std::size_t word = 0; word < words_.size(); ++word) {
    for (std::uint64_t bits = words_[word]; bits != 0; bits &= bits - 1) {
      if (out.size() > 1) out += ',';
      out += std::to_string(word * kBitsPerWord + static_cast<std::uint64_t>(std::countr_zero(bits)));
    }
  }
  std::vector<std::int64_t> far(far_rows_.begin(), far_rows_.end());
  std::sort(far.begin(), far.end());
  for (const std::int64_t row : far) {
    if (out.size() > 1) out += ',';
    out += std::to_string(row);
  }
  return out + "]";
}

void bind_row_set(Statement& statement, int index, const RowSet& set) {
  sqlite3_bind_pointer(statement.raw(), index, const_cast<RowSet*>(&set), kRowSetPointerType, nullptr);
}

int register_row_set_function(sqlite3* db) {
  return sqlite3_create_function_v2(db, "in_row_set", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, in_row_set,
                                    nullptr, nullptr, nullptr);
}

}  // namespace norvanta::storage
