#pragma once
// Text tests of the traffic listing as conditions: the free text (the URLs through their trigram
// index, the few-valued columns through their distinct values) and the host filter; and the
// distinct statuses, which an order by status reads one at a time.

#include "storage/database.hpp"
#include "storage/traffic_query_conditions.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta::storage::listing {

// A wildcard pattern's literal runs find candidate URLs in the trigram index, and the LIKE then
// reads each candidate's request row. Rows spread over the whole table, so past about one stored
// request in kCandidateShare, one pass over the URL index's entries in their own order costs less.
constexpr std::int64_t kCandidateShare = 32;
constexpr std::string_view kStoredRequests = "SELECT COALESCE(MAX(rowid), 0) FROM requests";

// The distinct response statuses stored, one index seek each, in ascending or descending order.
std::string distinct_statuses_sql(bool descending);

// A host filter through the few distinct hosts that contain the text, when they are few; none at
// all when every stored host contains it.
StorageResult<void> add_host(Connection& connection, Conditions& c, const std::string& host);

// The free text as a set of request rows: the URLs through their trigram index (or, for text it
// cannot serve, through a LIKE over the URL index alone), and each of the other five columns
// through the few distinct values that contain the text (a column with none is left out). The page
// that walks its sort order checks the same alternatives row by row. Where a column has too many
// distinct values, the plain test is used; where every host or every method holds the text, no
// condition is added at all. `narrowed`: other conditions already leave few events
// (a session and a listed column). Returns the statement that counts the condition's events by
// itself when a cheaper one than the general count exists.
StorageResult<std::optional<DirectCount>> add_free_text(Connection& connection, Conditions& c,
                                                        const std::string& text, bool narrowed);

}  // namespace norvanta::storage::listing
