#include "storage/traffic_query.hpp"

#include "core/text.hpp"
#include "storage/body_search_index.hpp"
#include "storage/sql_integer.hpp"
#include "storage/traffic_columns.hpp"
#include "storage/listing_rows.hpp"
#include "storage/row_set.hpp"
#include "storage/url_search_index.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>
#include <variant>

namespace norvanta::storage {
namespace {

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

constexpr std::string_view kEventCountEstimate = "SELECT MAX(rowid) FROM traffic_events";

constexpr std::string_view kCountSessionEvents = "SELECT COUNT(*) FROM traffic_events WHERE session_id = ?1";
// The row-value comparison starts each page right after the last position of the one before. The
// large-session form hides the session column from its index ("+") so that the page walks the
// request-time index from the position instead of sorting the whole session for every page.
constexpr std::string_view kSessionPositionsSmall =
    "SELECT req.timestamp, te.id FROM traffic_events te\n"
    "    JOIN requests req ON req.traffic_event_id = te.id\n"
    "    WHERE te.session_id = ?1 AND (req.timestamp, te.id) > (?2, ?3)\n"
    "    ORDER BY req.timestamp, te.id LIMIT ?4";
constexpr std::string_view kSessionPositionsLarge =
    "SELECT req.timestamp, te.id FROM requests req\n"
    "    JOIN traffic_events te ON te.id = req.traffic_event_id\n"
    "    WHERE +te.session_id = ?1 AND req.timestamp >= ?2 AND (req.timestamp, te.id) > (?2, ?3)\n"
    "    ORDER BY req.timestamp, te.id LIMIT ?4";
constexpr std::uint64_t kLargeSession = 5000;
// Up to this many matches, a page the listing table serves gathers them rather than walk its order.
constexpr std::uint64_t kListingGatherLimit = 20'000;

// A set of rows is bound for `in_row_set` (see row_set.hpp); it outlives the statement.
using BoundValue = std::variant<std::string, std::int64_t, double, const RowSet*>;
using BoundValues = std::vector<BoundValue>;

// The tables a condition reads.
enum Table : unsigned { kEvents = 1, kRequests = 2, kResponses = 4 };

// How a condition is written: over the joined event, request and response rows; as the test of
// each row of a page that walks the sort column's index; or over the listing table `traffic_list`
// (alias tl), whose rows are the request rows under the same numbers.
enum class Form { Joined, RowCheck, Listing };

// One test, with the values its placeholders take in the form it is written in.
struct Condition {
  std::string text;  // over the joined rows
  BoundValues values;
  unsigned tables = 0;
  // Whether an index can gather the condition's events (an equality, a range or a set of rows).
  bool indexed = false;
  // The same test written for a page that walks the sort column's index and checks each row: it
  // keeps SQLite from gathering through the condition's own index. None: `text` behind a unary
  // plus, which has that effect on a plain column comparison.
  std::optional<std::pair<std::string, BoundValues>> row_check;
  // The same test over `traffic_list`; none when the listing table cannot say.
  std::optional<std::pair<std::string, BoundValues>> listing;
  // Whether counting through the listing table beats the joined rows for it: one of the listing's
  // indexes gathers it within a session, or it reads the profiles (no other index can serve it).
  bool listing_first = false;
  // The request rows the condition holds for, as one statement's first column, when it is a set
  // of rows found apart from the listing table (free text, body text): the listing's statements
  // then test each row against that set, collected once, instead of running the statement again.
  std::optional<std::pair<std::string, BoundValues>> rows;

  std::string_view written(Form form) const {
    if (form == Form::Listing) return listing->first;
    if (form == Form::RowCheck && indexed && row_check) return row_check->first;
    return text;
  }
  const BoundValues& bound(Form form) const {
    if (form == Form::Listing) return listing->second;
    if (form == Form::RowCheck && indexed && row_check) return row_check->second;
    return values;
  }
};

// The statement that counts the matches when a cheaper one than the general count gives the
// same number.
struct DirectCount {
  std::string sql;
  BoundValues values;
};

struct Conditions {
  std::vector<Condition> items;
  std::optional<DirectCount> direct_count;
  // The number of matches, when collecting a condition's rows has already counted them.
  std::optional<std::uint64_t> known_count;

  void add(Condition condition) { items.push_back(std::move(condition)); }

  template <class... Values>
  Condition& add(std::string text, unsigned tables, bool indexed, Values&&... bound) {
    Condition condition{std::move(text), {}, tables, indexed, {}, {}, false, {}};
    (condition.values.emplace_back(std::forward<Values>(bound)), ...);
    items.push_back(std::move(condition));
    return items.back();
  }

