// The traffic listing's page ordered by status, one status at a time.

#include "storage/traffic_query_by_status.hpp"

#include "storage/sql_integer.hpp"
#include "storage/traffic_query_rows.hpp"
#include "storage/traffic_query_sql.hpp"
#include "storage/traffic_query_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <variant>

namespace norvanta::storage::listing {
namespace {

// A match as the page orders it within one status: by its response row.
struct Match {
  std::int64_t response_row = 0;
  std::int64_t request_row = 0;
};

void sort_in_page_order(std::vector<Match>& matches, bool descending) {
  std::sort(matches.begin(), matches.end(), [descending](const Match& a, const Match& b) {
    return descending ? a.response_row > b.response_row : a.response_row < b.response_row;
  });
}

using MatchesByStatus = std::map<std::int64_t, std::vector<Match>>;

// The index holds the listing rows that have a status, under their session first: equal to one
// session (the conditions say which) or to each of them in turn.
constexpr std::string_view kStatusIndex = "INDEXED BY idx_traffic_list_session_status ";
constexpr std::string_view kInStatus = " AND tl.status = ?";
constexpr std::string_view kInEverySession = " AND tl.session_no IN (SELECT session_no FROM traffic_list_sessions)";
// A listing row has no status exactly when it has no response row (a response's status is never
// NULL), and the response row's index holds those rows, under NULL.
constexpr std::string_view kResponseRowIndex = "INDEXED BY idx_traffic_list_response_row ";
constexpr std::string_view kListedWithoutStatus = " AND tl.response_row IS NULL";
constexpr std::string_view kAboveWithoutStatus = " AND r.status_code IS NULL";
// At least the number of responses with any one status.
constexpr std::string_view kLastResponse = "SELECT COALESCE(MAX(rowid), 0) FROM responses";
constexpr std::string_view kEventsWithStatus =
    "SELECT COUNT(*) FROM responses INDEXED BY idx_responses_status_code WHERE status_code = ?1";

std::string in_status(bool in_session) {
  return std::string(kInStatus) + std::string(in_session ? "" : kInEverySession);
}

BoundValues joined(BoundValues values, const BoundValues& more) {
  values.insert(values.end(), more.begin(), more.end());
  return values;
}

StorageResult<std::vector<Match>> read_matches(Connection& connection, const std::string& sql,
                                               const BoundValues& values) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  bind_values(*statement, values);
  std::vector<Match> matches;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return matches;
    matches.push_back({statement->column_int64(0), statement->column_int64(1)});
  }
}

// The matches above the listing table's mark that have a status, by status, each in page order.
// They are few, and read once for every status the page passes.
StorageResult<MatchesByStatus> matches_above_mark(Connection& connection, const Conditions& conditions,
                                                  bool descending) {
  auto statement = connection.prepare(
      rows_above_listing_sql(conditions, "r.status_code, r.rowid, req.rowid", " AND r.status_code IS NOT NULL"));
  if (!statement) return std::unexpected(statement.error());
  bind_values(*statement, conditions.values(Form::RowCheck));
  MatchesByStatus matches;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) break;
    matches[statement->column_int64(0)].push_back({statement->column_int64(1), statement->column_int64(2)});
  }
  for (auto& [status, in_status] : matches) sort_in_page_order(in_status, descending);
  return matches;
}

// The listed matches with one status, counted from the index alone when the conditions read only
// the row and its session (a set of rows does), up to `cap`.
StorageResult<std::uint64_t> count_listed(Connection& connection, const Conditions& conditions, bool in_session,
                                          std::int64_t status, std::uint64_t cap) {
  return count_rows(connection,
                    "SELECT COUNT(*) FROM (" + listing_rows_sql(conditions, "1", kStatusIndex, in_status(in_session)) +
                        " LIMIT ?)",
                    joined(conditions.values(Form::Listing), {status, sql_integer(cap)}));
}

