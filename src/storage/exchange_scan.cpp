#include "storage/exchange_scan.hpp"

#include "storage/read_slices.hpp"
#include "storage/rule_made.hpp"
#include "storage/session_removal.hpp"

#include <string>
#include <unordered_map>
#include <utility>

namespace norvanta::storage {
namespace {

// Rows a slice reads: narrow listing rows are read about ten times as quickly as joined ones, and
// either slice takes some milliseconds.
constexpr std::int64_t kListingSliceRows = 20'000;
constexpr std::int64_t kJoinedSliceRows = 2'000;

#define NORVANTA_TUNNEL " = 'CONNECT'"
static_assert(kTunnelMethod == "CONNECT");

// Rows above the listing table's mark, of one session (?1) or of all.
std::string joined_slice_sql(bool with_session) {
  return std::string("SELECT req.rowid, te.session_id, req.method" NORVANTA_TUNNEL ", r.status_code, r.size_bytes, "
                     "r.total_ms FROM requests req JOIN traffic_events te ON te.id = req.traffic_event_id\n"
                     "    LEFT JOIN responses r ON r.traffic_event_id = req.traffic_event_id\n"
                     "WHERE ") +
         (with_session ? "te.session_id = ?1 AND " : "") +
         "req.rowid > :after AND req.rowid <= :upto ORDER BY req.rowid LIMIT :rows";
}

// Listing rows of every session in row order.
constexpr std::string_view kListingSlice =
    "SELECT tl.request_row, tl.session_no, tl.method" NORVANTA_TUNNEL ", tl.status, tl.size_bytes, tl.total_ms "
    "FROM traffic_list tl WHERE tl.request_row > :after AND tl.request_row <= :upto ORDER BY tl.request_row "
    "LIMIT :rows";

// One session's listing rows through its index (?1 its number, ?2 up to, ?3..?5 after the row of
// that method, time and number, ?6 rows): proportionate to the session, not to the store.
constexpr std::string_view kSessionListingSlice =
    "SELECT tl.method, tl.timestamp, tl.request_row, tl.method" NORVANTA_TUNNEL ", tl.status, tl.size_bytes, tl.total_ms "
    "FROM traffic_list tl INDEXED BY idx_traffic_list_session_method "
    "WHERE tl.session_no = ?1 AND tl.request_row <= ?2 AND (tl.method, tl.timestamp, tl.request_row) > (?3, ?4, ?5) "
    "ORDER BY tl.method, tl.timestamp, tl.request_row LIMIT ?6";

std::string failures_sql(bool with_session) {
  return std::string("SELECT te.session_id, r.status_code FROM traffic_events te "
                     "JOIN requests req ON req.traffic_event_id = te.id "
                     "LEFT JOIN responses r ON r.traffic_event_id = te.id "
                     "WHERE te.error_state = 'TRANSPORT_FAILURE' AND req.rowid <= ?1") +
         (with_session ? " AND te.session_id = ?2" : "");
}

std::optional<std::int64_t> optional_integer(const Statement& row, int column) {
  if (row.column_is_null(column)) return std::nullopt;
  return row.column_int64(column);
}

// The figures of a row whose last four columns, from `first`, are tunnel, status, size, time.
ExchangeFigures figures_of(const Statement& row, int first) {
  return ExchangeFigures{
      .tunnel = row.column_int64(first) != 0,
      .status = optional_integer(row, first + 1),
      .size_bytes = optional_integer(row, first + 2),
      .total_ms = row.column_is_null(first + 3) ? std::nullopt : std::optional(row.column_double(first + 3)),
  };
}

Uuid uuid_column(const Statement& row, int column) { return uuid_or_nil(row.column_text(column)); }

// Runs `read` in one read transaction of its own on a read connection.
StorageResult<void> in_slice(const SharedDatabase& database, const std::function<StorageResult<void>(Connection&)>& read) {
  auto connection = database.read();
  return connection->in_read_transaction([&] { return read(*connection); });
}

class Scan {
 public:
  Scan(const SharedDatabase& database, const ExchangeScan& scope, const OnScannedExchange& on_exchange,
       const OnScannedFailure& on_failure, const StopEarly& stop)
      : database_(database), scope_(scope), on_exchange_(on_exchange), on_failure_(on_failure), stop_(stop) {}

  StorageResult<void> run() {
    if (auto began = begin(); !began) return began;
    if (auto read = joined_rows(); !read || stopped()) return read;
    if (auto read = scope_.session ? session_listing() : listing_rows(); !read || stopped()) return read;
    return failures();
  }

 private:
  bool stopped() const { return stop_ && stop_(); }

  // The listing table's mark, the newest row and the session's listing number, read together.
  StorageResult<void> begin() {
    return in_slice(database_, [&](Connection& connection) -> StorageResult<void> {
      auto mark = query_integer(connection, "SELECT last_row FROM traffic_list_mark");
      if (!mark) return std::unexpected(mark.error());
      auto newest = query_integer(connection, "SELECT COALESCE(MAX(rowid), 0) FROM requests");
      if (!newest) return std::unexpected(newest.error());
      mark_ = *mark;
      up_to_ = std::min(scope_.up_to, *newest);
      if (!scope_.session) return {};
      auto number = connection.prepare("SELECT session_no FROM traffic_list_sessions WHERE session_id = ?1");
      if (!number) return std::unexpected(number.error());
      number->bind(1, scope_.session->to_string());
      auto found = number->step();
      if (!found) return std::unexpected(found.error());
      if (*found) session_no_ = number->column_int64(0);
      return {};
    });
  }