  unsigned tables() const {
    unsigned out = 0;
    for (const auto& item : items) out |= item.tables;
    return out;
  }

  bool has_indexed() const {
    return std::any_of(items.begin(), items.end(), [](const Condition& c) { return c.indexed; });
  }

  // Whether the count is best taken from the listing table: every condition can be written over it
  // and one of them is served by it.
  bool count_from_listing() const {
    return std::all_of(items.begin(), items.end(), [](const Condition& c) { return c.listing.has_value(); }) &&
           std::any_of(items.begin(), items.end(), [](const Condition& c) { return c.listing_first; });
  }

  std::string where_clause(Form form = Form::Joined) const {
    if (items.empty()) return {};
    return "WHERE " + all_of(form);
  }

  // The conditions ANDed (empty when none).
  std::string all_of(Form form) const {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += " AND ";
      const Condition& item = items[i];
      const bool plus = form == Form::RowCheck && item.indexed && !item.row_check;
      if (plus) out += "+";
      out += item.written(form);
    }
    return out;
  }

  BoundValues values(Form form = Form::Joined) const {
    BoundValues out;
    for (const auto& item : items) {
      const BoundValues& bound = item.bound(form);
      out.insert(out.end(), bound.begin(), bound.end());
    }
    return out;
  }
};

std::string like_pattern(const std::string& text) { return "%" + text + "%"; }

// A column whose distinct values are few, so that a substring test can be made once on each value
// and the matching rows then gathered through the column's index. `value_text` is how the listing
// reads the value as text (x standing for it).
struct DistinctColumn {
  std::string_view table;
  std::string_view column;
  std::string_view value_text;
  std::string_view listing_column;  // the column in the listing's own query
};

constexpr DistinctColumn kHosts{"requests", "host", "x", "req.host"};
constexpr DistinctColumn kMethods{"requests", "method", "x", "req.method"};
constexpr DistinctColumn kRequestTypes{"requests", "content_type", "x", "req.content_type"};
constexpr DistinctColumn kStatuses{"responses", "status_code", "CAST(x AS TEXT)", "r.status_code"};
constexpr DistinctColumn kResponseTypes{"responses", "content_type", "x", "r.content_type"};

// Beyond this many distinct values a column is matched row by row, as the plain query does.
constexpr std::int64_t kMaxDistinctValues = 4096;

// The column's distinct values in order, one index seek each (NULL left out), as the rows of x.
// Table and column names come from the constants above only; the pattern is always bound.
std::string distinct_values_sql(const DistinctColumn& c) {
  const std::string table(c.table);
  const std::string column(c.column);
  return "WITH RECURSIVE v(x) AS (SELECT MIN(" + column + ") FROM " + table + " UNION ALL SELECT (SELECT MIN(" +
         column + ") FROM " + table + " WHERE " + column + " > v.x) FROM v WHERE v.x IS NOT NULL) ";
}

// The values of the column that contain the bound pattern, as the listing's LIKE reads them.
std::string matching_values_sql(const DistinctColumn& c) {
  return distinct_values_sql(c) + "SELECT x FROM v WHERE x IS NOT NULL AND " + std::string(c.value_text) +
         " LIKE ?";
}

enum class DistinctMatch { None, Some, TooMany };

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
  if (statement->column_int64(0) > kMaxDistinctValues) return DistinctMatch::TooMany;
  return statement->column_int64(1) > 0 ? DistinctMatch::Some : DistinctMatch::None;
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

// A wildcard pattern's literal runs find candidate URLs in the trigram index, and the LIKE then
// reads each candidate's request row. Rows spread over the whole table, so past about one stored
// request in kCandidateShare, one pass over the URL index's entries in their own order costs less.
constexpr std::int64_t kCandidateShare = 32;
constexpr std::string_view kStoredRequests = "SELECT COALESCE(MAX(rowid), 0) FROM requests";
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

// The free text as a set of request rows: the URLs through their trigram index (or, for text it
// cannot serve, through a LIKE over the URL index alone), and each of the other five columns
// through the few distinct values that contain the text (a column with none is left out). The page
// that walks its sort order checks the same alternatives row by row. Where a column has too many
// distinct values, the plain test is used. `narrowed`: other conditions already leave few events
// (a session and a listed column). Returns the statement that counts the condition's events by
// itself when a cheaper one than the general count exists.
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

// A host filter through the few distinct hosts that contain the text, when they are few.
StorageResult<void> add_host(Connection& connection, Conditions& c, const std::string& host) {
  const std::string pattern = like_pattern(host);
  auto match = match_distinct_values(connection, kHosts, pattern);
  if (!match) return std::unexpected(match.error());
  if (*match == DistinctMatch::TooMany) {
    c.add("req.host LIKE ?", kRequests, false, pattern).listing.emplace("tl.host LIKE ?", BoundValues{pattern});
  } else {
    Condition& condition = c.add("req.host IN (" + matching_values_sql(kHosts) + ")", kRequests, true, pattern);
    condition.row_check.emplace("req.host LIKE ?", BoundValues{pattern});
    condition.listing.emplace("tl.host IN (" + matching_values_sql(kHosts) + ")", BoundValues{pattern});
  }
  return {};
}

// A test of the few-valued columns (scheme, protocol, content types) through the profiles the
// listing table numbers: `profiles` selects the profile numbers that pass it, `row_check` tests one
// joined row the same way.
void add_profile_test(Conditions& c, const std::string& profiles, const std::string& row_check,
                      const BoundValues& values) {
  const std::string numbers = "SELECT profile_no FROM traffic_list_profiles WHERE " + profiles;
  // The rows above the listing's mark are tested one by one.
  Condition& condition =
      c.add("(req.rowid IN (SELECT request_row FROM traffic_list WHERE profile_no IN (" + numbers +
                ")) OR (req.rowid > (SELECT last_row FROM traffic_list_mark) AND " + row_check + "))",
            kRequests | kResponses | kEvents, true);
  condition.values = values;
  condition.values.insert(condition.values.end(), values.begin(), values.end());
  condition.row_check.emplace(row_check, values);
  condition.listing.emplace("tl.profile_no IN (" + numbers + ")", values);
  condition.listing_first = true;
}

// The request rows whose loaded request or response body matches a LIKE pattern. A matching
// response finds its request through the listing table's response rows, read in the responses'
// order, rather than through a random lookup of its event id for each match; the few requests above
// the listing's mark are tested against their responses directly. Each text takes its values in
// order: the request bodies', the response bodies', then the pattern for the rows above the mark.
std::string body_rows(std::string_view request_matches, std::string_view response_matches) {
  return "(" + std::string(request_matches) +
         " UNION ALL SELECT tl2.request_row FROM traffic_list tl2 WHERE tl2.response_row IN (" +
         std::string(response_matches) +
         ") UNION ALL SELECT q.rowid FROM requests q JOIN responses r3 ON r3.traffic_event_id = q.traffic_event_id "
         "WHERE q.rowid > (SELECT last_row FROM traffic_list_mark) AND r3.body_kind = 'LOADED' "
         "AND CAST(r3.body_bytes AS TEXT) LIKE ?)";
}

// Matches read from every stored body.
constexpr std::string_view kScannedRequestBodies =
    "SELECT rowid FROM requests NOT INDEXED WHERE body_kind = 'LOADED' AND CAST(body_bytes AS TEXT) LIKE ?";
constexpr std::string_view kScannedResponseBodies =
    "SELECT rowid FROM responses NOT INDEXED WHERE body_kind = 'LOADED' AND CAST(body_bytes AS TEXT) LIKE ?";
// Matches read through a body index (MATCH, then the LIKE) up to its mark, and from the stored bodies
// above it.
constexpr std::string_view kIndexedRequestBodies =
    "SELECT q.rowid FROM request_body_search JOIN requests q ON q.rowid = request_body_search.rowid "
    "WHERE request_body_search MATCH ? AND q.body_kind = 'LOADED' AND CAST(q.body_bytes AS TEXT) LIKE ? "
    "UNION ALL SELECT rowid FROM requests WHERE rowid > (SELECT last_rowid FROM request_body_search_mark) "
    "AND body_kind = 'LOADED' AND CAST(body_bytes AS TEXT) LIKE ?";
constexpr std::string_view kIndexedResponseBodies =
    "SELECT r2.rowid FROM response_body_search JOIN responses r2 ON r2.rowid = response_body_search.rowid "
    "WHERE response_body_search MATCH ? AND r2.body_kind = 'LOADED' AND CAST(r2.body_bytes AS TEXT) LIKE ? "
    "UNION ALL SELECT rowid FROM responses WHERE rowid > (SELECT last_rowid FROM response_body_search_mark) "
    "AND body_kind = 'LOADED' AND CAST(body_bytes AS TEXT) LIKE ?";

StorageResult<Conditions> build_conditions(Connection& connection, const std::optional<Uuid>& session_id,
                                           const TrafficFilter& filter) {
  Conditions c;
  // A column compared with one value, written over the joined rows and over the listing table.
  const auto add_compared = [&](std::string joined_text, std::string listing_text, unsigned tables, bool indexed,
                                BoundValues values, bool listing_first) {
    Condition& condition = c.add(std::move(joined_text), tables, indexed);
    condition.values = values;
    condition.listing.emplace(std::move(listing_text), std::move(values));
    condition.listing_first = listing_first && session_id.has_value();
  };
  if (session_id) {
    add_compared("te.session_id = ?", "tl.session_no = (SELECT session_no FROM traffic_list_sessions WHERE session_id = ?)",
                 kEvents, true, {session_id->to_string()}, false);
  }
  if (filter.status) {
    add_compared("r.status_code = ?", "tl.status = ?", kResponses, true, {std::int64_t{*filter.status}}, true);
  }
  if (filter.method) {
    add_compared("req.method = ?", "tl.method = ?", kRequests, true, {to_unicode_upper(*filter.method)}, true);
  }
  if (filter.host) {
    if (auto added = add_host(connection, c, *filter.host); !added) return std::unexpected(added.error());
    c.items.back().listing_first = session_id.has_value();
  }
  if (filter.content_type) {
    const std::string pattern = like_pattern(*filter.content_type);
    add_profile_test(c, "response_type LIKE ? OR request_type LIKE ?",
                     "(r.content_type LIKE ? OR req.content_type LIKE ?)", {pattern, pattern});
  }
  if (filter.duration_min_ms) {
    add_compared("r.total_ms >= ?", "tl.total_ms >= ?", kResponses, true, {*filter.duration_min_ms}, true);
  }
  if (filter.size_min_bytes) {
    add_compared("r.size_bytes >= ?", "tl.size_bytes >= ?", kResponses, true,
                 {sql_integer(*filter.size_min_bytes)}, true);
  }
  // Two ranges instead of "!=", so that the index can gather them; the same rows for every value.
  if (filter.errors_only) {
    Condition& condition = c.add("(te.error_state < 'NONE' OR te.error_state > 'NONE')", kEvents, true);
    condition.row_check.emplace("te.error_state != 'NONE'", BoundValues{});
    condition.listing.emplace("tl.errored = 1", BoundValues{});
  }
  if (filter.protocol) {
    add_profile_test(c, "protocol = ?", "te.protocol = ?", {normalise_protocol_filter(*filter.protocol)});
  }
  if (filter.scheme) add_profile_test(c, "scheme = ?", "req.scheme = ?", {to_unicode_lower(*filter.scheme)});
  if (filter.bookmarked_only) add_compared("te.bookmarked = 1", "tl.bookmarked = 1", kEvents, true, {}, false);
  if (filter.free_text) {
    const bool narrowed = session_id && std::count_if(c.items.begin(), c.items.end(), [](const Condition& item) {
                                          return item.listing_first;
                                        }) > 0;
    auto direct_count = add_free_text(connection, c, *filter.free_text, narrowed);
    if (!direct_count) return std::unexpected(direct_count.error());
    if (*direct_count && c.items.size() == 1) c.direct_count = std::move(*direct_count);
  }
  if (filter.body_text) {
    // The body indexes narrow the search to the bodies holding every trigram of its words, and the
    // LIKE decides; rows above their marks, and words the indexes cannot narrow, are read from the
    // stored bodies, each table once in its own row order. Only the matches are joined.
    const std::string p = like_pattern(*filter.body_text);
    const auto match = body_index_match(*filter.body_text);
    const std::string rows = match ? body_rows(kIndexedRequestBodies, kIndexedResponseBodies)
                                   : body_rows(kScannedRequestBodies, kScannedResponseBodies);
    const BoundValues values = match ? BoundValues{*match, p, p, *match, p, p, p} : BoundValues{p, p, p};
    Condition& condition = c.add("req.rowid IN " + rows, kRequests, true);
    condition.values = values;
    condition.listing.emplace("tl.request_row IN " + rows, values);
    // Counted through the listing table, so that the bodies are read once, into a set of rows.
    condition.listing_first = true;
    condition.rows.emplace("SELECT * FROM " + rows, values);
    condition.row_check.emplace("((req.body_kind = 'LOADED' AND CAST(req.body_bytes AS TEXT) LIKE ?) OR "
                                "(r.body_kind = 'LOADED' AND CAST(r.body_bytes AS TEXT) LIKE ?))",
                                BoundValues{p, p});
    c.direct_count.reset();
  }
  return c;
}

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

void bind_values(Statement& statement, const BoundValues& values) {
  int index = 1;
  for (const auto& value : values) {
    std::visit(
        [&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, const RowSet*>) {
            bind_row_set(statement, index, *v);
          } else {
            statement.bind(index, v);
          }
        },
        value);
    ++index;
  }
}

