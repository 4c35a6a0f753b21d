#include "storage/migrations.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace norvanta::storage {
namespace {

std::unique_ptr<Connection> open_connection(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error());
  return conn ? std::move(*conn) : nullptr;
}

// First column of every row, as text ("" for NULL).
std::vector<std::string> column_texts(Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  if (!stmt) return out;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value()) << sql;
    if (!row || !*row) break;
    out.push_back(stmt->column_text(0));
  }
  return out;
}

std::string single_text(Connection& conn, std::string_view sql) {
  auto rows = column_texts(conn, sql);
  return rows.empty() ? std::string{} : rows.front();
}

std::string applied_versions(Connection& conn) {
  return single_text(conn, "SELECT group_concat(version) FROM (SELECT version FROM schema_migrations ORDER BY version)");
}

std::set<std::string> schema_objects(Connection& conn, std::string_view type) {
  auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  std::set<std::string> names;
  if (!stmt) return names;
  stmt->bind(1, type);
  while (stmt->step().value_or(false)) names.insert(stmt->column_text(0));
  return names;
}

std::vector<Migration> first_scripts(std::size_t count) {
  auto all = schema_migrations();
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count)};
}

void exec_ok(Connection& conn, std::string_view sql) {
  auto done = conn.execute(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().text;
}

class MigrationsTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir_.path() / "norvanta.sqlite3"; }
  testing::TempDir dir_;
};