// Walking the responses of a status in page order, each mapped to its listing row, visits about
// reach * events / matches of them to find the page's part (reach: the rows to pass over and to take);
// gathering the listed matches reads each of them once and sorts them. The walk costs less when
// matches * matches > reach * events. Past this many matches it does whatever the number of events
// with the status, which is at most `responses`: counting can stop there.
std::uint64_t matches_worth_a_walk(std::uint64_t reach, std::int64_t responses) {
  const long double bound = std::ceil(std::sqrt(static_cast<long double>(reach) *
                                                static_cast<long double>(std::max<std::int64_t>(responses, 1))));
  constexpr auto kMax = static_cast<long double>(std::numeric_limits<std::int64_t>::max());
  return std::max(reach, static_cast<std::uint64_t>(std::min(bound, kMax)));
}

StorageResult<bool> walk_is_cheaper(Connection& connection, std::int64_t status, std::uint64_t matches,
                                    std::uint64_t reach) {
  auto events = query_integer(connection, kEventsWithStatus, status);
  if (!events) return std::unexpected(events.error());
  return static_cast<long double>(reach) * static_cast<long double>(*events) <
         static_cast<long double>(matches) * static_cast<long double>(matches);
}

// The rows [skip, skip + wanted) of the matches with `status` in the order `descending` gives: the
// listed ones, walked or gathered, and `above`, those above the mark.
StorageResult<std::vector<Match>> read_in_status(Connection& connection, const Conditions& conditions,
                                                 bool in_session, bool descending, std::int64_t status, bool walk,
                                                 const std::vector<Match>& above, std::uint64_t skip,
                                                 std::uint64_t wanted) {
  StorageResult<std::vector<Match>> listed;
  if (walk) {
    // The walk's first skip + wanted rows hold every listed row of the page's part.
    const std::string direction = descending ? " DESC" : " ASC";
    listed = read_matches(
        connection,
        "SELECT r.rowid, tl.request_row FROM responses r INDEXED BY idx_responses_status_code\n"
        "    CROSS JOIN traffic_list tl INDEXED BY idx_traffic_list_response_row ON tl.response_row = r.rowid\n"
        "WHERE r.status_code = ? AND " + conditions.all_of(Form::Listing) + "\nORDER BY r.rowid" + direction +
            " LIMIT ?",
        joined(joined({status}, conditions.values(Form::Listing)), {sql_integer(skip + wanted)}));
  } else {
    listed = read_matches(connection,
                          listing_rows_sql(conditions, "tl.response_row, tl.request_row", kStatusIndex,
                                           in_status(in_session)),
                          joined(conditions.values(Form::Listing), {status}));
  }
  if (!listed) return listed;
  listed->insert(listed->end(), above.begin(), above.end());
  sort_in_page_order(*listed, descending);
  const auto first = std::min<std::uint64_t>(skip, listed->size());
  const auto last = std::min<std::uint64_t>(skip + wanted, listed->size());
  return std::vector<Match>(listed->begin() + static_cast<std::ptrdiff_t>(first),
                            listed->begin() + static_cast<std::ptrdiff_t>(last));
}

// The matches without a status (no response), through the listing and above its mark.
std::string without_status_sql(const Conditions& conditions, std::string_view listing_columns,
                               std::string_view above_columns) {
  return listing_rows_sql(conditions, listing_columns, kResponseRowIndex, std::string(kListedWithoutStatus)) +
         "\nUNION ALL\n" + rows_above_listing_sql(conditions, above_columns, std::string(kAboveWithoutStatus));
}

// Appends the page's events without a status, [skip, skip + wanted) in request row order (their
// order among themselves is not defined; this one is stable).
StorageResult<AppendedRows> append_without_status(Connection& connection, const Conditions& conditions,
                                                  std::uint64_t skip, std::uint64_t wanted,
                                                  std::vector<TrafficEvent>& events) {
  const std::string sql = page_of_rows_sql(
      without_status_sql(conditions, "tl.request_row AS row_no", "req.rowid") + "\nORDER BY row_no\nLIMIT ? OFFSET ?",
      "req.rowid");
  return append_page_rows(connection, sql, listing_values(conditions), skip, wanted, events);
}