StorageResult<Response> map_list_response(const Statement& row) {
  Response response;
  NV_READ(status_code, read_required_integer(row, 17));
  NV_READ(status_text, read_required_text(row, 18));
  NV_READ(content_type, read_optional_text(row, 19));
  const std::uint64_t size_bytes = row.column_is_null(20) ? 0 : static_cast<std::uint64_t>(row.column_int64(20));
  NV_READ(timing, read_timing_columns(row, 21));
  response.timing = timing;
  NV_READ(tls_protocol, read_optional_text(row, 28));
  if (tls_protocol) {
    NV_READ(cipher_suite, read_optional_text(row, 29));
    NV_READ(subject, read_optional_text(row, 30));
    NV_READ(issuer, read_optional_text(row, 31));
    NV_READ(valid, read_optional_flag(row, 32));
    TlsInfo tls;
    tls.protocol = std::move(tls_protocol);
    tls.cipher_suite = std::move(cipher_suite);
    tls.certificate_subject = std::move(subject);
    tls.certificate_issuer = std::move(issuer);
    tls.valid = valid;
    response.tls_info = std::move(tls);
  }
  response.status_code = static_cast<std::uint16_t>(status_code);
  response.status_text = std::move(status_text);
  response.content_type = std::move(content_type);
  response.size_bytes = size_bytes;
  response.body = Body::deferred(size_bytes);
  return response;
}

