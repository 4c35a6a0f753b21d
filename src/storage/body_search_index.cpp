#include "storage/body_search_index.hpp"

#include "core/text.hpp"
#include "storage/search_index_merging.hpp"
#include "storage/trigram_match.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <vector>

namespace norvanta::storage {
namespace {

// A few dozen trigrams narrow a search as well as all of them do, and keep a long text's query small.
constexpr std::size_t kMostTrigrams = 48;
// The body text one step indexes per row it may cover: a step of small bodies is bounded by its
// rows, a step of large ones by its text. Tokenizing takes about 25 ms per MiB, and the capture
// writer's steps (1,000 rows) hold back whatever arrives meanwhile, so they stay within a few ms.
constexpr std::int64_t kBodyBytesPerRow = 256;
// A step that may be stopped indexes this many rows (at most) between two looks at whether it
// should. One that may not indexes its rows in one go.
constexpr std::int64_t kChunkRows = 100;

struct IndexedTable {
  std::string_view table;
  std::string_view index;
};
constexpr IndexedTable kRequestBodies{"requests", "request_body_search"};
constexpr IndexedTable kResponseBodies{"responses", "response_body_search"};

std::string mark_of(const IndexedTable& side) {
  return "(SELECT last_rowid FROM " + std::string(side.index) + "_mark)";
}

// The text each step indexes, the one the schema's triggers index.
std::string rows_above_mark_sql(const IndexedTable& side) {
  return "SELECT rowid, CASE WHEN body_kind = 'LOADED' THEN length(body_bytes) ELSE 0 END FROM " +
         std::string(side.table) + " WHERE rowid > " + mark_of(side) + " ORDER BY rowid LIMIT ?1";
}

std::string index_up_to_sql(const IndexedTable& side) {
  return "INSERT INTO " + std::string(side.index) + " (rowid, body) SELECT rowid, CAST(body_bytes AS TEXT) FROM " +
         std::string(side.table) + " WHERE rowid > " + mark_of(side) + " AND rowid <= ?1 AND body_kind = 'LOADED'";
}

std::string raise_mark_sql(const IndexedTable& side) {
  return "UPDATE " + std::string(side.index) + "_mark SET last_rowid = ?1 WHERE last_rowid < ?1";
}

// Where one chunk on `side` ends: the row it covers last, the rows it covers, their text, and
// whether the text bound ended it.
struct ChunkEnd {
  std::int64_t last_row = 0;
  std::int64_t rows = 0;
  std::int64_t text = 0;
  bool bounded_by_text = false;
};

// At most `max_rows` rows, ending with the one whose text reaches `text_bound` (one row at least).
StorageResult<ChunkEnd> chunk_end(Connection& connection, const IndexedTable& side, std::int64_t max_rows,
                                  std::int64_t text_bound) {
  auto statement = connection.prepare(rows_above_mark_sql(side));
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, max_rows);
  ChunkEnd end;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    end.last_row = statement->column_int64(0);
    ++end.rows;
    end.text += statement->column_int64(1);
    if (end.text >= text_bound) {
      end.bounded_by_text = true;
      break;
    }
  }
  return end;
}

// The rows above the mark up to ?1 and their body text, for the merging after they are indexed.
std::string text_up_to_sql(const IndexedTable& side) {
  return "SELECT COUNT(*), COALESCE(SUM(CASE WHEN body_kind = 'LOADED' THEN length(body_bytes) ELSE 0 END), 0) FROM " +
         std::string(side.table) + " WHERE rowid > " + mark_of(side) + " AND rowid <= ?1";
}

StorageResult<void> index_chunk(Connection& connection, const IndexedTable& side, std::int64_t last_row) {
  for (const std::string& sql : {index_up_to_sql(side), raise_mark_sql(side)}) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, last_row);
    if (auto ran = statement->run(); !ran) return ran;
  }
  return {};
}

