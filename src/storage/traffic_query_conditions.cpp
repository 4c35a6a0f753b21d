// How a listing's filter becomes its conditions.

#include "storage/traffic_query_conditions.hpp"

#include "core/text.hpp"
#include "storage/body_search_index.hpp"
#include "storage/session_removal.hpp"
#include "storage/sql_integer.hpp"
#include "storage/traffic_query_rows.hpp"
#include "storage/traffic_query_session.hpp"
#include "storage/traffic_query_text.hpp"

#include <algorithm>
#include <string>

namespace norvanta::storage::listing {
namespace {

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

// The failed events counted as two ranges of the error index (within a session, of the session's
// error index): as one OR, SQLite would first gather every row into a set to drop duplicates the two
// ranges cannot have.
constexpr std::string_view kCountErroredEvents =
    "SELECT (SELECT COUNT(*) FROM traffic_events WHERE error_state < 'NONE') + "
    "(SELECT COUNT(*) FROM traffic_events WHERE error_state > 'NONE')";
constexpr std::string_view kCountSessionErroredEvents =
    "SELECT (SELECT COUNT(*) FROM traffic_events WHERE session_id = ?1 AND error_state < 'NONE') + "
    "(SELECT COUNT(*) FROM traffic_events WHERE session_id = ?1 AND error_state > 'NONE')";

// Up to this many listing rows left by a session's other conditions, a free text is tested on each
// of them; past it, gathering the text's matches and keeping those the others leave costs less.
constexpr std::int64_t kFewRowsLeft = 10'000;

// Whether the conditions so far, each written over the listing table, leave few of its rows: a
// count that stops at kFewRowsLeft, so that it costs little however many they leave.
StorageResult<bool> leaves_few_rows(Connection& connection, const Conditions& c) {
  std::string tests;
  BoundValues values;
  for (const Condition& item : c.items) {
    if (!item.listing) continue;  // leaving a test out can only count more rows
    tests += (tests.empty() ? " WHERE " : " AND ") + item.listing->first;
    values.insert(values.end(), item.listing->second.begin(), item.listing->second.end());
  }
  if (tests.empty()) return false;
  const std::string sql = "SELECT COUNT(*) FROM (SELECT 1 FROM traffic_list tl" + tests + " LIMIT " +
                          std::to_string(kFewRowsLeft) + ")";
  auto counted = count_rows(connection, sql, values);
  if (!counted) return std::unexpected(counted.error());
  return static_cast<std::int64_t>(*counted) < kFewRowsLeft;
}

constexpr std::string_view kAnyUnlisted = "SELECT EXISTS (SELECT 1 FROM sessions WHERE format != 'NATIVE')";
constexpr std::string_view kSessionUnlisted = "SELECT EXISTS (SELECT 1 FROM sessions WHERE id = ?1 AND format != 'NATIVE')";

// A session being deleted and a copy not yet whole are unseen (session_removal.hpp): a listing of
// one of them is empty, and over every session their events are left out. Only while there are
// such sessions does a listing carry the test.
StorageResult<void> leave_out_unlisted_sessions(Connection& connection, Conditions& c,
                                                const std::optional<Uuid>& session_id) {
  auto statement = connection.prepare(session_id ? kSessionUnlisted : kAnyUnlisted);
  if (!statement) return std::unexpected(statement.error());
  if (session_id) statement->bind(1, session_id->to_string());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || statement->column_int64(0) == 0) return {};
  if (session_id) {
    c.add("0", kEvents, false).listing.emplace("0", BoundValues{});
    return {};
  }
  Condition& condition = c.add("te.session_id" + std::string(kOfListedSession), kEvents, false);
  condition.listing.emplace(
      "tl.session_no NOT IN (SELECT s.session_no FROM traffic_list_sessions s JOIN sessions x ON x.id = s.session_id "
      "WHERE x.format != 'NATIVE')",
      BoundValues{});
  return {};
}

}  // namespace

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
  if (auto unseen = leave_out_unlisted_sessions(connection, c, session_id); !unseen) {
    return std::unexpected(unseen.error());
  }
  if (filter.status) {
    add_compared("r.status_code = ?", "tl.status = ?", kResponses, true, {std::int64_t{*filter.status}}, true);
    c.items.back().session_time_index = "idx_traffic_list_session_status";
  }
  if (filter.method) {
    add_compared("req.method = ?", "tl.method = ?", kRequests, true, {to_unicode_upper(*filter.method)}, true);
  }
  if (filter.host) {
    const std::size_t before = c.items.size();
    if (auto added = add_host(connection, c, *filter.host); !added) return std::unexpected(added.error());
    if (c.items.size() > before) c.items.back().listing_first = session_id.has_value();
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
    bool narrowed = false;
    if (session_id && std::any_of(c.items.begin(), c.items.end(), [](const Condition& item) {
          return item.listing_first;
        })) {
      auto few = leaves_few_rows(connection, c);
      if (!few) return std::unexpected(few.error());
      narrowed = *few;
    }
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
  if (c.items.size() == 1 && session_id) {
    auto count = count_session(connection, *session_id);
    if (!count) return std::unexpected(count.error());
    c.direct_count = std::move(*count);
  }
  if (c.items.size() == 1 && filter.errors_only) c.direct_count = DirectCount{std::string(kCountErroredEvents), {}};
  if (c.items.size() == 2 && session_id && filter.errors_only) {
    c.direct_count = DirectCount{std::string(kCountSessionErroredEvents), {session_id->to_string()}};
  }
  return c;
}


}  // namespace norvanta::storage::listing