StorageResult<TrafficEvent> map_traffic_list_row(const Statement& row) {
  TrafficEvent event;
  NV_READ(id, read_required_text(row, 0));
  if (auto read = read_event_columns(row, 1, event); !read) return std::unexpected(read.error());
  NV_READ(request, read_request_columns(row, 6, /*with_body=*/false));
  NV_READ(bookmarked, read_required_integer(row, 33));
  event.id = uuid_or_nil(id);
  event.request = std::move(request);
  if (!row.column_is_null(17)) {
    NV_READ(response, map_list_response(row));
    event.response = std::move(response);
  }
  event.bookmarked = bookmarked != 0;
  return event;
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
  return "SELECT " + std::string(listing_columns) + " FROM traffic_list tl " +
         conditions.where_clause(Form::Listing) + listing + "\nUNION ALL\nSELECT " + std::string(above_columns) +
         " " + std::string(kRowsAboveListing) + " AND " + conditions.all_of(Form::RowCheck) + above;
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
  return std::string(kPageColumns) + "FROM (" +
         listing_and_above(conditions, listing_columns, above_columns, listing_part, above_part) + "\nORDER BY " +
         order + "\nLIMIT ? OFFSET ?) g\n    CROSS JOIN requests req ON req.rowid = g.row_no\n" +
         "    JOIN traffic_events te ON te.id = req.traffic_event_id\n" +
         "    LEFT JOIN responses r ON r.traffic_event_id = req.traffic_event_id\nORDER BY " +
         (by_row ? std::string("req.rowid") : order_terms(sort, descending));
}

