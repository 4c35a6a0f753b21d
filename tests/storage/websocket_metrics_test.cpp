#include "storage/websocket_metrics.hpp"

#include "storage/session_removal.hpp"
#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvanta::storage {
namespace {

using testing::make_event;
using testing::TrafficDatabase;

// Connection rows planted with SQL, so that times and counters can be given as stored text.
class WebSocketMetricsTest : public ::testing::Test {
 protected:
  WebSocketMetricsTest() : session_(t_.add_session()) {}

  struct Row {
    std::string handshake_at = "2025-01-01T12:00:00+00:00";
    std::optional<std::string> connected_at = "2025-01-01T12:00:00+00:00";
    std::optional<std::string> disconnected_at;
    std::int64_t message_count = 0;
    std::int64_t bytes_sent = 0;
    std::int64_t bytes_received = 0;
  };

  Uuid connection(const Row& row, std::optional<Uuid> session = std::nullopt) {
    TrafficEvent handshake = make_event(session.value_or(session_), "ws://chat.test/", 101);
    t_.save(handshake);
    const Uuid id = Uuid::random_v4();
    t_.exec(
        "INSERT INTO websocket_connections (id, traffic_event_id, url, host, port, scheme, handshake_at, "
        "connected_at, disconnected_at, status, message_count, bytes_sent, bytes_received) "
        "VALUES (?1, ?2, 'ws://chat.test/', 'chat.test', 80, 'ws', ?3, ?4, ?5, 'OPEN', ?6, ?7, ?8)",
        [&](Statement& s) {
          s.bind(1, id.to_string());
          s.bind(2, handshake.id.to_string());
          s.bind(3, row.handshake_at);
          s.bind(4, row.connected_at);
          s.bind(5, row.disconnected_at);
          s.bind(6, row.message_count);
          s.bind(7, row.bytes_sent);
          s.bind(8, row.bytes_received);
        });
    return id;
  }

  void message(const Uuid& connection_id, const char* direction, std::int64_t size, const char* kind = "DEFERRED") {
    t_.exec(
        "INSERT INTO websocket_messages (id, connection_id, direction, timestamp, frame_type, body_kind, body_size) "
        "VALUES (?1, ?2, ?3, '2025-01-01T12:00:00+00:00', 'TEXT', ?4, ?5)",
        [&](Statement& s) {
          s.bind(1, Uuid::random_v4().to_string());
          s.bind(2, connection_id.to_string());
          s.bind(3, direction);
          s.bind(4, kind);
          s.bind(5, size);
        });
  }

  TrafficDatabase t_;
  Uuid session_;
};

// A value built by `set`, so that tables can name only the fields that matter.
template <class T, class Set>
T with(Set&& set) {
  T value;
  set(value);
  return value;
}

TEST_F(WebSocketMetricsTest, UnknownConnectionIsNotFound) {
  EXPECT_EQ(compute_ws_connection_metrics(t_.db, Uuid::random_v4()).error(), StorageError::not_found());
}

TEST_F(WebSocketMetricsTest, ConnectionCountersComeFromTheRowAndSizesFromTheMessages) {
  const Uuid id = connection(with<Row>([&](auto& r) { r.message_count = 5; r.bytes_sent = 10; r.bytes_received = 20; }));
  message(id, "CLIENT_TO_SERVER", 10);
  message(id, "SERVER_TO_CLIENT", 20);
  message(id, "SERVER_TO_CLIENT", 0, "EMPTY");
  message(id, "SIDEWAYS", 0, "UNAVAILABLE");
  auto metrics = compute_ws_connection_metrics(t_.db, id);
  ASSERT_TRUE(metrics) << metrics.error().display();
  EXPECT_EQ(metrics->messages, 5u);  // the counter, although four rows exist
  EXPECT_EQ(metrics->bytes_sent, 10u);
  EXPECT_EQ(metrics->bytes_received, 20u);
  EXPECT_EQ(metrics->avg_message_size, 7.5);
  EXPECT_EQ(metrics->largest_message_bytes, 20u);
  EXPECT_EQ(metrics->client_message_count, 1u);
  EXPECT_EQ(metrics->server_message_count, 2u);
  EXPECT_EQ(metrics->duration_ms, std::nullopt);  // still open
}

TEST_F(WebSocketMetricsTest, WithoutMessagesSizesAreAbsentAndNegativeCountersReadAsZero) {
  const Uuid id = connection(with<Row>([&](auto& r) { r.message_count = -3; r.bytes_sent = -1; }));
  auto metrics = compute_ws_connection_metrics(t_.db, id);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->avg_message_size, std::nullopt);
  EXPECT_EQ(metrics->largest_message_bytes, std::nullopt);
  EXPECT_EQ(metrics->messages, 0u);
  EXPECT_EQ(metrics->bytes_sent, 0u);
  EXPECT_EQ(metrics->client_message_count + metrics->server_message_count, 0u);
  const Json json = ws_connection_metrics_json<Json>(*metrics);
  EXPECT_TRUE(json["avg_message_size"].is_null());
  EXPECT_TRUE(json["duration_ms"].is_null());
}