  // The rows above the mark, which the listing table may not have yet.
  StorageResult<void> joined_rows() {
    if (stopped()) return {};
    const std::string sql = joined_slice_sql(scope_.session.has_value());
    const std::string session = scope_.session ? scope_.session->to_string() : std::string();
    const auto bind_session = [&](Statement& rows) {
      if (scope_.session) rows.bind(1, session);
    };
    return read_in_slices(
        database_, {sql, 0, bind_session}, up_to_,
        [&](const Statement& row) -> StorageResult<void> {
          on_exchange_(uuid_column(row, 1), figures_of(row, 2));
          return {};
        },
        {.rows = kJoinedSliceRows}, mark_, [this] { return stopped(); });
  }

  // Every session's rows at or below the mark, from the listing table's narrow rows.
  StorageResult<void> listing_rows() {
    if (stopped()) return {};
    return read_in_slices(
        database_, {kListingSlice, 0, {}}, std::min(mark_, up_to_),
        [&](const Statement& row) -> StorageResult<void> {
          auto session = session_of(row.column_int64(1));
          if (!session) return std::unexpected(session.error());
          on_exchange_(*session, figures_of(row, 2));
          return {};
        },
        {.rows = kListingSliceRows}, 0, [this] { return stopped(); });
  }

  StorageResult<void> session_listing() {
    if (!session_no_) return {};
    std::string method;
    std::string timestamp;
    std::int64_t row = 0;
    for (bool more = true; more;) {
      if (stopped()) return {};
      auto read = in_slice(database_, [&](Connection& connection) -> StorageResult<void> {
        auto rows = connection.prepare(kSessionListingSlice);
        if (!rows) return std::unexpected(rows.error());
        rows->bind(1, *session_no_);
        rows->bind(2, std::min(mark_, up_to_));
        rows->bind(3, method);
        rows->bind(4, timestamp);
        rows->bind(5, row);
        rows->bind(6, kListingSliceRows);
        std::int64_t count = 0;
        while (true) {
          auto stepped = rows->step();
          if (!stepped) return std::unexpected(stepped.error());
          if (!*stepped) break;
          ++count;
          method = rows->column_text(0);
          timestamp = rows->column_text(1);
          row = rows->column_int64(2);
          on_exchange_(*scope_.session, figures_of(*rows, 3));
        }
        more = count == kListingSliceRows;
        return {};
      });
      if (!read) return read;
    }
    return {};
  }

  StorageResult<void> failures() {
    return in_slice(database_, [&](Connection& connection) -> StorageResult<void> {
      auto rows = connection.prepare(failures_sql(scope_.session.has_value()));
      if (!rows) return std::unexpected(rows.error());
      rows->bind(1, up_to_);
      if (scope_.session) rows->bind(2, scope_.session->to_string());
      while (true) {
        auto stepped = rows->step();
        if (!stepped) return std::unexpected(stepped.error());
        if (!*stepped) return {};
        on_failure_(uuid_column(*rows, 0), optional_integer(*rows, 1));
      }
    });
  }

  // The session of a listing number, the numbers read again when one is new (on the slice's own
  // connection: a read nested in a read shares its connection).
  StorageResult<Uuid> session_of(std::int64_t number) {
    if (auto known = sessions_.find(number); known != sessions_.end()) return known->second;
    auto connection = database_.read();
    auto rows = connection->prepare("SELECT session_no, session_id FROM traffic_list_sessions");
    if (!rows) return std::unexpected(rows.error());
    while (true) {
      auto stepped = rows->step();
      if (!stepped) return std::unexpected(stepped.error());
      if (!*stepped) break;
      sessions_[rows->column_int64(0)] = uuid_column(*rows, 1);
    }
    return sessions_[number];
  }

  const SharedDatabase& database_;
  const ExchangeScan& scope_;
  const OnScannedExchange& on_exchange_;
  const OnScannedFailure& on_failure_;
  const StopEarly& stop_;
  std::int64_t mark_ = 0;
  std::int64_t up_to_ = 0;
  std::optional<std::int64_t> session_no_;
  std::unordered_map<std::int64_t, Uuid> sessions_;
};

}  // namespace

StorageResult<void> scan_exchanges(const SharedDatabase& database, const ExchangeScan& scope,
                                   const OnScannedExchange& on_exchange, const OnScannedFailure& on_failure,
                                   const StopEarly& stop) {
  return Scan(database, scope, on_exchange, on_failure, stop).run();
}

StorageResult<std::int64_t> newest_request_row(const SharedDatabase& database) {
  auto connection = database.read();
  return query_integer(*connection, "SELECT COALESCE(MAX(rowid), 0) FROM requests");
}

StorageResult<std::vector<Uuid>> listed_session_ids(const SharedDatabase& database) {
  auto connection = database.read();
  auto rows = connection->prepare("SELECT id FROM sessions WHERE format = '" + std::string(kListedSession) + "'");
  if (!rows) return std::unexpected(rows.error());
  std::vector<Uuid> ids;
  while (true) {
    auto stepped = rows->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return ids;
    if (auto id = Uuid::parse(rows->column_text(0))) ids.push_back(*id);
  }
}

StorageResult<bool> session_is_listed(const SharedDatabase& database, const Uuid& session_id) {
  auto connection = database.read();
  auto rows = connection->prepare("SELECT 1 FROM sessions WHERE id = ?1 AND format = '" + std::string(kListedSession) + "'");
  if (!rows) return std::unexpected(rows.error());
  rows->bind(1, session_id.to_string());
  return rows->step();
}

}  // namespace norvanta::storage