// The number of matches through the listing table (`listing`, `above`: as for listing_and_above).
std::string listing_count_sql(const Conditions& conditions, const std::string& listing, const std::string& above) {
  return "SELECT COUNT(*) FROM (" + listing_and_above(conditions, "1", "1", listing, above) + ")";
}

// Whether the page should walk the sort column's index, checking the conditions row by row,
// rather than collect every match through a condition's index and sort them. Walking visits about
// (offset + page) * events / matches rows; collecting visits every match. The number of events is
// estimated from the largest rowid, which costs one index probe. Every sort column has an index.
StorageResult<bool> choose_page_plan(Connection& connection, const Conditions& conditions,
                                     std::uint64_t total, std::uint64_t offset, std::uint64_t page_size) {
  if (!conditions.has_indexed()) return false;
  auto statement = connection.prepare(kEventCountEstimate);
  if (!statement) return std::unexpected(statement.error());
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  const std::int64_t events = *stepped ? statement->column_int64(0) : 0;
  if (events <= 0) return false;
  const long double walked = static_cast<long double>(offset + page_size) * static_cast<long double>(events) /
                             static_cast<long double>(total);
  return walked < static_cast<long double>(total);
}

StorageResult<std::uint64_t> count_rows(Connection& connection, const std::string& sql,
                                        const BoundValues& values) {
  auto count = connection.prepare(sql);
  if (!count) return std::unexpected(count.error());
  bind_values(*count, values);
  auto stepped = count->step();
  if (!stepped) return std::unexpected(stepped.error());
  const std::int64_t total = *stepped ? count->column_int64(0) : 0;
  return total < 0 ? 0 : static_cast<std::uint64_t>(total);
}

