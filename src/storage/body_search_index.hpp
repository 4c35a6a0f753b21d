#pragma once
// The trigram indexes of loaded bodies (tables request_body_search and response_body_search):
// each covers its table's rows up to its mark, kept in step by triggers, and a search reads the
// rows above it from the stored bodies. The indexes keep no positions, so they only narrow a search:
// the body's LIKE decides. This module indexes the rows above the marks in bounded steps and turns a
// body search text into the index query that finds every body it can match.

#include "storage/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta::storage {

// The FTS5 MATCH expression that holds for every body `%pattern%` matches: trigrams of its literal
// runs, ANDed. None when the index cannot narrow the search: no literal run of 3 or more
// characters, a NUL character, or text that is not UTF-8.
std::optional<std::string> body_index_match(std::string_view pattern);

// Indexes the bodies of the (at most) `max_rows` oldest request rows and response rows above their
// marks, and about `max_rows` times 256 bytes of body text at most on each side (one row at least), and
// raises the marks past them, one transaction per side; given `stop_early`, a hundred rows at a
// time, after each of which it may end the step. Returns the larger number of rows covered on
// a side, or `max_rows` when the text bound ended a step first (more may remain); less once both
// sides are caught up or the step stopped early.
StorageResult<std::int64_t> index_bodies_above_mark_step(Connection& connection, std::int64_t max_rows,
                                                         const StopEarly& stop_early = {});

// The same inside the caller's write transaction, both sides in it (for work that indexes what it
// writes in its own steps), never stopped early, with `max_text` bytes of body text at most on each
// side (one row at least) in place of the bound its rows give.
StorageResult<std::int64_t> index_bodies_above_mark_within(Connection& connection, std::int64_t max_rows,
                                                           std::int64_t max_text);

// Indexes the bodies of every request row above its mark up to `last_request_row` and of every
// response row above its mark up to `last_response_row`, one statement a side whatever their text,
// and raises the marks to them, inside the caller's write transaction (for work that indexes each
// step's rows in the step that writes them).
StorageResult<void> index_bodies_up_to_within(Connection& connection, std::int64_t last_request_row,
                                              std::int64_t last_response_row);

// Steps until both marks are at their table's newest row.
StorageResult<void> index_bodies_above_mark(Connection& connection);

}  // namespace norvanta::storage