// Appends the events of `rows` (request rows), read whole, in that order.
StorageResult<void> append_rows(Connection& connection, const std::vector<Match>& rows,
                                std::vector<TrafficEvent>& events) {
  if (rows.empty()) return {};
  std::string array = "[";
  for (const Match& row : rows) {
    if (array.size() > 1) array += ',';
    array += std::to_string(row.request_row);
  }
  array += ']';
  const std::string sql =
      page_of_rows_sql("SELECT key AS place, value AS row_no FROM json_each(?)", "g.place") + "\nLIMIT ? OFFSET ?";
  auto appended = append_page_rows(connection, sql, {array}, 0, rows.size(), events);
  if (!appended) return std::unexpected(appended.error());
  return {};
}

}  // namespace

bool tests_large_row_sets(const Conditions& conditions) {
  bool tested = false;
  for (const Condition& condition : conditions.items) {
    if (!condition.rows) continue;
    if (!condition.listing) return false;
    const BoundValues& values = condition.listing->second;
    if (std::none_of(values.begin(), values.end(),
                     [](const BoundValue& v) { return std::holds_alternative<const RowSet*>(v); })) {
      return false;
    }
    tested = true;
  }
  return tested;
}

StorageResult<void> list_by_status(Connection& connection, const Conditions& conditions, bool in_session,
                                   bool descending, std::uint64_t offset, std::uint64_t page_size,
                                   std::vector<TrafficEvent>& events) {
  std::uint64_t skip = offset;  // matches still to pass over before the page
  std::uint64_t wanted = page_size;
  if (!descending) {
    auto absent = count_rows(connection, "SELECT COUNT(*) FROM (" + without_status_sql(conditions, "1", "1") + ")",
                             listing_values(conditions));
    if (!absent) return std::unexpected(absent.error());
    if (skip < *absent) {
      auto listed = append_without_status(connection, conditions, skip, std::min(wanted, *absent - skip), events);
      if (!listed) return std::unexpected(listed.error());
      if (!listed->complete) return {};
      wanted -= std::min(wanted, listed->rows);
      skip = 0;
    } else {
      skip -= *absent;
    }
  }

  if (wanted == 0) return {};

  auto above = matches_above_mark(connection, conditions, descending);
  if (!above) return std::unexpected(above.error());
  std::vector<Match> page;
  auto responses = query_integer(connection, kLastResponse);
  if (!responses) return std::unexpected(responses.error());
  auto statuses = connection.prepare(distinct_statuses_sql(descending));
  if (!statuses) return std::unexpected(statuses.error());
  while (wanted > 0) {
    auto stepped = statuses->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) break;
    const std::int64_t status = statuses->column_int64(0);
    const std::uint64_t enough = matches_worth_a_walk(skip + wanted, *responses);
    auto listed = count_listed(connection, conditions, in_session, status, enough);
    if (!listed) return std::unexpected(listed.error());
    const auto found = above->find(status);
    const std::vector<Match> none;
    const std::vector<Match>& above_in_status = found == above->end() ? none : found->second;
    // At least this many; exactly when the count stopped short of `enough`.
    const std::uint64_t matches = *listed + above_in_status.size();
    const bool many = *listed >= enough;
    if (!many && matches <= skip) {
      skip -= matches;
      continue;
    }
    const std::uint64_t taken = std::min(wanted, matches - skip);
    // A page near the end of a status's matches (their number then is exact) is read from that end.
    const bool from_end = !many && matches - skip < skip + taken;
    const std::uint64_t from_start = from_end ? matches - skip - taken : skip;
    StorageResult<bool> walk = many;
    if (!many) walk = walk_is_cheaper(connection, status, matches, from_start + taken);
    if (!walk) return std::unexpected(walk.error());
    auto rows = read_in_status(connection, conditions, in_session, descending != from_end, status, *walk,
                               above_in_status, from_start, taken);
    if (!rows) return std::unexpected(rows.error());
    if (from_end) std::reverse(rows->begin(), rows->end());
    page.insert(page.end(), rows->begin(), rows->end());
    wanted -= std::min<std::uint64_t>(wanted, rows->size());
    skip = 0;
  }
  if (auto appended = append_rows(connection, page, events); !appended) return appended;
  if (descending && wanted > 0) {
    auto listed = append_without_status(connection, conditions, skip, wanted, events);
    if (!listed) return std::unexpected(listed.error());
  }
  return {};
}

}  // namespace norvanta::storage::listing
