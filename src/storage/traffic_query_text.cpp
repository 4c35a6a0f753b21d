// Text tests of the traffic listing: free text and host filters through distinct values and the
// URL trigram index.

#include "storage/traffic_query_text.hpp"

#include "core/text.hpp"
#include "storage/url_search_index.hpp"

#include <algorithm>
#include <vector>

namespace norvanta::storage::listing {
namespace {


// A column whose distinct values are few, so that a substring test can be made once on each value
// and the matching rows then gathered through the column's index. `value_text` is how the listing
// reads the value as text (x standing for it).
struct DistinctColumn {
  std::string_view table;
  std::string_view column;
  std::string_view value_text;
  std::string_view listing_column;  // the column in the listing's own query
  bool every_event_has_one = false;  // a column of requests that is never NULL
};

constexpr DistinctColumn kHosts{"requests", "host", "x", "req.host", true};
constexpr DistinctColumn kMethods{"requests", "method", "x", "req.method", true};
constexpr DistinctColumn kRequestTypes{"requests", "content_type", "x", "req.content_type"};
constexpr DistinctColumn kStatuses{"responses", "status_code", "CAST(x AS TEXT)", "r.status_code"};
constexpr DistinctColumn kResponseTypes{"responses", "content_type", "x", "r.content_type"};

// Beyond this many distinct values a column is matched row by row, as the plain query does.
constexpr std::int64_t kMaxDistinctValues = 4096;

// The column's distinct values in order (from the largest when `descending`), one index seek each
// (NULL left out), as the rows of x. Table and column names come from the constants above only; the
// pattern is always bound.
std::string distinct_values_sql(const DistinctColumn& c, bool descending = false) {
  const std::string table(c.table);
  const std::string column(c.column);
  const std::string first = descending ? "MAX(" : "MIN(";
  const std::string next = descending ? " < v.x" : " > v.x";
  return "WITH RECURSIVE v(x) AS (SELECT " + first + column + ") FROM " + table + " UNION ALL SELECT (SELECT " +
         first + column + ") FROM " + table + " WHERE " + column + next + ") FROM v WHERE v.x IS NOT NULL) ";
}

// The values of the column that contain the bound pattern, as the listing's LIKE reads them.
std::string matching_values_sql(const DistinctColumn& c) {
  return distinct_values_sql(c) + "SELECT x FROM v WHERE x IS NOT NULL AND " + std::string(c.value_text) +
         " LIKE ?";
}

// `Every`: each distinct value matches, and every event has one, so every event matches.
enum class DistinctMatch { None, Some, Every, TooMany };

StorageResult<DistinctMatch> match_distinct_values(Connection& connection, const DistinctColumn& column,
                                                   const std::string& pattern) {
  const std::string sql = "SELECT COUNT(*), COALESCE(SUM(" + std::string(column.value_text) +
                          " LIKE ?1), 0) FROM (" + distinct_values_sql(column) +
                          "SELECT x FROM v WHERE x IS NOT NULL LIMIT ?2)";
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, pattern);
  statement->bind(2, kMaxDistinctValues + 1);
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return DistinctMatch::None;
  const std::int64_t values = statement->column_int64(0);
  const std::int64_t matching = statement->column_int64(1);
  if (values > kMaxDistinctValues) return DistinctMatch::TooMany;
  if (matching > 0 && matching == values && column.every_event_has_one) return DistinctMatch::Every;
  return matching > 0 ? DistinctMatch::Some : DistinctMatch::None;
}

// The plain free-text test: every row's six columns compared one by one.
void add_free_text_scan(Conditions& c, const std::string& pattern) {
  const std::string& p = pattern;
  c.add("(req.url LIKE ? OR req.host LIKE ? OR req.method LIKE ? OR CAST(r.status_code AS TEXT) LIKE ? OR "
        "r.content_type LIKE ? OR req.content_type LIKE ?)",
        kRequests | kResponses, false, p, p, p, p, p, p);
}

// Request rows above the URL index's mark are not in it yet: the capture writer indexes them once
// its queue is empty, so they are few except while a load keeps it busy, and they are read by row
// number with the plain LIKE.
constexpr std::string_view kUrlsAboveMark =
    "SELECT rowid FROM requests NOT INDEXED WHERE rowid > (SELECT last_rowid FROM request_url_search_mark) AND "
    "url LIKE ?";
constexpr std::string_view kCountIndexedUrls =
    "SELECT (SELECT COUNT(*) FROM request_url_search WHERE request_url_search MATCH ?) + (SELECT COUNT(*) FROM "
    "requests NOT INDEXED WHERE rowid > (SELECT last_rowid FROM request_url_search_mark) AND url LIKE ?)";

constexpr std::string_view kUrlCandidatesUpTo =
    "SELECT COUNT(*) FROM (SELECT 1 FROM request_url_search WHERE request_url_search MATCH ?1 LIMIT ?2)";

StorageResult<bool> url_candidates_are_many(Connection& connection, const std::string& match) {
  auto stored = query_integer(connection, kStoredRequests);
  if (!stored) return std::unexpected(stored.error());
  const std::int64_t many = std::max<std::int64_t>(1, *stored / kCandidateShare);
  auto statement = connection.prepare(kUrlCandidatesUpTo);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, match);
  statement->bind(2, many);
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  return *stepped && statement->column_int64(0) >= many;
}

// One alternative of the free text: the request rows it finds, and the same test of one row.
struct FreeTextSource {
  std::string rows;
  BoundValues row_values;
  std::string check;
  BoundValues check_values;
};

}  // namespace

