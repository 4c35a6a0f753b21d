#include "storage/traffic_stats.hpp"

#include "storage/listing_rows.hpp"
#include "storage/rule_made.hpp"
#include "storage/session_removal.hpp"
#include "storage/sql_integer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace norvanta::storage {
namespace {

// The columns the statistics read, one row per stored request: from the listing table, which keeps
// them narrow (a session's million rows are read in about a tenth of a second, where the joined
// rows took seconds each time they were read), and from the joined rows above its mark. A session
// that holds most events is read by scanning the table rather than looking up each of its rows.
// Over every session, those being deleted and copies not yet whole are left out: the listed
// sessions' numbers are gathered once, and each scanned row is tested against them.
std::string stats_rows_sql(bool with_session, bool scan) {
  const std::string tunnel = " = '" + std::string(kTunnelMethod) + "'";
  std::string sql = "SELECT tl.method" + tunnel + ", tl.status, tl.size_bytes, tl.total_ms FROM traffic_list tl" +
                    (scan ? " NOT INDEXED" : "");
  sql += with_session ? " WHERE tl.session_no = (SELECT session_no FROM traffic_list_sessions WHERE session_id = ?1)"
                      : " WHERE tl.session_no IN (SELECT session_no FROM traffic_list_sessions WHERE session_id" +
                            std::string(kOfListedSession) + ")";
  sql += "\nUNION ALL\nSELECT req.method" + tunnel + ", r.status_code, r.size_bytes, r.total_ms FROM requests req NOT INDEXED\n"
         "    JOIN traffic_events te ON te.id = req.traffic_event_id\n"
         "    LEFT JOIN responses r ON r.traffic_event_id = req.traffic_event_id\n"
         "WHERE req.rowid > (SELECT last_row FROM traffic_list_mark)";
  sql += with_session ? " AND te.session_id = ?1" : " AND te.session_id" + std::string(kOfListedSession);
  return sql;
}

// Failed transfers whose status (if any) is under the error threshold: errors the status alone
// does not count. Few, and found through the error state's index; over every session, those of
// unseen sessions are left out.
std::string uncounted_failures_sql(bool with_session) {
  return "SELECT COUNT(*) FROM traffic_events te LEFT JOIN responses r ON r.traffic_event_id = te.id\n"
         "WHERE te.error_state = 'TRANSPORT_FAILURE' AND COALESCE(r.status_code >= ?" +
         std::string(with_session ? "2" : "1") + ", 0) = 0 AND te.session_id" +
         (with_session ? std::string(" = ?1") : std::string(kOfListedSession));
}

std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// What one pass over the rows gathers.
struct Tally {
  std::uint64_t total = 0;
  std::uint64_t errors = 0;
  std::uint64_t slow = 0;
  std::uint64_t large = 0;
  std::uint64_t transferred = 0;
  double timed_sum = 0;
  std::vector<double> durations;  // of every timed exchange: a tunnel's lifetime is no latency

  void add(const Statement& row, const MetricThresholds& thresholds) {
    ++total;
    if (!row.column_is_null(1) && row.column_int64(1) >= thresholds.error_status_min) ++errors;
    if (!row.column_is_null(2)) {
      const std::int64_t size = row.column_int64(2);
      transferred = saturating_size_sum(transferred, non_negative(size));
      if (size >= 0 && static_cast<std::uint64_t>(size) >= thresholds.large_bytes) ++large;
    }
    if (row.column_is_null(3) || row.column_int64(0) != 0) return;  // untimed, or a tunnel
    const double ms = row.column_double(3);
    durations.push_back(ms);
    timed_sum += ms;
    if (ms >= thresholds.slow_ms) ++slow;
  }

  // The value percentile_of_sorted gives, placed by a partial sort instead of sorting a session's
  // million durations whole: asked in rising order, each call only partitions what lies above the
  // one before.
  std::optional<double> percentile(double p) {
    if (durations.empty()) return std::nullopt;
    const std::size_t index = static_cast<std::size_t>(
        std::min(std::round(p * static_cast<double>(durations.size() - 1)), static_cast<double>(durations.size() - 1)));
    const auto from = durations.begin() + static_cast<std::ptrdiff_t>(index >= placed_ ? placed_ : 0);
    std::nth_element(from, durations.begin() + static_cast<std::ptrdiff_t>(index), durations.end());
    placed_ = index;
    return durations[index];
  }

