#include "storage/websocket_metrics.hpp"

#include "storage/session_removal.hpp"
#include "storage/traffic_columns.hpp"

#include <chrono>

namespace norvanta::storage {
namespace {

// A connection of a session being deleted or of a copy not yet whole is not found; over every
// session, and within one, their connections are left out (session_removal.hpp).
constexpr std::string_view kConnectionCounters =
    "SELECT handshake_at, connected_at, disconnected_at, bytes_sent, bytes_received, message_count "
    "FROM websocket_connections WHERE id = ?1 AND " NORVANTA_EVENT_OF_LISTED_SESSION("traffic_event_id");
constexpr std::string_view kMessageSizes =
    "SELECT MAX(body_size), AVG(body_size) FROM websocket_messages WHERE connection_id = ?1";
constexpr std::string_view kClientMessages =
    "SELECT COUNT(*) FROM websocket_messages WHERE connection_id = ?1 AND direction = 'CLIENT_TO_SERVER'";
constexpr std::string_view kServerMessages =
    "SELECT COUNT(*) FROM websocket_messages WHERE connection_id = ?1 AND direction = 'SERVER_TO_CLIENT'";

constexpr std::string_view kAllTotals =
    "SELECT COUNT(*), COALESCE(saturating_sum(wc.bytes_sent), 0), COALESCE(saturating_sum(wc.bytes_received), 0) "
    "FROM websocket_connections wc JOIN traffic_events te ON te.id = wc.traffic_event_id "
    "WHERE te.session_id" NORVANTA_OF_LISTED_SESSION;
constexpr std::string_view kAllMessages =
    "SELECT COUNT(*) FROM websocket_messages wm JOIN websocket_connections wc ON wc.id = wm.connection_id "
    "JOIN traffic_events te ON te.id = wc.traffic_event_id WHERE te.session_id" NORVANTA_OF_LISTED_SESSION;
constexpr std::string_view kAllDurations =
    "SELECT AVG((julianday(wc.disconnected_at) - julianday(COALESCE(wc.connected_at, wc.handshake_at))) * 86400000.0) "
    "FROM websocket_connections wc JOIN traffic_events te ON te.id = wc.traffic_event_id "
    "WHERE te.session_id" NORVANTA_OF_LISTED_SESSION " AND wc.disconnected_at IS NOT NULL";

constexpr std::string_view kSessionTotals =
    "SELECT COUNT(*), COALESCE(saturating_sum(wc.bytes_sent), 0), COALESCE(saturating_sum(wc.bytes_received), 0) "
    "FROM websocket_connections wc JOIN traffic_events te ON te.id = wc.traffic_event_id "
    "WHERE te.session_id = ?1 AND te.session_id" NORVANTA_OF_LISTED_SESSION;
constexpr std::string_view kSessionMessages =
    "SELECT COUNT(*) FROM websocket_messages wm JOIN websocket_connections wc ON wc.id = wm.connection_id "
    "JOIN traffic_events te ON te.id = wc.traffic_event_id\n"
    "WHERE te.session_id = ?1 AND te.session_id" NORVANTA_OF_LISTED_SESSION;
constexpr std::string_view kSessionDurations =
    "SELECT AVG((julianday(wc.disconnected_at) - julianday(COALESCE(wc.connected_at, wc.handshake_at))) * 86400000.0) "
    "FROM websocket_connections wc JOIN traffic_events te ON te.id = wc.traffic_event_id "
    "WHERE te.session_id = ?1 AND te.session_id" NORVANTA_OF_LISTED_SESSION " AND wc.disconnected_at IS NOT NULL";

std::uint64_t at_least_zero(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// Runs a statement that yields one row and hands it to `read`.
template <class Read>
auto single_row(Connection& connection, std::string_view sql, const std::optional<std::string>& parameter,
                Read&& read) -> decltype(read(std::declval<Statement&>())) {
  NV_READ(s, connection.prepare(sql));
  if (parameter) s.bind(1, *parameter);
  NV_READ(has_row, s.step());
  if (!has_row) return std::unexpected(StorageError::not_found());
  return read(s);
}

StorageResult<std::uint64_t> count_of(Connection& connection, std::string_view sql,
                                      const std::optional<std::string>& parameter) {
  return single_row(connection, sql, parameter, [](Statement& row) -> StorageResult<std::uint64_t> {
    NV_READ(count, read_required_integer(row, 0));
    return at_least_zero(count);
  });
}

// Whole milliseconds from the connection's start (connected, else handshake) to its end.
std::optional<double> connection_duration(const std::string& handshake_at, const std::optional<std::string>& connected_at,
                                          const std::optional<std::string>& disconnected_at) {
  if (!disconnected_at) return std::nullopt;
  const Timestamp end = parse_timestamp_or_now(*disconnected_at);
  const Timestamp start = parse_timestamp_or_now(connected_at.value_or(handshake_at));
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
  return static_cast<double>(whole.count());
}

}  // namespace

StorageResult<WsConnectionMetrics> compute_ws_connection_metrics(const SharedDatabase& database, const Uuid& id) {
  const std::optional<std::string> key = id.to_string();
  WsConnectionMetrics metrics;
  auto read_counters = [&](Statement& row) -> StorageResult<void> {
    NV_READ(handshake_at, read_required_text(row, 0));
    NV_READ(connected_at, read_optional_text(row, 1));
    NV_READ(disconnected_at, read_optional_text(row, 2));
    NV_READ(bytes_sent, read_required_integer(row, 3));
    NV_READ(bytes_received, read_required_integer(row, 4));
    NV_READ(message_count, read_required_integer(row, 5));
    metrics.duration_ms = connection_duration(handshake_at, connected_at, disconnected_at);
    metrics.bytes_sent = at_least_zero(bytes_sent);
    metrics.bytes_received = at_least_zero(bytes_received);
    metrics.messages = at_least_zero(message_count);
    return {};
  };
  auto read_sizes = [&](Statement& row) -> StorageResult<void> {
    NV_READ(largest, read_optional_integer(row, 0));
    NV_READ(mean, read_optional_real(row, 1));
    if (largest) metrics.largest_message_bytes = at_least_zero(*largest);
    metrics.avg_message_size = mean;
    return {};
  };

  auto connection = database.read();
  if (auto read = single_row(*connection, kConnectionCounters, key, read_counters); !read) return std::unexpected(read.error());
  if (auto read = single_row(*connection, kMessageSizes, key, read_sizes); !read) return std::unexpected(read.error());
  NV_READ(client, count_of(*connection, kClientMessages, key));
  NV_READ(server, count_of(*connection, kServerMessages, key));
  metrics.client_message_count = client;
  metrics.server_message_count = server;
  return metrics;
}

StorageResult<WsPerformanceSummary> compute_ws_performance_summary(const SharedDatabase& database,
                                                                   const std::optional<Uuid>& session_id) {
  std::optional<std::string> key;
  if (session_id) key = session_id->to_string();
  WsPerformanceSummary summary;
  auto read_totals = [&](Statement& row) -> StorageResult<void> {
    NV_READ(count, read_required_integer(row, 0));
    NV_READ(sent, read_required_integer(row, 1));
    NV_READ(received, read_required_integer(row, 2));
    summary.connection_count = at_least_zero(count);
    summary.total_bytes_sent = at_least_zero(sent);
    summary.total_bytes_received = at_least_zero(received);
    return {};
  };
  auto read_mean_duration = [&](Statement& row) -> StorageResult<void> {
    NV_READ(mean, read_optional_real(row, 0));
    summary.avg_connection_duration_ms = mean;
    return {};
  };

  auto connection = database.read();
  if (auto read = single_row(*connection, key ? kSessionTotals : kAllTotals, key, read_totals); !read) {
    return std::unexpected(read.error());
  }
  NV_READ(messages, count_of(*connection, key ? kSessionMessages : kAllMessages, key));
  summary.message_count = messages;
  if (auto read = single_row(*connection, key ? kSessionDurations : kAllDurations, key, read_mean_duration); !read) {
    return std::unexpected(read.error());
  }
  return summary;
}

}  // namespace norvanta::storage