StorageResult<std::optional<DirectCount>> add_free_text(Connection& connection, Conditions& c,
                                                        const std::string& text, bool narrowed) {
  const std::string pattern = like_pattern(text);
  std::vector<const DistinctColumn*> matching;
  for (const DistinctColumn* column : {&kHosts, &kMethods, &kStatuses, &kResponseTypes, &kRequestTypes}) {
    auto match = match_distinct_values(connection, *column, pattern);
    if (!match) return std::unexpected(match.error());
    if (*match == DistinctMatch::TooMany) {
      add_free_text_scan(c, pattern);
      return std::nullopt;
    }
    // A text every host (or method) holds, as one host shared by all the traffic: no test at all,
    // rather than gather every event to find that each matches.
    if (*match == DistinctMatch::Every) return std::nullopt;
    if (*match == DistinctMatch::Some) matching.push_back(column);
  }

  std::vector<FreeTextSource> sets;
  std::optional<DirectCount> direct_count;
  const auto url = url_index_query(text);
  bool scan_urls = !url;
  if (url && !url->exact) {
    auto many = url_candidates_are_many(connection, url->match);
    if (!many) return std::unexpected(many.error());
    scan_urls = *many;
  }
  // Whatever the road, a row's URL matches when its LIKE does: that is the row check.
  if (scan_urls) {
    sets.push_back({"SELECT rowid FROM requests WHERE url LIKE ?", {pattern}, "req.url LIKE ?", {pattern}});
    direct_count = DirectCount{"SELECT COUNT(*) FROM requests INDEXED BY idx_requests_url WHERE url LIKE ?", {pattern}};
  } else if (url->exact) {
    sets.push_back({"SELECT rowid FROM request_url_search WHERE request_url_search MATCH ?", {url->match},
                    "req.url LIKE ?", {pattern}});
    sets.push_back({std::string(kUrlsAboveMark), {pattern}, {}, {}});
    // Every indexed URL belongs to exactly one stored request at or below the mark.
    direct_count = DirectCount{std::string(kCountIndexedUrls), {url->match, pattern}};
  } else {
    // Wildcards: the index finds the URLs holding every literal run, the LIKE decides.
    sets.push_back({"SELECT q.rowid FROM request_url_search JOIN requests q ON q.rowid = request_url_search.rowid "
                    "WHERE request_url_search MATCH ? AND q.url LIKE ?",
                    {url->match, pattern}, "req.url LIKE ?", {pattern}});
    sets.push_back({std::string(kUrlsAboveMark), {pattern}, {}, {}});
  }
  for (const DistinctColumn* column : matching) {
    const std::string values = matching_values_sql(*column);
    const std::string name(column->column);
    FreeTextSource set{{}, {pattern}, std::string(column->listing_column) + " IN (" + values + ")", {pattern}};
    if (column->table == "requests") {
      set.rows = "SELECT rowid FROM requests WHERE " + name + " IN (" + values + ")";
    } else {
      set.rows = "SELECT q.rowid FROM responses r2 JOIN requests q ON q.traffic_event_id = r2.traffic_event_id "
                 "WHERE r2." + name + " IN (" + values + ")";
    }
    sets.push_back(std::move(set));
  }

  std::vector<std::string> rows;
  std::vector<std::string> checks;
  BoundValues row_values;
  BoundValues check_values;
  for (const FreeTextSource& set : sets) {
    rows.push_back(set.rows);
    row_values.insert(row_values.end(), set.row_values.begin(), set.row_values.end());
    if (set.check.empty()) continue;
    checks.push_back(set.check);
    check_values.insert(check_values.end(), set.check_values.begin(), set.check_values.end());
  }
  const std::string union_of_rows = join_text(rows, " UNION ALL ");
  Condition& condition = c.add("req.rowid IN (" + union_of_rows + ")", kRequests, true);
  condition.values = row_values;
  const std::string check = "(" + join_text(checks, " OR ") + ")";
  if (narrowed) {
    // The other conditions leave few of the listing's rows: testing those beats gathering every
    // URL that matches.
    condition.listing.emplace("EXISTS (SELECT 1 FROM requests req LEFT JOIN responses r ON r.traffic_event_id = "
                              "req.traffic_event_id WHERE req.rowid = tl.request_row AND " + check + ")",
                              check_values);
  } else {
    condition.listing.emplace("tl.request_row IN (" + union_of_rows + ")", row_values);
    condition.rows.emplace(union_of_rows, std::move(row_values));
  }
  condition.row_check.emplace(check, std::move(check_values));
  condition.listing_first = true;
  if (!matching.empty()) return std::nullopt;
  return direct_count;
}

std::string distinct_statuses_sql(bool descending) {
  return distinct_values_sql(kStatuses, descending) + "SELECT x FROM v WHERE x IS NOT NULL";
}

// A host filter through the few distinct hosts that contain the text, when they are few.
StorageResult<void> add_host(Connection& connection, Conditions& c, const std::string& host) {
  const std::string pattern = like_pattern(host);
  auto match = match_distinct_values(connection, kHosts, pattern);
  if (!match) return std::unexpected(match.error());
  if (*match == DistinctMatch::Every) return {};  // every event's host matches: nothing to test
  if (*match == DistinctMatch::TooMany) {
    c.add("req.host LIKE ?", kRequests, false, pattern).listing.emplace("tl.host LIKE ?", BoundValues{pattern});
  } else {
    Condition& condition = c.add("req.host IN (" + matching_values_sql(kHosts) + ")", kRequests, true, pattern);
    condition.row_check.emplace("req.host LIKE ?", BoundValues{pattern});
    condition.listing.emplace("tl.host IN (" + matching_values_sql(kHosts) + ")", BoundValues{pattern});
  }
  return {};
}


}  // namespace norvanta::storage::listing
