#pragma once
// Figures over the stored WebSocket records: `compute_ws_connection_metrics` for one connection
// and `compute_ws_performance_summary` over all connections or those of one capture session.
// Each runs all its statements under one hold of the database lock, so its figures come from one
// state of the tables.

#include "core/uuid.hpp"
#include "storage/database.hpp"
#include "storage/traffic_json.hpp"

#include <cstdint>
#include <optional>

namespace norvanta::storage {

struct WsConnectionMetrics {
  std::uint64_t messages = 0;        // the connection row's running counter
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::optional<double> avg_message_size;             // none without stored messages
  std::optional<std::uint64_t> largest_message_bytes;  // none without stored messages
  std::optional<double> duration_ms;                  // whole milliseconds; none while open
  std::uint64_t client_message_count = 0;             // stored CLIENT_TO_SERVER rows
  std::uint64_t server_message_count = 0;             // stored SERVER_TO_CLIENT rows
  bool operator==(const WsConnectionMetrics&) const = default;
};

struct WsPerformanceSummary {
  std::uint64_t connection_count = 0;
  std::uint64_t message_count = 0;  // message rows, not the connections' counters
  std::uint64_t total_bytes_sent = 0;
  std::uint64_t total_bytes_received = 0;
  std::optional<double> avg_connection_duration_ms;  // over ended connections; none when none has ended
  bool operator==(const WsPerformanceSummary&) const = default;
};

// NotFound when no connection has the id, or its session is being deleted or is a copy not yet
// whole (session_removal.hpp). An unreadable stored time stands for the current time.
StorageResult<WsConnectionMetrics> compute_ws_connection_metrics(const SharedDatabase& database, const Uuid& id);
// A connection belongs to a session through its handshake's traffic event; an unknown session
// gives zeros. Durations are SQLite's real-valued differences; unreadable times drop out.
StorageResult<WsPerformanceSummary> compute_ws_performance_summary(const SharedDatabase& database,
                                                                   const std::optional<Uuid>& session_id);

template <class J>
J ws_connection_metrics_json(const WsConnectionMetrics& metrics) {
  using json_detail::optional_json;
  J out = J::object();
  out["messages"] = metrics.messages;
  out["bytes_sent"] = metrics.bytes_sent;
  out["bytes_received"] = metrics.bytes_received;
  out["avg_message_size"] = optional_json<J>(metrics.avg_message_size);
  out["largest_message_bytes"] = optional_json<J>(metrics.largest_message_bytes);
  out["duration_ms"] = optional_json<J>(metrics.duration_ms);
  out["client_message_count"] = metrics.client_message_count;
  out["server_message_count"] = metrics.server_message_count;
  return out;
}

template <class J>
J ws_performance_summary_json(const WsPerformanceSummary& summary) {
  J out = J::object();
  out["connection_count"] = summary.connection_count;
  out["message_count"] = summary.message_count;
  out["total_bytes_sent"] = summary.total_bytes_sent;
  out["total_bytes_received"] = summary.total_bytes_received;
  out["avg_connection_duration_ms"] = json_detail::optional_json<J>(summary.avg_connection_duration_ms);
  return out;
}

}  // namespace norvanta::storage
