#pragma once
// A migrated database in a temporary directory, with helpers to add sessions and events, for the
// traffic store's tests.

#include "storage/database.hpp"
#include "storage/migrations.hpp"
#include "storage/traffic_model.hpp"
#include "storage/traffic_persistence.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace norvanta::storage::testing {

inline SharedDatabase open_migrated_database(const std::filesystem::path& dir) {
  auto connection = Connection::open(dir / "norvanta.sqlite3");
  if (!connection) throw std::runtime_error(connection.error());
  if (!run_migrations(**connection)) throw std::runtime_error("migrations failed");
  return SharedDatabase(std::move(*connection));
}

// Runs one statement on `db` with its parameters bound by `bind`, failing the test on an error.
template <class Bind>
void exec_statement(const SharedDatabase& db, std::string_view sql, Bind&& bind) {
  auto connection = db.lock();
  auto statement = connection->prepare(sql);
  ASSERT_TRUE(statement.has_value()) << statement.error().display();
  bind(*statement);
  auto ran = statement->run();
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
}

class TrafficDatabase {
 public:
  TrafficDatabase() : db(open_migrated_database(dir.path())) {}

  Uuid add_session(std::string_view name = "session") {
    const Uuid id = Uuid::random_v4();
    exec("INSERT INTO sessions (id, name, created, updated, storage_key) VALUES (?1, ?2, ?3, ?3, ?1)",
         [&](Statement& s) {
           s.bind(1, id.to_string());
           s.bind(2, name);
           s.bind(3, format_time_column(now_utc()));
         });
    return id;
  }

  // Gives the session's row the `format` of a copy being written or a session being deleted.
  void mark_session(const Uuid& id, std::string_view format) {
    exec("UPDATE sessions SET format = ?1 WHERE id = ?2", [&](Statement& s) {
      s.bind(1, format);
      s.bind(2, id.to_string());
    });
  }

  void save(const TrafficEvent& event) {
    auto saved = save_traffic_event(db, event);
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
  }

  // Runs one statement with its parameters bound by `bind`.
  template <class Bind>
  void exec(std::string_view sql, Bind&& bind) {
    exec_statement(db, sql, bind);
  }
  void exec(std::string_view sql) {
    exec(sql, [](Statement&) {});
  }

  std::int64_t count(std::string_view sql) {
    auto connection = db.lock();
    auto statement = connection->prepare(sql);
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(statement->step().value_or(false));
    return statement->column_int64(0);
  }

  norvanta::testing::TempDir dir;
  SharedDatabase db;
};

// A small complete exchange: GET {url} answered with {status}.
inline TrafficEvent make_event(const Uuid& session_id, std::string url = "https://api.example.com/users?id=1",
                               std::uint16_t status = 200) {
  TrafficEvent event;
  event.id = Uuid::random_v4();
  event.session_id = session_id;
  event.request.method = "GET";
  event.request.url = std::move(url);
  event.request.scheme = "https";
  event.request.host = "api.example.com";
  event.request.port = 443;
  event.request.timestamp = now_utc();
  Response response;
  response.status_code = status;
  response.status_text = "OK";
  response.body = Body::loaded(std::string_view("{\"ok\":true}"));
  response.size_bytes = 11;
  response.timing.total_ms = 12.5;
  event.response = std::move(response);
  return event;
}

}  // namespace norvanta::storage::testing