// The rows a page statement stepped through, and whether stepping ended without a failure.
struct AppendedRows {
  std::uint64_t rows = 0;
  bool complete = true;
};

// Runs a page statement whose last two parameters are LIMIT and OFFSET and appends its rows.
StorageResult<AppendedRows> append_page_rows(Connection& connection, const std::string& sql,
                                             const BoundValues& values, std::uint64_t offset,
                                             std::uint64_t limit, std::vector<TrafficEvent>& events) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  bind_values(*statement, values);
  const int next = static_cast<int>(values.size()) + 1;
  statement->bind(next, sql_integer(limit));
  // SQLite reads a negative OFFSET as none, so an offset beyond the signed range stays the largest.
  constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  statement->bind(next + 1, static_cast<std::int64_t>(std::min(offset, kMaxOffset)));
  AppendedRows appended;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) {
      appended.complete = false;
      break;
    }
    if (!*stepped) break;
    ++appended.rows;
    if (auto event = map_traffic_list_row(*statement)) events.push_back(std::move(*event));
  }
  return appended;
}


// A page ordered by a response column, in two parts: the events whose value is present, read along
// the column's index from the responses side, and those without one (no response, or a NULL), which
// SQLite places first when ascending and last when descending; among them the order is not defined.
// A single query over the left join could not use the index and sorted every match.
StorageResult<void> list_by_response_column(Connection& connection, const Conditions& conditions, TrafficSortField sort,
                                            bool descending, bool walk, bool via_listing, std::uint64_t total,
                                            std::uint64_t offset, std::uint64_t page_size,
                                            std::vector<TrafficEvent>& events) {
  const std::string column(sort_expression(sort));
  std::string present_sql;
  std::string absent_sql;
  std::string count_present_sql;
  BoundValues present_values;
  BoundValues values;
  if (via_listing) {
    present_sql = listing_page_sql(conditions, sort, descending, " IS NOT NULL", false);
    absent_sql = listing_page_sql(conditions, sort, descending, " IS NULL", true);
    count_present_sql = listing_count_sql(conditions, " AND " + std::string(listing_sort_column(sort)) + " IS NOT NULL",
                                          " AND " + column + " IS NOT NULL");
    values = listing_values(conditions);
    present_values = values;
  } else {
    const Form present_form = walk ? Form::RowCheck : Form::Joined;
    const std::string where = conditions.where_clause(present_form);
    present_values = conditions.values(present_form);
    values = conditions.values();
    const std::string both = where.empty() ? "WHERE " : where + " AND ";  // the present part's conditions
    present_sql = std::string(kPageColumns) + std::string(kFromResponses) + both + column + " IS NOT NULL\nORDER BY " +
                  order_terms(sort, descending) + "\nLIMIT ? OFFSET ?";
    const std::string absent_where = conditions.where_clause();
    absent_sql = std::string(kPageColumns) + std::string(kFromJoins) +
                 (absent_where.empty() ? "WHERE " : absent_where + " AND ") + column +
                 " IS NULL\nORDER BY req.rowid\nLIMIT ? OFFSET ?";
    count_present_sql = "SELECT COUNT(*) " + count_from_clause(conditions.tables() | kResponses) +
                        (conditions.items.empty() ? "WHERE " : absent_where + " AND ") + column + " IS NOT NULL";
  }

  if (descending) {
    auto first = append_page_rows(connection, present_sql, present_values, offset, page_size, events);
    if (!first) return std::unexpected(first.error());
    if (!first->complete || first->rows == page_size) return {};
    std::uint64_t present = offset + first->rows;
    if (first->rows == 0) {
      auto counted = count_rows(connection, count_present_sql, values);
      if (!counted) return std::unexpected(counted.error());
      present = *counted;
    }
    const std::uint64_t absent_offset = offset > present ? offset - present : 0;
    auto rest = append_page_rows(connection, absent_sql, values, absent_offset, page_size - first->rows,
                                 events);
    if (!rest) return std::unexpected(rest.error());
    return {};
  }
  auto counted = count_rows(connection, count_present_sql, values);
  if (!counted) return std::unexpected(counted.error());
  const std::uint64_t absent = total > *counted ? total - *counted : 0;
  std::uint64_t listed = 0;
  if (offset < absent) {
    auto first = append_page_rows(connection, absent_sql, values, offset,
                                  std::min(page_size, absent - offset), events);
    if (!first) return std::unexpected(first.error());
    if (!first->complete) return {};
    listed = first->rows;
  }
  if (listed == page_size) return {};
  const std::uint64_t present_offset = offset + listed > absent ? offset + listed - absent : 0;
  auto rest = append_page_rows(connection, present_sql, present_values, present_offset, page_size - listed, events);
  if (!rest) return std::unexpected(rest.error());
  return {};
}

