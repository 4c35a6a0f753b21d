#include "storage/search_index_merging.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>

namespace norvanta::storage {
namespace {

constexpr std::string_view kSearchIndexes[] = {"request_url_search", "request_body_search", "response_body_search"};
constexpr int kSegmentsPerMerge = 4;
// Pages merged after a step. Merging four segments of a level into one of the next writes each
// page a step adds once more per level: up to about eight times over millions of rows. A step of
// 100 short URLs adds about 4 pages and gets 54 pages of merging; body text gets a page per 256
// bytes. Too small a budget let segments pile up during a long burst (searches right after it
// read them all); a budget beyond what waits to be merged costs nothing, since merging stops once
// no level holds four segments.
constexpr std::int64_t kMergePagesPerStep = 4;
constexpr std::int64_t kRowsPerMergePage = 2;
constexpr std::int64_t kTextBytesPerMergePage = 256;
constexpr std::int64_t kMostMergePages = 4'096;

// The index's special insert that sets an option or runs a command ("merge"); the names are ours.
StorageResult<void> tell_index(Connection& connection, std::string_view index, std::string_view what, int value) {
  const std::string name(index);
  return connection.execute("INSERT INTO " + name + " (" + name + ", rank) VALUES ('" + std::string(what) + "', " +
                            std::to_string(value) + ")");
}

// True when the merge found work: the index reports work done as changes beyond the command's own.
StorageResult<bool> merge_pages(Connection& connection, std::string_view index, int pages) {
  const sqlite3_int64 before = sqlite3_total_changes64(connection.raw());
  if (auto merged = tell_index(connection, index, "merge", pages); !merged) return std::unexpected(merged.error());
  return sqlite3_total_changes64(connection.raw()) - before >= 2;
}

}  // namespace

StorageResult<void> merge_search_indexes_in_steps(Connection& connection) {
  return connection.in_write_transaction([&]() -> StorageResult<void> {
    for (const std::string_view index : kSearchIndexes) {
      if (auto set = tell_index(connection, index, "automerge", 0); !set) return set;
      if (auto set = tell_index(connection, index, "usermerge", kSegmentsPerMerge); !set) return set;
    }
    return {};
  });
}

void merge_after_indexing(Connection& connection, std::string_view index, std::int64_t rows, std::int64_t text) {
  if (rows <= 0) return;
  const auto pages =
      kMergePagesPerStep + std::min(rows / kRowsPerMergePage + text / kTextBytesPerMergePage, kMostMergePages);
  // A failed merge undoes only itself: what the step indexed is kept, and the merging is left to
  // the next step or pause.
  (void)merge_pages(connection, index, static_cast<int>(pages));
}

StorageResult<bool> merge_search_indexes_step(Connection& connection, int pages) {
  bool any = false;
  auto done = connection.in_write_transaction([&]() -> StorageResult<void> {
    for (const std::string_view index : kSearchIndexes) {
      auto merged = merge_pages(connection, index, pages);
      if (!merged) return std::unexpected(merged.error());
      any = any || *merged;
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return any;
}

}  // namespace norvanta::storage
