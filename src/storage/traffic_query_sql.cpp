// The SQL texts of the traffic listing.

#include "storage/traffic_query_sql.hpp"

namespace norvanta::storage::listing {

// The FROM clause of the count: only the tables the conditions read. The result equals the count
// over the full join because every stored event has exactly one request row (saved in the same
// transaction, removed only with the event), at most one response row, and the conditions that
// read responses alone never hold for a missing response.
std::string count_from_clause(unsigned tables) {
  // The method index has the smallest entries, so counting every request reads the fewest pages.
  if (tables == 0) return "FROM requests req INDEXED BY idx_requests_method\n";
  if ((tables & kRequests) != 0) {
    std::string from = "FROM requests req";
    if ((tables & kEvents) != 0) from += "\n    JOIN traffic_events te ON te.id = req.traffic_event_id";
    if ((tables & kResponses) != 0) from += "\n    LEFT JOIN responses r ON r.traffic_event_id = req.traffic_event_id";
    return from + "\n";
  }
  if ((tables & kResponses) != 0) {
    std::string from = "FROM responses r";
    if ((tables & kEvents) != 0) from += "\n    JOIN traffic_events te ON te.id = r.traffic_event_id";
    return from + "\n";
  }
  return "FROM traffic_events te\n";
}

bool sort_column_of_responses(TrafficSortField sort) {
  return sort == TrafficSortField::Status || sort == TrafficSortField::Size || sort == TrafficSortField::Duration;
}

std::string_view sort_expression(TrafficSortField sort) {
  switch (sort) {
    case TrafficSortField::Method: return "req.method";
    case TrafficSortField::Status: return "r.status_code";
    case TrafficSortField::Size: return "r.size_bytes";
    case TrafficSortField::Duration: return "r.total_ms";
    case TrafficSortField::Host: return "req.host";
    case TrafficSortField::Timestamp: break;
  }
  return "req.timestamp";
}

// The ORDER BY terms: the sort column, then its row as the tie-break that the column's index holds
// anyway. Equal values thus come in one order whichever way the page is read, so that pages read
// along the index and pages sorted from the matches never repeat or skip an event between them.
std::string order_terms(TrafficSortField sort, bool descending) {
  const std::string_view direction = descending ? " DESC" : " ASC";
  const std::string_view row = sort_column_of_responses(sort) ? "r.rowid" : "req.rowid";
  return std::string(sort_expression(sort)) + std::string(direction) + ", " + std::string(row) +
         std::string(direction);
}

std::string_view listing_sort_column(TrafficSortField sort) {
  switch (sort) {
    case TrafficSortField::Method: return "tl.method";
    case TrafficSortField::Status: return "tl.status";
    case TrafficSortField::Size: return "tl.size_bytes";
    case TrafficSortField::Duration: return "tl.total_ms";
    case TrafficSortField::Host: return "tl.host";
    case TrafficSortField::Timestamp: break;
  }
  return "tl.timestamp";
}

namespace {

// The stored rows above the listing table's mark (few: the capture writer copies them between its
// batches), read by row number and tested one by one.
constexpr std::string_view kRowsAboveListing =
    "FROM requests req NOT INDEXED\n    JOIN traffic_events te ON te.id = req.traffic_event_id\n"
    "    LEFT JOIN responses r ON r.traffic_event_id = req.traffic_event_id\n"
    "WHERE req.rowid > (SELECT last_row FROM traffic_list_mark)";

// The matches through the listing table, as one statement (so both parts read one snapshot): the
// listing's rows that pass the conditions, and the rows above its mark that pass them (`listing`
// and `above` are extra tests, each with a leading " AND ", or empty). Its values are those of
// listing_values().
std::string listing_and_above(const Conditions& conditions, std::string_view listing_columns,
                              std::string_view above_columns, const std::string& listing,
                              const std::string& above) {
  return listing_rows_sql(conditions, listing_columns, conditions.scan_listing ? "NOT INDEXED " : "", listing) +
         "\nUNION ALL\n" + rows_above_listing_sql(conditions, above_columns, above);
}

}  // namespace

std::string listing_rows_sql(const Conditions& conditions, std::string_view columns, std::string_view index,
                             const std::string& listing) {
  return "SELECT " + std::string(columns) + " FROM traffic_list tl " + std::string(index) +
         conditions.where_clause(Form::Listing) + listing;
}

std::string rows_above_listing_sql(const Conditions& conditions, std::string_view columns,
                                   const std::string& above) {
  return "SELECT " + std::string(columns) + " " + std::string(kRowsAboveListing) + " AND " +
         conditions.all_of(Form::RowCheck) + above;
}

std::string page_of_rows_sql(std::string_view rows, std::string_view order) {
  return std::string(kPageColumns) + "FROM (" + std::string(rows) +
         ") g\n    CROSS JOIN requests req ON req.rowid = g.row_no\n" +
         "    JOIN traffic_events te ON te.id = req.traffic_event_id\n" +
         "    LEFT JOIN responses r ON r.traffic_event_id = req.traffic_event_id\nORDER BY " + std::string(order);
}

BoundValues listing_values(const Conditions& conditions) {
  BoundValues values = conditions.values(Form::Listing);
  const BoundValues above = conditions.values(Form::RowCheck);
  values.insert(values.end(), above.begin(), above.end());
  return values;
}

// A page gathered through the listing table: the matches' narrow rows (`part`: an extra test of
// the sort column, e.g. " IS NULL") are ordered as order_terms orders the joined rows (the listing
// holds the same values and the rows of both tie-breaks) and cut to the page; only the page's
// events are then read whole. `by_row`: in request row order instead. The matches are gathered
// through the conditions' own index: left free, SQLite would rather walk a whole session along
// the sort column's index and test every row of it, to spare a sort of the few matches. The time
// indexes of the listing end with the request time, so a time order still reads from them.
std::string listing_page_sql(const Conditions& conditions, TrafficSortField sort, bool descending,
                             std::string_view part, bool by_row) {
  const bool responses = sort_column_of_responses(sort);
  const std::string_view unordered = sort == TrafficSortField::Timestamp ? "" : "+";
  const std::string listing_columns = "tl.request_row AS row_no, " + std::string(unordered) +
                                      std::string(listing_sort_column(sort)) + " AS sort_key, " +
                                      (responses ? "tl.response_row" : "tl.request_row") + " AS tie";
  const std::string above_columns = "req.rowid, " + std::string(sort_expression(sort)) + ", " +
                                    (responses ? "r.rowid" : "req.rowid");
  const std::string listing_part = part.empty() ? "" : " AND " + std::string(listing_sort_column(sort)) + std::string(part);
  const std::string above_part = part.empty() ? "" : " AND " + std::string(sort_expression(sort)) + std::string(part);
  const std::string direction = descending ? " DESC" : " ASC";
  const std::string order = by_row ? "row_no ASC" : "sort_key" + direction + ", tie" + direction;
  return page_of_rows_sql(listing_and_above(conditions, listing_columns, above_columns, listing_part, above_part) +
                              "\nORDER BY " + order + "\nLIMIT ? OFFSET ?",
                          by_row ? std::string("req.rowid") : order_terms(sort, descending));
}

std::string unfiltered_page_sql(TrafficSortField sort, bool descending) {
  const std::string order = order_terms(sort, descending);
  if (sort_column_of_responses(sort)) {
    return std::string(kPageColumns) + "FROM (SELECT r.rowid AS row_no FROM responses r WHERE " +
           std::string(sort_expression(sort)) + " IS NOT NULL ORDER BY " + order +
           " LIMIT ? OFFSET ?) g\n    CROSS JOIN responses r ON r.rowid = g.row_no\n"
           "    JOIN requests req ON req.traffic_event_id = r.traffic_event_id\n"
           "    JOIN traffic_events te ON te.id = r.traffic_event_id\nORDER BY " + order;
  }
  return page_of_rows_sql("SELECT req.rowid AS row_no FROM requests req ORDER BY " + order + " LIMIT ? OFFSET ?",
                          order);
}

// The number of matches through the listing table (`listing`, `above`: as for listing_and_above).
std::string listing_count_sql(const Conditions& conditions, const std::string& listing, const std::string& above) {
  return "SELECT COUNT(*) FROM (" + listing_and_above(conditions, "1", "1", listing, above) + ")";
}

}  // namespace norvanta::storage::listing