 private:
  std::size_t placed_ = 0;
};

StorageResult<MetricsSummary> read_traffic_stats(Connection& connection, const std::optional<Uuid>& session_id,
                                                 const MetricThresholds& thresholds) {
  bool scan = true;
  if (session_id) {
    auto most = session_holds_most_events(connection, *session_id);
    if (!most) return std::unexpected(most.error());
    scan = *most;
  }
  auto rows = connection.prepare(stats_rows_sql(session_id.has_value(), scan));
  if (!rows) return std::unexpected(rows.error());
  if (session_id) rows->bind(1, session_id->to_string());
  Tally tally;
  while (true) {
    auto stepped = rows->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) break;
    tally.add(*rows, thresholds);
  }
  auto failures = connection.prepare(uncounted_failures_sql(session_id.has_value()));
  if (!failures) return std::unexpected(failures.error());
  if (session_id) failures->bind(1, session_id->to_string());
  failures->bind(session_id ? 2 : 1, std::int64_t{thresholds.error_status_min});
  auto counted = failures->step();
  if (!counted) return std::unexpected(counted.error());
  if (*counted) tally.errors += non_negative(failures->column_int64(0));

  MetricsSummary summary;
  summary.total_requests = tally.total;
  summary.error_count = tally.errors;
  summary.slow_count = tally.slow;
  summary.large_count = tally.large;
  summary.transferred_bytes = tally.transferred;
  if (!tally.durations.empty()) summary.avg_ms = tally.timed_sum / static_cast<double>(tally.durations.size());
  summary.p50_ms = tally.percentile(0.5);
  summary.p75_ms = tally.percentile(0.75);
  summary.p90_ms = tally.percentile(0.9);
  summary.p95_ms = tally.percentile(0.95);
  summary.p99_ms = tally.percentile(0.99);
  return summary;
}

// One read transaction: the rows and the failures see the same stored events.
StorageResult<MetricsSummary> read_in_transaction(Connection& connection, const std::optional<Uuid>& session_id,
                                                  const MetricThresholds& thresholds) {
  MetricsSummary summary;
  auto read = connection.in_read_transaction([&]() -> StorageResult<void> {
    auto computed = read_traffic_stats(connection, session_id, thresholds);
    if (!computed) return std::unexpected(computed.error());
    summary = *computed;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return summary;
}

}  // namespace

std::optional<double> percentile_of_sorted(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return std::nullopt;
  const double position = std::round(p * static_cast<double>(sorted.size() - 1));  // half away from zero
  const auto index = position < 0 ? std::size_t{0} : static_cast<std::size_t>(position);
  return sorted[std::min(index, sorted.size() - 1)];
}

StorageResult<MetricsSummary> compute_traffic_stats(const SharedDatabase& database,
                                                    const std::optional<Uuid>& session_id,
                                                    const MetricThresholds& thresholds) {
  auto connection = database.read();
  return read_in_transaction(*connection, session_id, thresholds);
}

StorageResult<MetricsSummary> TrafficStatsCache::summary(const SharedDatabase& database,
                                                         const std::optional<Uuid>& session_id,
                                                         const MetricThresholds& thresholds) {
  std::unique_lock lock(mutex_);
  if (!reader_ && !database.file_path().empty()) {
    if (auto opened = Connection::open_for_reading(database.file_path())) reader_ = std::move(*opened);
  }
  if (reader_) return summary_on(*reader_, session_id, thresholds);
  // No connection of its own (a store that only one connection can open): the shared one, taken
  // with no other lock held.
  lock.unlock();
  auto shared = database.lock();
  return summary_on(*shared, session_id, thresholds);
}

StorageResult<MetricsSummary> TrafficStatsCache::summary_on(Connection& connection,
                                                            const std::optional<Uuid>& session_id,
                                                            const MetricThresholds& thresholds) {
  // Read before the summary's transaction: a commit in between makes the summary newer than its
  // version, so the next call reads it again rather than keeping an older one.
  auto data_version = query_integer(connection, "PRAGMA data_version");
  if (!data_version) return std::unexpected(data_version.error());
  const std::pair version{*data_version, static_cast<std::int64_t>(sqlite3_total_changes64(connection.raw()))};
  {
    std::lock_guard lock(entries_mutex_);
    for (const Entry& entry : entries_) {
      if (entry.session_id == session_id && entry.thresholds == thresholds && entry.version == version) {
        return entry.summary;
      }
    }
  }
  auto computed = read_in_transaction(connection, session_id, thresholds);
  if (!computed) return computed;
  constexpr std::size_t kKept = 8;
  std::lock_guard lock(entries_mutex_);
  std::erase_if(entries_, [&](const Entry& entry) {
    return entry.session_id == session_id && entry.thresholds == thresholds;
  });
  if (entries_.size() == kKept) entries_.erase(entries_.begin());
  entries_.push_back({session_id, thresholds, version, *computed});
  return computed;
}

}  // namespace norvanta::storage
