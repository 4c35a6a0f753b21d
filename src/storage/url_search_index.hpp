#pragma once
// The trigram index of request URLs (table request_url_search): each URL cut at its first NUL
// character and with ASCII letters lowered, which is the text SQLite's LIKE compares when it ignores
// ASCII case. It covers the request rows up to its mark (kept in step by triggers); a search first
// indexes the rows above it. This module does that catching up and turns a LIKE substring pattern
// into the index query that finds every URL the pattern can match.

#include "storage/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta::storage {

struct UrlIndexQuery {
  std::string match;  // the FTS5 MATCH expression: each literal run as one quoted phrase, ANDed
  // Whether the index finds exactly the URLs that `%pattern%` matches. When false (the pattern holds
  // a "%" or "_" wildcard) it finds a superset and the LIKE itself must decide.
  bool exact = false;
};

// None when the index cannot help: no literal run of 3 or more characters (trigrams need 3), a
// NUL character (LIKE stops reading there), or text that is not UTF-8.
std::optional<UrlIndexQuery> url_index_query(std::string_view pattern);

// At least the number of request rows above the mark (the newest row number minus the mark).
StorageResult<std::int64_t> count_urls_above_mark(Connection& connection);

// Indexes the URLs of every request row above the mark and raises the mark to the newest row, in
// one transaction (nothing when there is none).
StorageResult<void> index_urls_above_mark(Connection& connection);

// Indexes the URLs of the (at most) `max_rows` oldest request rows above the mark and raises the
// mark past them, in one transaction; given `stop_early`, a hundred rows at a time, after each of
// which it may end the step. Returns the number of rows indexed (0: none was above it).
StorageResult<std::int64_t> index_urls_above_mark_step(Connection& connection, std::int64_t max_rows,
                                                       const StopEarly& stop_early = {});
// The same inside the caller's write transaction (for work that indexes what it writes in its own
// steps).
StorageResult<std::int64_t> index_urls_above_mark_within(Connection& connection, std::int64_t max_rows,
                                                         const StopEarly& stop_early = {});

// Indexes the URLs of every request row above the mark up to `last_row` in one statement, and
// raises the mark to it, inside the caller's write transaction (for work that indexes each step's
// rows in the step that writes them). Returns the number of rows indexed.
StorageResult<std::int64_t> index_urls_up_to_within(Connection& connection, std::int64_t last_row);

}  // namespace norvanta::storage
