#pragma once
// The SQL texts of the traffic listing: the joins and the summary columns, the order terms, and the
// statements that count and gather matches through the listing table.

#include "storage/traffic_query.hpp"
#include "storage/traffic_query_conditions.hpp"

#include <string>
#include <string_view>

namespace norvanta::storage::listing {

constexpr std::string_view kFromJoins =
    "FROM traffic_events te\n"
    "    JOIN requests req ON req.traffic_event_id = te.id\n"
    "    LEFT JOIN responses r ON r.traffic_event_id = te.id\n";

// The same rows for the events that have a response, read from the responses side.
constexpr std::string_view kFromResponses =
    "FROM responses r\n"
    "    JOIN requests req ON req.traffic_event_id = r.traffic_event_id\n"
    "    JOIN traffic_events te ON te.id = r.traffic_event_id\n";

constexpr std::string_view kPageColumns =
    "SELECT te.id, te.session_id, te.protocol, te.error_state, te.process_source, te.notes,\n"
    "    req.method, req.url, req.scheme, req.host, req.port, req.http_version, req.content_type,\n"
    "    req.timestamp, req.remote_addr, req.local_addr, req.reused_connection,\n"
    "    r.status_code, r.status_text, r.content_type, r.size_bytes, r.total_ms, r.dns_ms,\n"
    "    r.connect_ms, r.tls_ms, r.request_ms, r.waiting_ms, r.response_ms, r.tls_protocol,\n"
    "    r.tls_cipher_suite, r.tls_cert_subject, r.tls_cert_issuer, r.tls_valid, te.bookmarked\n";

// The FROM clause of the count: only the tables the conditions read.
std::string count_from_clause(unsigned tables);

bool sort_column_of_responses(TrafficSortField sort);

std::string_view sort_expression(TrafficSortField sort);

// The ORDER BY terms: the sort column, then its row as the tie-break.
std::string order_terms(TrafficSortField sort, bool descending);

// The sort column in the listing table.
std::string_view listing_sort_column(TrafficSortField sort);

// The listing table's rows (alias tl) that pass every condition, read through `index` ("NOT
// INDEXED ", "INDEXED BY x ", or empty to let SQLite choose), with `listing` an extra test (a leading
// " AND ") or empty. Its values are those of the conditions' listing form.
std::string listing_rows_sql(const Conditions& conditions, std::string_view columns, std::string_view index,
                             const std::string& listing);

// The stored rows above the listing table's mark that pass every condition, each tested on its
// joined rows (`above`: an extra test with a leading " AND ", or empty). Its values are those of
// the conditions' row-check form.
std::string rows_above_listing_sql(const Conditions& conditions, std::string_view columns,
                                   const std::string& above);

// The listed events of `rows` (a statement whose column row_no is a request row), read whole and
// ordered by `order`.
std::string page_of_rows_sql(std::string_view rows, std::string_view order);

// The values of listing_page_sql's and listing_count_sql's statements.
BoundValues listing_values(const Conditions& conditions);

// A page gathered through the listing table (see the definition).
std::string listing_page_sql(const Conditions& conditions, TrafficSortField sort, bool descending,
                             std::string_view part, bool by_row);

// A page of every event in one order (by a response column: of every event with a value): the
// page's rows are found on the order's index alone and only they are joined, where a plain OFFSET
// would join every row it skips. Its last two parameters are LIMIT and OFFSET.
std::string unfiltered_page_sql(TrafficSortField sort, bool descending);

// The number of matches through the listing table.
std::string listing_count_sql(const Conditions& conditions, const std::string& listing, const std::string& above);

}  // namespace norvanta::storage::listing
