#pragma once
// A session's page of the traffic listing in request-time order, read as a merge of the session's
// runs in the listing table's (session, method, time) index: each run is already in time order, so
// the page reads about (offset + page) entries of each instead of walking the time index of every
// session and looking up each event's session.

#include "storage/database.hpp"
#include "storage/row_set.hpp"
#include "storage/traffic_query_conditions.hpp"
#include "storage/traffic_model.hpp"

#include <cstdint>
#include <vector>

namespace norvanta::storage::listing {

// Appends the page of the session's events that pass `conditions` (the session's own first, then
// none or a set of rows many of its events hold, tested on each entry of the runs), ordered by
// request time (and request row) as the listing orders them. Returns false, with nothing appended,
// when the merge would read more than a walk along the time index: the session holds many methods.
StorageResult<bool> list_session_by_time(Connection& connection, const Uuid& session_id,
                                         const Conditions& conditions, bool descending, std::uint64_t offset,
                                         std::uint64_t page_size, std::vector<TrafficEvent>& events);

// Appends the page of the session's events that pass `conditions`, the session's own and one of a
// single value that `index` holds after the session and before the request time, ordered as the
// listing orders them: the first (offset + page) entries of that one run of the index, merged with
// the matches above the listing's mark. Only the session's rows of that value are read, however
// many events the store holds.
StorageResult<void> list_session_run_by_time(Connection& connection, const Conditions& conditions,
                                             std::string_view index, bool descending, std::uint64_t offset,
                                             std::uint64_t page_size, std::vector<TrafficEvent>& events);

// The statement that counts the session's events: through the listing's smallest index, or, for a
// session whose tally says it holds most events, as every stored request less the other sessions'
// (so that the cost follows the others' size instead of its own).
StorageResult<DirectCount> count_session(Connection& connection, const Uuid& session_id);

// The number of the session's events among `set` (stored request rows), for a session that holds
// most of the stored events: the set's size less its rows in the other sessions.
StorageResult<std::uint64_t> count_session_rows_by_others(Connection& connection, const Uuid& session_id,
                                                          const RowSet& set);

}  // namespace norvanta::storage::listing