// When the count goes through the listing table, collects the rows of each condition that is a
// set of rows once and writes the condition over the listing table as a test against that set.
// `sets` keeps them alive for the statements that follow. A set of few rows (at most one stored
// request in kCandidateShare, and at most kListingGatherLimit) is handed over as a list, each row
// then read by its number; testing a larger one with `in_row_set` on each row that the other
// conditions leave costs less.
StorageResult<void> collect_row_sets(Connection& connection, Conditions& conditions,
                                     std::vector<std::unique_ptr<RowSet>>& sets) {
  if (conditions.direct_count || !conditions.count_from_listing()) return {};
  auto stored = query_integer(connection, kStoredRequests);
  if (!stored) return std::unexpected(stored.error());
  const std::uint64_t listed = std::min(kListingGatherLimit, static_cast<std::uint64_t>(*stored / kCandidateShare));
  const Condition* driving = nullptr;  // the set of fewest rows that is read row by row
  std::uint64_t driving_size = 0;
  for (Condition& condition : conditions.items) {
    if (!condition.rows) continue;
    auto statement = connection.prepare(condition.rows->first);
    if (!statement) return std::unexpected(statement.error());
    bind_values(*statement, condition.rows->second);
    auto set = std::make_unique<RowSet>();
    while (true) {
      auto stepped = statement->step();
      if (!stepped) return std::unexpected(stepped.error());
      if (!*stepped) break;
      set->add(statement->column_int64(0));
    }
    if (set->size() <= listed) {
      condition.listing.emplace("tl.request_row IN (SELECT value FROM json_each(?))", BoundValues{set->json_array()});
      if (driving == nullptr || set->size() < driving_size) {
        driving = &condition;
        driving_size = set->size();
      }
    } else {
      condition.listing.emplace("in_row_set(?, tl.request_row)", BoundValues{set.get()});
    }
    // Every row collected is a stored request row that passes the condition.
    if (conditions.items.size() == 1) conditions.known_count = set->size();
    sets.push_back(std::move(set));
  }
  // The few rows are read by their numbers and the other conditions tested on each: SQLite cannot
  // tell how few they are and would rather walk a whole session testing each row against them.
  if (driving != nullptr) {
    for (Condition& condition : conditions.items) {
      if (&condition != driving && condition.listing) condition.listing->first.insert(0, "+");
    }
  }
  return {};
}

// The number of events that match: through the direct statement when one exists, else over the
// listing table when it serves a condition, else over the tables the conditions read.
StorageResult<std::uint64_t> count_matches(Connection& connection, const Conditions& conditions) {
  if (conditions.known_count) return *conditions.known_count;
  if (conditions.direct_count) {
    return count_rows(connection, conditions.direct_count->sql, conditions.direct_count->values);
  }
  if (conditions.count_from_listing()) {
    return count_rows(connection, listing_count_sql(conditions, {}, {}), listing_values(conditions));
  }
  return count_rows(connection, "SELECT COUNT(*) " + count_from_clause(conditions.tables()) + conditions.where_clause(),
                    conditions.values());
}

// Past this many rows above the listing table's mark (a large import: capture writes its own
// listing rows), the listing brings it and the URL index up to date itself rather than test those
// rows one by one. A URL index behind on its own is left to the capture writer, which indexes the
// URLs it stored once its load pauses: doing it here would hold capture back for as long.
constexpr std::int64_t kMaxRowsBehind = 50'000;

StorageResult<void> catch_up_when_far_behind(Connection& connection) {
  auto behind = count_listing_rows_above_mark(connection);
  if (!behind) return std::unexpected(behind.error());
  if (*behind <= kMaxRowsBehind) return {};
  while (true) {
    auto indexed = catch_up_listing_step(connection, kMaxRowsBehind);
    if (!indexed) return std::unexpected(indexed.error());
    if (*indexed < kMaxRowsBehind) return {};
  }
}

}  // namespace

std::uint64_t effective_page_limit(std::uint64_t limit) {
  if (limit == 0) return 1;
  return limit > 500 ? 500 : limit;
}

std::string normalise_protocol_filter(std::string_view text) {
  const std::string lowered = to_unicode_lower(text);
  if (lowered == "h1" || lowered == "http1" || lowered == "http1.1" || lowered == "http/1.1") return "HTTP1";
  if (lowered == "h2" || lowered == "http2" || lowered == "http/2") return "HTTP2";
  if (lowered == "ws" || lowered == "websocket") return "WEB_SOCKET";
  if (lowered == "sse") return "SSE";
  if (lowered == "grpc") return "GRPC";
  return to_unicode_upper(lowered);
}

