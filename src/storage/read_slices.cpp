#include "storage/read_slices.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace norvanta::storage {
namespace {

using Clock = std::chrono::steady_clock;

thread_local const SlicesOnThisThread* slices_on_this_thread = nullptr;

// How often, in rows, a slice looks at the clock.
constexpr std::int64_t kRowsBetweenClockReads = 32;

StorageResult<void> bind_named(Statement& statement, const char* name, std::int64_t value) {
  const int index = sqlite3_bind_parameter_index(statement.raw(), name);
  if (index == 0) {
    return std::unexpected(StorageError::database(std::string("A sliced read's statement lacks ") + name));
  }
  statement.bind(index, value);
  return {};
}

struct SliceEnd {
  std::int64_t last_key = 0;
  std::int64_t rows = 0;
  bool exhausted = false;  // the statement ran out of rows before the slice's limits
};

// One slice on a read connection of its own, given back when it returns.
StorageResult<SliceEnd> read_one_slice(const SharedDatabase& db, const SliceQuery& query, std::int64_t after,
                                       std::int64_t upto, const SliceRow& row, const SliceLimits& limits,
                                       std::int64_t rows) {
  auto connection = db.read();
  auto statement = connection->prepare(query.sql);
  if (!statement) return std::unexpected(statement.error());
  if (query.bind_others) query.bind_others(*statement);
  for (const auto& [name, value] : {std::pair{":after", after}, std::pair{":upto", upto}, std::pair{":rows", rows}}) {
    auto bound = bind_named(*statement, name, value);
    if (!bound) return std::unexpected(bound.error());
  }
  const int key = query.key_column < 0 ? statement->column_count() + query.key_column : query.key_column;
  const auto deadline = Clock::now() + limits.work;
  SliceEnd end{after, 0, false};
  while (end.rows < rows) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) {
      end.exhausted = true;
      return end;
    }
    if (statement->column_type(key) != SQLITE_INTEGER) {
      return std::unexpected(StorageError::database("A sliced read's key is not an integer"));
    }
    end.last_key = statement->column_int64(key);
    ++end.rows;
    auto handled = row(*statement);
    if (!handled) return std::unexpected(handled.error());
    if (end.rows % kRowsBetweenClockReads == 0 && Clock::now() >= deadline) break;
  }
  return end;
}

}  // namespace

SlicesOnThisThread::SlicesOnThisThread(std::int64_t rows, std::function<void()> between)
    : rows(rows), between(std::move(between)), outer_(slices_on_this_thread) {
  slices_on_this_thread = this;
}

SlicesOnThisThread::~SlicesOnThisThread() { slices_on_this_thread = outer_; }

StorageResult<std::optional<std::int64_t>> last_key(const SharedDatabase& db, std::string_view sql) {
  auto connection = db.read();
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped || statement->column_is_null(0)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(statement->column_int64(0));
}

StorageResult<void> read_in_slices(const SharedDatabase& db, const SliceQuery& query, std::int64_t upto,
                                   const SliceRow& row, SliceLimits limits, std::int64_t first_after,
                                   const BetweenSlices& between) {
  const SlicesOnThisThread* seam = slices_on_this_thread;
  if (seam) limits.rows = std::min(limits.rows, seam->rows);
  std::int64_t after = first_after;
  std::int64_t left = limits.total;
  while (after < upto && left > 0) {
    if (db.sliced_reads_ended()) return std::unexpected(StorageError::database("The program is stopping."));
    auto slice = read_one_slice(db, query, after, upto, row, limits, std::clamp<std::int64_t>(limits.rows, 1, left));
    if (!slice) return std::unexpected(slice.error());
    left -= slice->rows;
    if (slice->exhausted || slice->last_key >= upto || left <= 0) return {};
    after = slice->last_key;
    if (seam && seam->between) seam->between();
    if (between && between()) return {};
  }
  return {};
}

}  // namespace norvanta::storage
