#pragma once
// A set of row numbers held in memory (one bit per row) that a statement can test rows against:
// the SQL function `in_row_set(?, row)` is true when the set bound to its first parameter holds
// the row. A search whose matches come from several sources collects them once into a set; the
// count and the page then test each candidate row in a few nanoseconds instead of building and
// probing a temporary index of every match in each statement.
//
// Usage: `RowSet set; set.add(row); bind_row_set(*statement, 1, set);` for a statement that tests
// `in_row_set(?1, tl.request_row)`. The set must outlive the statement's steps.

#include "storage/database.hpp"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace norvanta::storage {

class RowSet {
 public:
  // Negative rows are never held.
  void add(std::int64_t row);
  bool contains(std::int64_t row) const;
  // The number of distinct rows held.
  std::uint64_t size() const { return size_; }
  // The rows in ascending order as a JSON array ("[3,17]"), for `json_each`.
  std::string json_array() const;

 private:
  std::vector<std::uint64_t> words_;  // one bit per row below kBitmapRows
  // Rows from kBitmapRows on (SQLite numbers rows in order, so only a store whose numbers were
  // chosen by hand has them): a bitmap reaching them would not fit in memory.
  std::unordered_set<std::int64_t> far_rows_;
  std::uint64_t size_ = 0;
};

// Binds the set to a parameter that `in_row_set` reads (the statement's unbinding drops it).
void bind_row_set(Statement& statement, int index, const RowSet& set);

// Registers `in_row_set(set, row)` on the connection; only statements of the program can call it
// (not triggers or views). A first argument that is not a bound set holds nothing.
int register_row_set_function(sqlite3* db);

}  // namespace norvanta::storage