// One step on `side` inside the caller's transaction, a chunk at a time when it may be stopped, with
// one text bound for the whole step.
StorageResult<std::int64_t> index_side(Connection& connection, const IndexedTable& side, std::int64_t max_rows,
                                       const StopEarly& stop_early, std::optional<std::int64_t> text_bound = std::nullopt) {
  std::int64_t text_left = text_bound ? *text_bound
                           : max_rows > std::numeric_limits<std::int64_t>::max() / kBodyBytesPerRow
                               ? std::numeric_limits<std::int64_t>::max()
                               : max_rows * kBodyBytesPerRow;
  std::int64_t covered = 0;
  std::int64_t indexed_rows = 0;
  std::int64_t indexed_text = 0;
  while (covered < max_rows) {
    const std::int64_t chunk = stop_early ? std::min(kChunkRows, max_rows - covered) : max_rows;
    auto end = chunk_end(connection, side, chunk, text_left);
    if (!end) return std::unexpected(end.error());
    if (end->rows == 0) break;
    if (auto indexed = index_chunk(connection, side, end->last_row); !indexed) return std::unexpected(indexed.error());
    indexed_rows += end->rows;
    indexed_text += end->text;
    if (end->bounded_by_text) {
      covered = max_rows;  // more may remain
      break;
    }
    covered += end->rows;
    text_left -= end->text;
    if (end->rows < chunk || (stop_early && stop_early())) break;
  }
  merge_after_indexing(connection, side.index, indexed_rows, indexed_text);
  return covered;
}

// The same in a transaction of its own.
StorageResult<std::int64_t> index_side_step(Connection& connection, const IndexedTable& side, std::int64_t max_rows,
                                            const StopEarly& stop_early) {
  std::int64_t covered = 0;
  auto done = connection.in_write_transaction([&]() -> StorageResult<void> {
    auto rows = index_side(connection, side, max_rows, stop_early);
    if (!rows) return std::unexpected(rows.error());
    covered = *rows;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return covered;
}

}  // namespace

std::optional<std::string> body_index_match(std::string_view pattern) {
  if (!trigram_searchable(pattern)) return std::nullopt;
  std::set<std::string> trigrams;
  for (const std::string_view run : like_literal_runs(pattern)) {
    const auto points = code_points(run);
    for (std::size_t i = 0; i + 3 <= points.size() && trigrams.size() < kMostTrigrams; ++i) {
      const char* begin = points[i].data();
      const char* end = points[i + 2].data() + points[i + 2].size();
      trigrams.insert(fts5_quoted(std::string_view(begin, static_cast<std::size_t>(end - begin))));
    }
  }
  if (trigrams.empty()) return std::nullopt;
  return join_text(std::vector<std::string>(trigrams.begin(), trigrams.end()), " AND ");
}

StorageResult<std::int64_t> index_bodies_above_mark_step(Connection& connection, std::int64_t max_rows,
                                                         const StopEarly& stop_early) {
  std::int64_t covered = 0;
  for (const IndexedTable& side : {kRequestBodies, kResponseBodies}) {
    auto rows = index_side_step(connection, side, max_rows, stop_early);
    if (!rows) return rows;
    covered = std::max(covered, *rows);
    if (stop_early && stop_early()) break;
  }
  return covered;
}

StorageResult<std::int64_t> index_bodies_above_mark_within(Connection& connection, std::int64_t max_rows,
                                                           std::int64_t max_text) {
  std::int64_t covered = 0;
  for (const IndexedTable& side : {kRequestBodies, kResponseBodies}) {
    auto rows = index_side(connection, side, max_rows, {}, max_text);
    if (!rows) return rows;
    covered = std::max(covered, *rows);
  }
  return covered;
}

StorageResult<void> index_bodies_up_to_within(Connection& connection, std::int64_t last_request_row,
                                              std::int64_t last_response_row) {
  for (const auto& [side, last_row] : {std::pair(kRequestBodies, last_request_row), std::pair(kResponseBodies, last_response_row)}) {
    std::int64_t rows = 0;
    std::int64_t bytes = 0;
    {
      auto text = connection.prepare(text_up_to_sql(side));
      if (!text) return std::unexpected(text.error());
      text->bind(1, last_row);
      auto row = text->step();
      if (!row) return std::unexpected(row.error());
      if (*row) {
        rows = text->column_int64(0);
        bytes = text->column_int64(1);
      }
    }
    if (rows == 0) continue;
    if (auto indexed = index_chunk(connection, side, last_row); !indexed) return indexed;
    merge_after_indexing(connection, side.index, rows, bytes);
  }
  return {};
}

StorageResult<void> index_bodies_above_mark(Connection& connection) {
  constexpr std::int64_t kStep = 10'000;
  while (true) {
    auto covered = index_bodies_above_mark_step(connection, kStep);
    if (!covered) return std::unexpected(covered.error());
    if (*covered < kStep) return {};
  }
}

}  // namespace norvanta::storage
