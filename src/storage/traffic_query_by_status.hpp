#pragma once
// A page of the traffic listing ordered by status whose matches are a collected set of rows (a free
// text or body search over many events), read one status at a time in the page's order instead of
// sorting every match: each status's matches are counted from the listing table's session-and-status
// index alone, statuses the offset passes over are skipped whole, and the page's rows come from the
// status where it begins (and the next ones while it is not full), walked along the responses'
// status index or gathered and sorted, whichever reads fewer rows; then the events without a
// response, which the order places last when descending and first when ascending.

#include "storage/database.hpp"
#include "storage/traffic_model.hpp"
#include "storage/traffic_query_conditions.hpp"

#include <cstdint>
#include <vector>

namespace norvanta::storage::listing {

// Whether the conditions hold a set of rows and each is tested through `in_row_set` over the
// listing table: large sets, whose matches a walk along an order meets often (list_by_status and
// a session's time order serve them). A set handed over as a list of rows is small, and its rows
// read by number and sorted cost less than any walk.
bool tests_large_row_sets(const Conditions& conditions);

// Appends the page ordered by status (the response row breaking ties, as order_terms orders) to
// `events`. `in_session`: the conditions test the listing row's session themselves; without it
// every session's entries of the index are read.
StorageResult<void> list_by_status(Connection& connection, const Conditions& conditions, bool in_session,
                                   bool descending, std::uint64_t offset, std::uint64_t page_size,
                                   std::vector<TrafficEvent>& events);

}  // namespace norvanta::storage::listing
