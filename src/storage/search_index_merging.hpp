#pragma once
// How the full-text search indexes (request URLs, request bodies, response bodies) merge their
// segments. Every step that indexes new rows adds a segment. Left to itself, an index merges a
// whole level of segments inside whichever step fills one, which held the capture writer for
// 20–30 ms at a time under load, and every sender waiting for room in the writer's queue with it.
// Instead, the writer's connection turns that off (the setting is kept in the file) and merges a
// few pages at a time: a bounded amount at the end of each step, in proportion to the rows it
// indexed, and the rest while nothing waits.

#include "storage/database.hpp"

#include <cstdint>
#include <string_view>

namespace norvanta::storage {

// Stores the merging settings in each search index: no merge of a whole level while indexing;
// explicit merges take a level once it holds four segments (the index's own default).
StorageResult<void> merge_search_indexes_in_steps(Connection& connection);

// Merges some of `index`'s segments after a step that indexed `rows` rows holding `text` bytes of
// text beyond a short URL's, inside the step's transaction: enough, step after step, to keep up
// with what the steps add, so that a search reads few segments even right after a long burst. A
// merge that fails is left for later; the step's own work stands.
void merge_after_indexing(Connection& connection, std::string_view index, std::int64_t rows, std::int64_t text);

// Merges up to `pages` pages in each search index, in one transaction. True when any index found
// something to merge: called again until false, the indexes end with few segments to search.
StorageResult<bool> merge_search_indexes_step(Connection& connection, int pages);

}  // namespace norvanta::storage
