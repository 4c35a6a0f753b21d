// The traffic listing's query: how the conditions of a filter are counted and how the page is
// read (along the sort column's index, gathered through a condition's index, through the listing
// table, or one status at a time), all inside one read transaction; and the session's events in
// request-time order.

#include "storage/traffic_query.hpp"

#include "core/text.hpp"
#include "storage/listing_rows.hpp"
#include "storage/row_set.hpp"
#include "storage/session_removal.hpp"
#include "storage/traffic_query_by_status.hpp"
#include "storage/traffic_query_conditions.hpp"
#include "storage/traffic_query_rows.hpp"
#include "storage/traffic_query_session.hpp"
#include "storage/traffic_query_sql.hpp"
#include "storage/traffic_query_text.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>

namespace norvanta::storage {
namespace {

using namespace listing;

constexpr std::string_view kEventCountEstimate = "SELECT MAX(rowid) FROM traffic_events";

// A session being deleted or a copy not yet whole reads as empty (session_removal.hpp).
constexpr std::string_view kCountSessionEvents =
    "SELECT COUNT(*) FROM traffic_events WHERE session_id = ?1 AND session_id" NORVANTA_OF_LISTED_SESSION;
// The row-value comparison starts each page right after the last position of the one before. The
// large-session form hides the session column from its index ("+") so that the page walks the
// request-time index from the position instead of sorting the whole session for every page.
constexpr std::string_view kSessionPositionsSmall =
    "SELECT req.timestamp, te.id FROM traffic_events te\n"
    "    JOIN requests req ON req.traffic_event_id = te.id\n"
    "    WHERE te.session_id = ?1 AND te.session_id" NORVANTA_OF_LISTED_SESSION "\n"
    "    AND (req.timestamp, te.id) > (?2, ?3)\n"
    "    ORDER BY req.timestamp, te.id LIMIT ?4";
constexpr std::string_view kSessionPositionsLarge =
    "SELECT req.timestamp, te.id FROM requests req\n"
    "    JOIN traffic_events te ON te.id = req.traffic_event_id\n"
    "    WHERE +te.session_id = ?1 AND te.session_id" NORVANTA_OF_LISTED_SESSION "\n"
    "    AND req.timestamp >= ?2 AND (req.timestamp, te.id) > (?2, ?3)\n"
    "    ORDER BY req.timestamp, te.id LIMIT ?4";
constexpr std::uint64_t kLargeSession = 5000;
// Up to this many matches, a page the listing table serves gathers them rather than walk its order.
constexpr std::uint64_t kListingGatherLimit = 20'000;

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
    present_sql = conditions.items.empty()
                      ? unfiltered_page_sql(sort, descending)
                      : std::string(kPageColumns) + std::string(kFromResponses) + both + column +
                            " IS NOT NULL\nORDER BY " + order_terms(sort, descending) + "\nLIMIT ? OFFSET ?";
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

// The rows of the sort column's index a page of a text search ordered by a response column may
// examine before giving up its walk: enough for matches spread along the order (one event in a
// hundred) to fill a page, few enough that a failed walk costs little beside the gathering.
constexpr std::uint64_t kWalkBudget = 10'000;

// A descending page ordered by a response column, read along the column's index testing every
// condition on each event, within the first kWalkBudget events of the order that have a value.
// Whether the page came out full: only then is it the page the whole order gives (the budget's
// events are the first ones of that order, and the events without a value come after them).
StorageResult<bool> walk_within_budget(Connection& connection, const Conditions& conditions, TrafficSortField sort,
                                       std::uint64_t offset, std::uint64_t page_size,
                                       std::vector<TrafficEvent>& events) {
  if (offset + page_size > kWalkBudget) return false;
  const std::string column(sort_expression(sort));
  // The budget's last event, read from the column's index alone; none when fewer events have a value.
  auto last = connection.prepare("SELECT " + column + ", r.rowid FROM responses r WHERE " + column +
                                 " IS NOT NULL ORDER BY " + order_terms(sort, true) + " LIMIT 1 OFFSET " +
                                 std::to_string(kWalkBudget - 1));
  if (!last) return std::unexpected(last.error());
  auto stepped = last->step();
  if (!stepped) return std::unexpected(stepped.error());
  BoundValues values = conditions.values(Form::RowCheck);
  std::string bound;
  if (*stepped) {
    // A range the index walks and stops in: the page's statement keeps its order, so it ends at
    // the page's last match instead of sorting every event of the budget.
    bound = " AND " + column + " >= ? AND (" + column + ", r.rowid) >= (?, ?)";
    const BoundValue key = last->column_type(0) == SQLITE_FLOAT ? BoundValue(last->column_double(0))
                                                                 : BoundValue(last->column_int64(0));
    values.insert(values.end(), {key, key, BoundValue(last->column_int64(1))});
  }
  const std::string where = conditions.where_clause(Form::RowCheck);
  const std::string sql = std::string(kPageColumns) + std::string(kFromResponses) +
                          (where.empty() ? "WHERE " : where + " AND ") + column + " IS NOT NULL" + bound +
                          "\nORDER BY " + order_terms(sort, true) + "\nLIMIT ? OFFSET ?";
  std::vector<TrafficEvent> walked;
  auto appended = append_page_rows(connection, sql, values, offset, page_size, walked);
  if (!appended) return std::unexpected(appended.error());
  if (!appended->complete || appended->rows < page_size) return false;
  events.insert(events.end(), std::make_move_iterator(walked.begin()), std::make_move_iterator(walked.end()));
  return true;
}

// When the count goes through the listing table, collects the rows of each condition that is a
// set of rows once and writes the condition over the listing table as a test against that set.
// `sets` keeps them alive for the statements that follow. A set of few rows (at most one stored
// request in kCandidateShare, and at most kListingGatherLimit) is handed over as a list, each row
// then read by its number; testing a larger one with `in_row_set` on each row that the other
// conditions leave costs less.
StorageResult<void> collect_row_sets(Connection& connection, const std::optional<Uuid>& session_id,
                                     bool session_holds_most, Conditions& conditions,
                                     std::vector<std::unique_ptr<RowSet>>& sets, bool sort_keys_of_matches) {
  if ((conditions.direct_count && !sort_keys_of_matches) || !conditions.count_from_listing()) return {};
  conditions.direct_count.reset();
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
  // A session that holds most events and one set: counted as the set less its other sessions' rows.
  if (session_id && session_holds_most && conditions.items.size() == 2 && sets.size() == 1) {
    auto counted = count_session_rows_by_others(connection, *session_id, *sets.front());
    if (!counted) return std::unexpected(counted.error());
    conditions.known_count = *counted;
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
  // Ordered by a response column, the matches of a text search are gathered: only their sort keys
  // are read, from the listing table. A walk along the column's index would test the text on every
  // event it passes, and matches that gather at the far end of the order (one status, every large
  // response) made it read nearly all of them.
  const bool sort_keys_of_matches =
      sort_column_of_responses(sort) &&
      std::any_of(built->items.begin(), built->items.end(), [](const Condition& c) { return c.rows.has_value(); });
  // Ordered by status, the gathered matches are read one status at a time (list_by_status), which
  // costs about what a walk that fills the page costs with the count; a walk that falls short (the
  // matches far down the order) would cost as much again before it.
  const bool status_by_status =
      sort_keys_of_matches && sort == TrafficSortField::Status && built->count_from_listing();
  // Matches spread along the order fill a page within the first events of a walk: that is tried
  // first, within a budget, and the matches are gathered only when it falls short. A session that
  // holds few of the events leaves too few of them in the budget: its matches are gathered at once.
  bool session_holds_most = false;
  if (session_id) {
    auto most = session_holds_most_events(connection, *session_id);
    if (!most) return std::unexpected(most.error());
    session_holds_most = *most;
  }
  const bool walk_first =
      sort_keys_of_matches && descending && !status_by_status && (!session_id || session_holds_most);
  TrafficPage page;
  bool walked = false;
  if (walk_first) {
    auto tried = walk_within_budget(connection, *built, sort, offset, page_size, page.events);
    if (!tried) return std::unexpected(tried.error());
    walked = *tried;
  }
  const bool gather = sort_keys_of_matches && !walked;
  built->scan_listing = gather && !session_id;
  std::vector<std::unique_ptr<RowSet>> row_sets;
  if (auto collected = collect_row_sets(connection, session_id, session_holds_most, *built, row_sets, gather); !collected) {
    return std::unexpected(collected.error());
  }
  const Conditions& conditions = *built;
  auto total = count_matches(connection, conditions);
  if (!total) return std::unexpected(total.error());
  page.total = *total;
  if (walked || offset >= page.total) return page;  // listed, or nothing to list
  // A session in time order, alone or with a text many of its events hold: its events need not be
  // found among every session's, and the text is tested on each as the session's order is read.
  const bool session_alone = conditions.items.size() == 1;
  const bool session_and_text =
      conditions.items.size() == 2 && conditions.items[1].rows && tests_large_row_sets(conditions);
  if (session_id && sort == TrafficSortField::Timestamp && (session_alone || session_and_text)) {
    auto merged = list_session_by_time(connection, *session_id, conditions, descending, offset, page_size, page.events);
    if (!merged) return std::unexpected(merged.error());
    if (*merged) return page;
  }
  // A session and one value its listing index holds before the time (a status): one run of it.
  const bool session_and_run = conditions.items.size() == 2 && !conditions.items[1].session_time_index.empty();
  if (session_id && sort == TrafficSortField::Timestamp && session_and_run) {
    auto listed = list_session_run_by_time(connection, conditions, conditions.items[1].session_time_index, descending,
                                           offset, page_size, page.events);
    if (!listed) return std::unexpected(listed.error());
    return page;
  }

  auto walk = choose_page_plan(connection, conditions, page.total, offset, page_size);
  if (!walk) return std::unexpected(walk.error());
  // A walk assumes the matches spread evenly along the sort order; when they cluster at its far
  // end it reads nearly every event. Few enough matches are gathered from the listing instead.
  const bool via_listing =
      conditions.count_from_listing() && (!*walk || page.total <= kListingGatherLimit || gather);
  if (via_listing) *walk = false;
  if (status_by_status && via_listing && tests_large_row_sets(conditions)) {
    auto listed = list_by_status(connection, conditions, session_id.has_value(), descending, offset, page_size,
                                 page.events);
    if (!listed) return std::unexpected(listed.error());
    return page;
  }
  if (sort_column_of_responses(sort)) {
    auto listed = list_by_response_column(connection, conditions, sort, descending, *walk, via_listing, page.total,
                                          offset, page_size, page.events);
    if (!listed) return std::unexpected(listed.error());
    return page;
  }
  const Form form = *walk ? Form::RowCheck : Form::Joined;
  const std::string page_sql =
      via_listing              ? listing_page_sql(conditions, sort, descending, {}, false)
      : conditions.items.empty() ? unfiltered_page_sql(sort, descending)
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
  auto connection = database.read();
  // One read transaction: the collected sets, the count and the page see the same stored rows
  // while the capture writer commits on its own connection.
  TrafficPage page;
  auto read = connection->in_read_transaction([&]() -> StorageResult<void> {
    auto listed = read_page(*connection, session_id, filter, sort, descending, offset, page_size);
    if (!listed) return std::unexpected(listed.error());
    page = std::move(*listed);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return page;
}

StorageResult<std::uint64_t> count_session_events(const SharedDatabase& database, const Uuid& session_id) {
  auto connection = database.read();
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
  auto connection = database.read();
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