namespace {

// The page and the total, read with the connection inside one transaction.
StorageResult<TrafficPage> read_page(Connection& connection, const std::optional<Uuid>& session_id,
                                     const TrafficFilter& filter, TrafficSortField sort, bool descending,
                                     std::uint64_t offset, std::uint64_t page_size) {
  auto built = build_conditions(connection, session_id, filter);
  if (!built) return std::unexpected(built.error());
  std::vector<std::unique_ptr<RowSet>> row_sets;
  if (auto collected = collect_row_sets(connection, *built, row_sets); !collected) {
    return std::unexpected(collected.error());
  }
  const Conditions& conditions = *built;
  TrafficPage page;
  auto total = count_matches(connection, conditions);
  if (!total) return std::unexpected(total.error());
  page.total = *total;
  if (offset >= page.total) return page;  // nothing to list

  auto walk = choose_page_plan(connection, conditions, page.total, offset, page_size);
  if (!walk) return std::unexpected(walk.error());
  // A walk assumes the matches spread evenly along the sort order; when they cluster at its far
  // end it reads nearly every event. Few enough matches are gathered from the listing instead.
  const bool via_listing = conditions.count_from_listing() && (!*walk || page.total <= kListingGatherLimit);
  if (via_listing) *walk = false;
  if (sort_column_of_responses(sort)) {
    auto listed = list_by_response_column(connection, conditions, sort, descending, *walk, via_listing, page.total,
                                          offset, page_size, page.events);
    if (!listed) return std::unexpected(listed.error());
    return page;
  }
  const Form form = *walk ? Form::RowCheck : Form::Joined;
  const std::string page_sql =
      via_listing ? listing_page_sql(conditions, sort, descending, {}, false)
                  : std::string(kPageColumns) + std::string(kFromJoins) + conditions.where_clause(form) +
                        "\nORDER BY " + order_terms(sort, descending) + "\nLIMIT ? OFFSET ?";
  auto appended = append_page_rows(connection, page_sql, via_listing ? listing_values(conditions) : conditions.values(form),
                                   offset, page_size, page.events);
  if (!appended) return std::unexpected(appended.error());
  return page;
}

}  // namespace

StorageResult<TrafficPage> query_traffic_events(const SharedDatabase& database, const std::optional<Uuid>& session_id,
                                                const TrafficFilter& filter, TrafficSortField sort, bool descending,
                                                std::uint64_t offset, std::uint64_t limit) {
  const std::uint64_t page_size = effective_page_limit(limit);
  auto connection = database.lock();
  if (auto caught_up = catch_up_when_far_behind(*connection); !caught_up) return std::unexpected(caught_up.error());
  // One read transaction: the collected sets, the count and the page see the same stored rows
  // while the capture writer commits on its own connection.
  TrafficPage page;
  auto read = connection->in_transaction([&]() -> StorageResult<void> {
    auto listed = read_page(*connection, session_id, filter, sort, descending, offset, page_size);
    if (!listed) return std::unexpected(listed.error());
    page = std::move(*listed);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return page;
}

StorageResult<std::uint64_t> count_session_events(const SharedDatabase& database, const Uuid& session_id) {
  auto connection = database.lock();
  auto statement = connection->prepare(kCountSessionEvents);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, session_id.to_string());
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  const std::int64_t count = *stepped ? statement->column_int64(0) : 0;
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

StorageResult<std::vector<SessionEventPosition>> list_session_event_positions(
    const SharedDatabase& database, const Uuid& session_id, const std::optional<SessionEventPosition>& after,
    std::uint64_t limit, std::uint64_t session_size) {
  auto connection = database.lock();
  auto statement = connection->prepare(session_size > kLargeSession ? kSessionPositionsLarge : kSessionPositionsSmall);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, session_id.to_string());
  // Every stored timestamp is a non-empty text, so ("", "") stands before the first event.
  statement->bind(2, after ? std::string_view(after->timestamp) : std::string_view());
  statement->bind(3, after ? std::string_view(after->id) : std::string_view());
  constexpr std::uint64_t kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  statement->bind(4, static_cast<std::int64_t>(std::min(limit, kMaxLimit)));
  std::vector<SessionEventPosition> positions;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) break;
    positions.push_back({statement->column_text(0), statement->column_text(1)});
  }
  return positions;
}

}  // namespace norvanta::storage