TEST_F(WebSocketMetricsTest, DurationIsWholeMillisecondsFromConnectedElseHandshake) {
  struct Case {
    const char* what;
    Row row;
    std::optional<double> duration;
  };
  const Case cases[] = {
      {"truncated toward zero", with<Row>([&](auto& r) { r.disconnected_at = "2025-01-01T12:00:01.9995+00:00"; }), 1999.0},
      {"any offset", with<Row>([&](auto& r) { r.disconnected_at = "2025-01-01T14:00:02+02:00"; }), 2000.0},
      {"from the handshake", with<Row>([&](auto& r) { r.handshake_at = "2025-01-01T11:59:59Z"; r.connected_at = std::nullopt; r.disconnected_at = "2025-01-01T12:00:00Z"; }), 1000.0},
      {"end before start", with<Row>([&](auto& r) { r.disconnected_at = "2025-01-01T11:59:59.5Z"; }), -500.0},
  };
  for (const auto& c : cases) {
    auto metrics = compute_ws_connection_metrics(t_.db, connection(c.row));
    ASSERT_TRUE(metrics) << c.what;
    EXPECT_EQ(metrics->duration_ms, c.duration) << c.what;
  }
  // An unreadable end stands for now: long after the stored start.
  auto metrics = compute_ws_connection_metrics(t_.db, connection(with<Row>([&](auto& r) { r.disconnected_at = "not a time"; })));
  ASSERT_TRUE(metrics && metrics->duration_ms);
  EXPECT_GT(*metrics->duration_ms, 1e9);
}

TEST_F(WebSocketMetricsTest, SummaryOverAllOrOneSession) {
  auto empty = compute_ws_performance_summary(t_.db, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, WsPerformanceSummary{});

  const Uuid other = t_.add_session("other");
  const Uuid a = connection(with<Row>([&](auto& r) { r.disconnected_at = "2025-01-01T12:00:01Z"; r.bytes_sent = 5; r.bytes_received = 7; }));
  connection(with<Row>([&](auto& r) { r.disconnected_at = "2025-01-01T12:00:03Z"; r.bytes_sent = 1; }));
  connection(with<Row>([&](auto& r) { r.bytes_received = 100; }));  // open: counted, but not in the mean
  const Uuid elsewhere = connection(with<Row>([&](auto& r) { r.disconnected_at = "garbage"; r.bytes_sent = 1000; }), other);
  message(a, "CLIENT_TO_SERVER", 3);
  message(a, "SERVER_TO_CLIENT", 4);
  message(elsewhere, "CLIENT_TO_SERVER", 1);
  // A session being copied or deleted, unseen over every session.
  for (const std::string_view format : {kSessionBeingCopied, kSessionBeingDeleted}) {
    const Uuid unseen = t_.add_session("unseen");
    const Uuid hidden = connection(with<Row>([&](auto& r) { r.disconnected_at = "2025-01-01T13:00:00Z"; r.bytes_sent = 50000; }), unseen);
    message(hidden, "CLIENT_TO_SERVER", 9);
    t_.mark_session(unseen, format);
  }

  auto mine = compute_ws_performance_summary(t_.db, session_);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->connection_count, 3u);
  EXPECT_EQ(mine->message_count, 2u);
  EXPECT_EQ(mine->total_bytes_sent, 6u);
  EXPECT_EQ(mine->total_bytes_received, 107u);
  ASSERT_TRUE(mine->avg_connection_duration_ms);
  EXPECT_NEAR(*mine->avg_connection_duration_ms, 2000.0, 0.1);  // julianday keeps about a tenth of a millisecond

  // The unreadable end drops out of the mean rather than failing the summary.
  auto all = compute_ws_performance_summary(t_.db, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->connection_count, 4u);
  EXPECT_EQ(all->message_count, 3u);
  EXPECT_EQ(all->total_bytes_sent, 1006u);
  EXPECT_NEAR(*all->avg_connection_duration_ms, 2000.0, 0.1);  // julianday keeps about a tenth of a millisecond

  auto theirs = compute_ws_performance_summary(t_.db, other);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->connection_count, 1u);
  EXPECT_EQ(theirs->avg_connection_duration_ms, std::nullopt);
  EXPECT_EQ(*compute_ws_performance_summary(t_.db, Uuid::random_v4()), WsPerformanceSummary{});
}

}  // namespace
}  // namespace norvanta::storage
