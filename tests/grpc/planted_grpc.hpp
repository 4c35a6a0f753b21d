#pragma once
// gRPC rows put straight into a migrated database with SQL, as a capture that frames HTTP/2 would
// write them; every column is given as stored text so that tests can plant damaged values too.

#include "storage/database.hpp"
#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvanta::grpc::testing {

struct PlantedCall {
  std::string id;
  std::optional<std::string> traffic_event_id;
  std::string service = "acme.UserService";
  std::string method = "GetUser";
  std::optional<std::string> authority;
  std::string call_kind = "UNARY";
  std::optional<std::string> status;
  std::optional<std::string> status_message;
  std::string started_at = "2025-03-01T10:00:00+00:00";
  std::optional<std::string> headers_at;
  std::optional<std::string> first_message_at;
  std::optional<std::string> completed_at;
  std::optional<double> total_duration_ms;
};

struct PlantedMessage {
  std::string id;
  std::string call_id;
  std::string direction = "CLIENT_TO_SERVER";
  std::int64_t sequence = 0;
  std::string timestamp = "2025-03-01T10:00:00.100+00:00";
  std::string body_kind = "LOADED";
  std::optional<std::vector<std::uint8_t>> bytes;
  std::int64_t size = 0;
  std::optional<std::string> reason;
};

// A value built by `set`, so that tables can name only the fields that matter.
template <class T, class Set>
T with(Set&& set) {
  T value;
  set(value);
  return value;
}

inline void plant_call(const storage::SharedDatabase& db, const PlantedCall& c) {
  storage::testing::exec_statement(db,
               "INSERT INTO grpc_sessions (id, traffic_event_id, service, method, authority, call_kind, status, "
               "status_message, started_at, headers_at, first_message_at, completed_at, total_duration_ms) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
               [&](storage::Statement& s) {
                 s.bind(1, c.id);
                 s.bind(2, c.traffic_event_id);
                 s.bind(3, c.service);
                 s.bind(4, c.method);
                 s.bind(5, c.authority);
                 s.bind(6, c.call_kind);
                 s.bind(7, c.status);
                 s.bind(8, c.status_message);
                 s.bind(9, c.started_at);
                 s.bind(10, c.headers_at);
                 s.bind(11, c.first_message_at);
                 s.bind(12, c.completed_at);
                 s.bind(13, c.total_duration_ms);
               });
}

inline void plant_metadata(const storage::SharedDatabase& db, const std::string& call_id, std::string_view scope,
                           std::string_view key, std::string_view value, std::int64_t is_sensitive = 0) {
  static int counter = 0;
  const std::string id = "meta-" + std::to_string(++counter) + "-" + call_id;
  storage::testing::exec_statement(db,
               "INSERT INTO grpc_metadata (id, grpc_session_id, scope, key, value, is_sensitive) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
               [&](storage::Statement& s) {
                 s.bind(1, id);
                 s.bind(2, call_id);
                 s.bind(3, scope);
                 s.bind(4, key);
                 s.bind(5, value);
                 s.bind(6, is_sensitive);
               });
}

inline void plant_message(const storage::SharedDatabase& db, const PlantedMessage& m) {
  storage::testing::exec_statement(db,
               "INSERT INTO grpc_messages (id, grpc_session_id, direction, sequence, timestamp, body_kind, "
               "body_bytes, body_size, body_unavailable_reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
               [&](storage::Statement& s) {
                 s.bind(1, m.id);
                 s.bind(2, m.call_id);
                 s.bind(3, m.direction);
                 s.bind(4, m.sequence);
                 s.bind(5, m.timestamp);
                 s.bind(6, m.body_kind);
                 if (m.bytes) s.bind_blob(7, *m.bytes); else s.bind_null(7);
                 s.bind(8, m.size);
                 s.bind(9, m.reason);
               });
}

}  // namespace norvanta::grpc::testing