TEST_F(MigrationsTest, FreshFileReceivesEveryTableAndIndex) {
  auto conn = open_connection(db_path());
  ASSERT_TRUE(run_migrations(*conn).has_value());

  EXPECT_EQ(applied_versions(*conn), "1,2,3,4,5,6,7,8,9,10,11,12");
  EXPECT_EQ(single_text(*conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(single_text(*conn, "PRAGMA foreign_keys"), "1");
  // applied_at is SQLite's own datetime text, "YYYY-MM-DD HH:MM:SS".
  EXPECT_EQ(single_text(*conn, "SELECT count(*) FROM schema_migrations WHERE applied_at GLOB "
                               "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"),
            "12");

  const std::set<std::string> tables{
      "schema_migrations", "sessions", "traffic_events", "requests", "responses", "headers", "cookies",
      "query_parameters", "traffic_event_errors", "tags", "session_tags", "traffic_event_tags", "settings",
      "composer_saved_requests", "composer_history", "composer_environments", "rules", "journeys",
      "journey_steps", "grpc_sessions", "grpc_metadata", "grpc_messages", "grpc_descriptor_sources",
      "websocket_connections", "websocket_messages", "intelligence_findings", "request_url_search",
      "request_url_search_data", "request_url_search_idx", "request_url_search_config",
      "request_url_search_mark", "traffic_list", "traffic_list_sessions", "traffic_list_profiles",
      "traffic_list_mark", "traffic_list_stale", "request_body_search", "request_body_search_data",
      "request_body_search_idx", "request_body_search_config", "request_body_search_mark", "response_body_search",
      "response_body_search_data", "response_body_search_idx", "response_body_search_config",
      "response_body_search_mark"};
  const std::set<std::string> indexes{
      "idx_traffic_events_session", "idx_requests_timestamp", "idx_requests_method", "idx_requests_host",
      "idx_requests_url", "idx_responses_status_code", "idx_headers_owner", "idx_cookies_owner",
      "idx_traffic_events_bookmarked", "idx_composer_history_timestamp", "idx_rules_priority",
      "idx_rules_enabled", "idx_journey_steps_journey", "idx_grpc_sessions_service_method",
      "idx_grpc_messages_session", "idx_grpc_metadata_session", "idx_ws_messages_connection",
      "idx_ws_messages_timestamp", "idx_ws_messages_direction", "idx_ws_connections_traffic_event",
      "idx_findings_session", "idx_findings_severity", "idx_findings_dismissed",
      "idx_query_parameters_traffic_event", "idx_traffic_event_errors_traffic_event",
      "idx_grpc_sessions_traffic_event", "idx_responses_size_bytes", "idx_responses_total_ms",
      "idx_responses_content_type", "idx_requests_content_type", "idx_traffic_events_error_state",
      "idx_traffic_events_session_error_state", "idx_traffic_list_profiles_values",
      "idx_traffic_list_session_status", "idx_traffic_list_session_method", "idx_traffic_list_session_host",
      "idx_traffic_list_session_size", "idx_traffic_list_session_duration", "idx_traffic_list_profile_session",
      "idx_traffic_list_response_row"};
  EXPECT_EQ(schema_objects(*conn, "table"), tables);
  EXPECT_EQ(schema_objects(*conn, "index"), indexes);
}

TEST_F(MigrationsTest, ColumnsAddedByLaterScriptsFollowTheOriginalOnes) {
  auto conn = open_connection(db_path());
  ASSERT_TRUE(run_migrations(*conn).has_value());
  const struct {
    const char* table;
    std::vector<std::string> columns;
  } cases[] = {
      {"traffic_events",
       {"id", "session_id", "protocol", "error_state", "process_source", "notes", "created_at", "bookmarked",
        "rules_matched_json", "rule_effects_json"}},
      {"responses",
       {"traffic_event_id", "status_code", "status_text", "content_type", "size_bytes", "body_kind",
        "body_bytes", "body_size", "body_unavailable_reason", "total_ms", "dns_ms", "connect_ms", "tls_ms",
        "request_ms", "waiting_ms", "response_ms", "tls_protocol", "tls_cipher_suite", "tls_cert_subject",
        "tls_cert_issuer", "tls_valid", "tls_cert_not_before", "tls_cert_not_after", "tls_cert_fingerprint",
        "mitm_client_cert_subject", "mitm_client_cert_fingerprint"}},
      {"requests",
       {"traffic_event_id", "method", "url", "scheme", "host", "port", "http_version", "content_type",
        "timestamp", "body_kind", "body_bytes", "body_size", "body_unavailable_reason", "remote_addr",
        "local_addr", "reused_connection"}},
  };
  for (const auto& c : cases) {
    const std::string sql = std::string("SELECT name FROM pragma_table_info('") + c.table + "') ORDER BY cid";
    EXPECT_EQ(column_texts(*conn, sql), c.columns) << c.table;
  }
}

TEST_F(MigrationsTest, SecondOpenAppliesNothing) {
  std::string applied_at;
  {
    auto conn = open_connection(db_path());
    ASSERT_TRUE(run_migrations(*conn).has_value());
    applied_at = single_text(*conn, "SELECT group_concat(applied_at, '|') FROM schema_migrations");
  }
  auto conn = open_connection(db_path());
  // Scripts 2 and 4 alter tables without IF NOT EXISTS: running either again would fail.
  auto again = run_migrations(*conn);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(applied_versions(*conn), "1,2,3,4,5,6,7,8,9,10,11,12");
  EXPECT_EQ(single_text(*conn, "SELECT group_concat(applied_at, '|') FROM schema_migrations"), applied_at);
}

// Which scripts run is decided by the highest recorded version alone.
TEST_F(MigrationsTest, RunsOnlyScriptsAboveTheHighestRecordedVersion) {
  const struct {
    const char* name;
    std::size_t scripts_applied;     // the first N real scripts, applied beforehand
    const char* extra_rows;          // versions recorded without running their scripts
    const char* versions_after;
    std::vector<std::string> absent_tables;
  } cases[] = {
      {"at version 3", 3, "", "1,2,3,4,5,6,7,8,9,10,11,12", {}},
      {"gap 1,2,5", 2, "INSERT INTO schema_migrations (version) VALUES (5)", "1,2,5,6,7,8,9,10,11,12",
       {"composer_history", "rules", "journeys"}},
      {"above 11", 0, "INSERT INTO schema_migrations (version) VALUES (12)", "12",
       {"sessions", "rules", "intelligence_findings"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto conn = open_connection(dir.path() / "db.sqlite3");
    auto prefix = first_scripts(c.scripts_applied);
    ASSERT_TRUE(run_migrations(*conn, prefix).has_value());
    if (*c.extra_rows != '\0') exec_ok(*conn, c.extra_rows);

    auto outcome = run_migrations(*conn);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
    EXPECT_EQ(applied_versions(*conn), c.versions_after);
    const auto tables = schema_objects(*conn, "table");
    for (const auto& absent : c.absent_tables) EXPECT_FALSE(tables.contains(absent)) << absent;
  }
}

TEST_F(MigrationsTest, ScriptFailingPartWayLeavesNothingBehind) {
  auto conn = open_connection(db_path());
  const Migration broken[] = {
      {1, "first", "CREATE TABLE kept (x INTEGER)"},
      {2, "broken", "CREATE TABLE half_done (x INTEGER); INSERT INTO missing_table VALUES (1);"},
      {3, "after", "CREATE TABLE never_reached (x INTEGER)"},
  };
  auto outcome = run_migrations(*conn, broken);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text, "no such table: missing_table");

  EXPECT_EQ(applied_versions(*conn), "1");
  const auto tables = schema_objects(*conn, "table");
  EXPECT_TRUE(tables.contains("kept"));
  EXPECT_FALSE(tables.contains("half_done"));
  EXPECT_FALSE(tables.contains("never_reached"));
  EXPECT_TRUE(conn->in_autocommit());

  // Once mended, the script runs again from its first statement.
  const Migration mended[] = {
      broken[0],
      {2, "broken", "CREATE TABLE half_done (x INTEGER); CREATE TABLE missing_table (x INTEGER);"},
      broken[2],
  };
  ASSERT_TRUE(run_migrations(*conn, mended).has_value());
  EXPECT_EQ(applied_versions(*conn), "1,2,3");
}

TEST_F(MigrationsTest, RerunningAnAlterScriptFailsWithTheDuplicateColumn) {
  const struct {
    int version;
    const char* error;
  } cases[] = {
      {2, "duplicate column name: bookmarked"},
      {4, "duplicate column name: rules_matched_json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    testing::TempDir dir;
    auto conn = open_connection(dir.path() / "db.sqlite3");
    ASSERT_TRUE(run_migrations(*conn, first_scripts(static_cast<std::size_t>(c.version))).has_value());
    // The columns exist, but the row saying so is gone: the script runs again.
    auto forget = conn->prepare("DELETE FROM schema_migrations WHERE version = ?1");
    ASSERT_TRUE(forget.has_value());
    forget->bind(1, c.version);
    ASSERT_TRUE(forget->run().has_value());

    auto outcome = run_migrations(*conn);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text, c.error);
    EXPECT_EQ(outcome.error().display(), std::string("database error: ") + c.error);
    EXPECT_EQ(single_text(*conn, "SELECT MAX(version) FROM schema_migrations"), std::to_string(c.version - 1));
  }
}

TEST_F(MigrationsTest, DeletingASessionCascadesThroughItsTraffic) {
  auto conn = open_connection(db_path());
  ASSERT_TRUE(run_migrations(*conn).has_value());
  exec_ok(*conn, R"sql(
    INSERT INTO sessions (id, name, created, updated, storage_key) VALUES ('s1', 'one', 't', 't', 's1');
    INSERT INTO sessions (id, name, created, updated, storage_key) VALUES ('s2', 'two', 't', 't', 's2');
    INSERT INTO traffic_events (id, session_id, protocol, created_at) VALUES ('e1', 's1', 'HTTP1', 't');
    INSERT INTO traffic_events (id, session_id, protocol, created_at) VALUES ('e2', 's2', 'HTTP1', 't');
    INSERT INTO requests (traffic_event_id, method, url, scheme, host, port, http_version, timestamp)
      VALUES ('e1', 'GET', 'http://a/', 'http', 'a', 80, 'HTTP/1.1', 't');
    INSERT INTO responses (traffic_event_id, status_code, status_text) VALUES ('e1', 200, 'OK');
    INSERT INTO query_parameters (traffic_event_id, name, value) VALUES ('e1', 'q', '1');
    INSERT INTO traffic_event_errors (traffic_event_id, message) VALUES ('e1', 'boom');
    INSERT INTO tags (id, name) VALUES (1, 'red');
    INSERT INTO traffic_event_tags (traffic_event_id, tag_id) VALUES ('e1', 1);
    INSERT INTO session_tags (session_id, tag_id) VALUES ('s1', 1);
    INSERT INTO headers (owner_type, owner_id, name, value) VALUES ('REQUEST', 'e1', 'Host', 'a');
    INSERT INTO cookies (owner_type, owner_id, name, value) VALUES ('RESPONSE', 'e1', 'c', 'v');
    INSERT INTO websocket_connections (id, traffic_event_id, url, host, port, scheme, handshake_at, status)
      VALUES ('w1', 'e1', 'ws://a/', 'a', 80, 'ws', 't', 'OPEN');
    INSERT INTO websocket_messages (id, connection_id, direction, timestamp, frame_type, body_kind, body_size)
      VALUES ('m1', 'w1', 'CLIENT_TO_SERVER', 't', 'TEXT', 'EMPTY', 0);
    INSERT INTO grpc_sessions (id, traffic_event_id, service, method, call_kind, started_at)
      VALUES ('g1', 'e1', 'svc', 'm', 'UNARY', 't');
    INSERT INTO grpc_metadata (id, grpc_session_id, scope, key, value) VALUES ('gm1', 'g1', 'REQUEST', 'k', 'v');
    INSERT INTO grpc_messages (id, grpc_session_id, direction, sequence, timestamp, body_kind, body_size)
      VALUES ('gx1', 'g1', 'CLIENT_TO_SERVER', 0, 't', 'EMPTY', 0);
    INSERT INTO journeys (id, name, created_at, updated_at) VALUES ('j1', 'j', 't', 't');
    INSERT INTO journey_steps (id, journey_id, traffic_event_id, position) VALUES ('js1', 'j1', 'e1', 0);
    INSERT INTO intelligence_findings (id, category, severity, title, summary, facts_json, inferences_json,
        recommendations_json, session_id, request_id, related_request_ids_json, created_at)
      VALUES ('f1', 'C', 'LOW', 't', 's', '[]', '[]', '[]', 's1', 'e1', '[]', 't');
  )sql");

  exec_ok(*conn, "DELETE FROM sessions WHERE id = 's1'");

  const struct {
    const char* table;
    const char* remaining;
  } cases[] = {
      {"traffic_events", "1"},     {"requests", "0"},          {"responses", "0"},
      {"query_parameters", "0"},   {"traffic_event_errors", "0"}, {"traffic_event_tags", "0"},
      {"session_tags", "0"},       {"websocket_connections", "0"}, {"websocket_messages", "0"},
      {"grpc_sessions", "0"},      {"grpc_metadata", "0"},     {"grpc_messages", "0"},
      // No reference: these outlive the session.
      {"tags", "1"},               {"headers", "1"},           {"cookies", "1"},
      {"journey_steps", "1"},      {"intelligence_findings", "1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(single_text(*conn, std::string("SELECT count(*) FROM ") + c.table), c.remaining) << c.table;
}

TEST_F(MigrationsTest, ForeignKeysRefuseOrphans) {
  auto conn = open_connection(db_path());
  ASSERT_TRUE(run_migrations(*conn).has_value());
  const char* orphans[] = {
      "INSERT INTO traffic_events (id, session_id, protocol, created_at) VALUES ('e', 'nope', 'HTTP1', 't')",
      "INSERT INTO websocket_connections (id, traffic_event_id, url, host, port, scheme, handshake_at, status) "
      "VALUES ('w', 'nope', 'u', 'h', 1, 'ws', 't', 'OPEN')",
      "INSERT INTO journey_steps (id, journey_id, traffic_event_id, position) VALUES ('s', 'nope', 'e', 0)",
  };
  for (const char* sql : orphans) {
    auto outcome = conn->execute(sql);
    ASSERT_FALSE(outcome.has_value()) << sql;
    EXPECT_EQ(outcome.error().text, "FOREIGN KEY constraint failed");
  }
}

}  // namespace
}  // namespace norvanta::storage
