#pragma once
// A migrated database with exchanges written row by row, so that a test can store exactly the
// shapes the analyses must handle (no response row, NULL timings, odd ids and times), and a
// switch that makes SQLite fail part-way through a scan.

#include "storage/traffic_test_db.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace norvanta::analysis::testing {

struct Exchange {
  std::string id = Uuid::random_v4().to_string();
  std::string method = "GET";
  std::string url = "https://api.test/items";
  std::string host = "api.test";
  std::string timestamp = "2024-05-01T10:00:00+00:00";
  std::optional<int> status = 200;  // none: no response row
  std::optional<double> total_ms = std::nullopt;
  std::optional<double> response_ms = std::nullopt;
  std::int64_t size = 0;
  std::string error_state = "NONE";
  std::string protocol = "HTTP1";
  std::vector<std::string> errors = {};  // the stored error texts, oldest first
  std::string scheme = "https";
};

class AnalyticsDatabase : public storage::testing::TrafficDatabase {
 public:
  // Writes the exchange into `session`; returns its id text.
  std::string add(const Uuid& session, const Exchange& e) {
    exec("INSERT INTO traffic_events (id, session_id, protocol, error_state, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
         [&](storage::Statement& s) {
           s.bind(1, e.id);
           s.bind(2, session.to_string());
           s.bind(3, e.protocol);
           s.bind(4, e.error_state);
           s.bind(5, e.timestamp);
         });
    exec("INSERT INTO requests (traffic_event_id, method, url, scheme, host, port, http_version, timestamp) "
         "VALUES (?1, ?2, ?3, ?6, ?4, 443, 'HTTP/1.1', ?5)",
         [&](storage::Statement& s) {
           s.bind(1, e.id);
           s.bind(2, e.method);
           s.bind(3, e.url);
           s.bind(4, e.host);
           s.bind(5, e.timestamp);
           s.bind(6, e.scheme);
         });
    for (const auto& message : e.errors) {
      exec("INSERT INTO traffic_event_errors (traffic_event_id, message) VALUES (?1, ?2)", [&](storage::Statement& s) {
        s.bind(1, e.id);
        s.bind(2, message);
      });
    }
    if (e.status) {
      exec("INSERT INTO responses (traffic_event_id, status_code, status_text, size_bytes, total_ms, response_ms) "
           "VALUES (?1, ?2, '', ?3, ?4, ?5)",
           [&](storage::Statement& s) {
             s.bind(1, e.id);
             s.bind(2, *e.status);
             s.bind(3, e.size);
             s.bind(4, e.total_ms);
             s.bind(5, e.response_ms);
           });
    }
    return e.id;
  }

  // From now on SQLite interrupts any read after `instructions` virtual-machine steps. The analyses
  // read on the store's read connection; a test reads on one thread, so the pool has one connection
  // and lends that one each time.
  void fail_after(int instructions) {
    budget_ = instructions;
    auto connection = db.read();
    sqlite3_progress_handler(connection->raw(), 1, &AnalyticsDatabase::spend, this);
  }
  void stop_failing() {
    auto connection = db.read();
    sqlite3_progress_handler(connection->raw(), 0, nullptr, nullptr);
  }

 private:
  static int spend(void* self) { return --static_cast<AnalyticsDatabase*>(self)->budget_ < 0 ? 1 : 0; }
  int budget_ = 0;  // touched only by the thread that runs the statement
};

// "2024-05-01T10:00:{seconds}+00:00" with seconds from 0 to 59, or later minutes for larger values.
inline std::string at_second(int seconds, std::string_view fraction = "") {
  char text[64];
  std::snprintf(text, sizeof text, "2024-05-01T10:%02d:%02d%.*s+00:00", seconds / 60, seconds % 60,
                static_cast<int>(fraction.size()), fraction.data());
  return text;
}

}  // namespace norvanta::analysis::testing
