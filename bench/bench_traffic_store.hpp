#pragma once
// The benchmark store: 1,000,000 traffic events written once per run through direct inserts in
// one transaction (the capture path would take minutes), with realistic spread: 7 sessions,
// 4 methods, 10 statuses, 50 hosts, 5 paths, growing timestamps 250 ms apart, a small JSON body
// on every response and on every POST, a bookmark on every 97th event, no ANALYZE (the application
// never runs it). NORVANTA_BENCH_DB names a database file to keep and reuse.

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "storage/database.hpp"
#include "storage/migrations.hpp"
#include "storage/traffic_model.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace norvanta::storage::bench {

constexpr std::int64_t kEvents = 1'000'000;
constexpr int kSessions = 7;

struct Store {
  norvanta::testing::TempDir dir;
  std::unique_ptr<SharedDatabase> db;
  std::vector<Uuid> sessions;
};

inline void check(const StorageResult<void>& result) {
  if (!result) {
    fmt::print(stderr, "bench setup failed: {}\n", result.error().display());
    std::abort();
  }
}

inline Bytes as_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline void fill(Connection& c, const std::vector<Uuid>& sessions) {
  constexpr std::array<std::string_view, 4> kMethods{"GET", "POST", "PUT", "DELETE"};
  constexpr std::array<int, 10> kStatuses{200, 200, 200, 201, 301, 400, 401, 404, 500, 503};
  constexpr std::array<std::string_view, 5> kPaths{"/api/users", "/api/login", "/api/products", "/api/checkout",
                                                   "/api/orders"};
  const Timestamp start = *parse_time("2025-01-01T00:00:00Z");
  check(c.in_write_transaction([&]() -> StorageResult<void> {
    for (const auto& session : sessions) {
      auto s = c.prepare("INSERT INTO sessions (id, name, created, updated, storage_key) VALUES (?1, 'bench', ?2, ?2, ?1)");
      if (!s) return std::unexpected(s.error());
      s->bind(1, session.to_string());
      s->bind(2, format_time_column(start));
      if (auto r = s->run(); !r) return r;
    }
    for (std::int64_t i = 0; i < kEvents; ++i) {
      const std::string id = Uuid::random_v4().to_string();
      const std::string time = format_time_column(start + std::chrono::milliseconds(i * 250));
      const int status = kStatuses[static_cast<std::size_t>(i % 10)];
      const std::string host = fmt::format("host{}.example.com", i % 50);
      {
        auto s = c.prepare(
            "INSERT INTO traffic_events (id, session_id, protocol, error_state, process_source, created_at, "
            "rules_matched_json, rule_effects_json, bookmarked) VALUES (?1, ?2, 'HTTP1', ?3, 'bench', ?4, '[]', '[]', ?5)");
        if (!s) return std::unexpected(s.error());
        s->bind(1, id);
        s->bind(2, sessions[static_cast<std::size_t>(i % kSessions)].to_string());
        s->bind(3, status >= 400 ? "HTTP_ERROR" : "NONE");
        s->bind(4, time);
        s->bind(5, static_cast<std::int64_t>(i % 97 == 0 ? 1 : 0));
        if (auto r = s->run(); !r) return r;
      }
      const bool post = i % 4 == 1;
      {
        auto s = c.prepare(
            "INSERT INTO requests (traffic_event_id, method, url, scheme, host, port, http_version, content_type, "
            "timestamp, body_kind, body_bytes, body_size) VALUES (?1, ?2, ?3, 'https', ?4, 443, '1.1', ?6, ?5, ?7, ?8, "
            "COALESCE(length(?8), 0))");
        if (!s) return std::unexpected(s.error());
        s->bind(1, id);
        s->bind(2, kMethods[static_cast<std::size_t>(i % 4)]);
        s->bind(3, fmt::format("https://{}{}?seq={}", host, kPaths[static_cast<std::size_t>(i % 5)], i));
        s->bind(4, host);
        s->bind(5, time);
        if (post) {
          s->bind(6, "application/json");
          s->bind(7, "LOADED");
          s->bind_blob(8, as_bytes(fmt::format(R"({{"user":"user{}","qty":{}}})", i % 1000, i % 7)));
        } else {
          s->bind_null(6);
          s->bind(7, "EMPTY");
          s->bind_null(8);
        }
        if (auto r = s->run(); !r) return r;
      }
      {
        auto s = c.prepare(
            "INSERT INTO responses (traffic_event_id, status_code, status_text, content_type, size_bytes, body_kind, "
            "body_bytes, body_size, total_ms) VALUES (?1, ?2, 'OK', 'application/json', ?3, 'LOADED', ?5, ?3, ?4)");
        if (!s) return std::unexpected(s.error());
        s->bind(1, id);
        s->bind(2, status);
        s->bind(3, static_cast<std::int64_t>(100 + i % 5000));
        s->bind(4, static_cast<double>((37 * i) % 900 + 10));
        s->bind_blob(5, as_bytes(fmt::format(R"({{"id":{},"name":"item {}","status":"ok","tags":["a","b"]}})", i,
                                             i % 10007)));
        if (auto r = s->run(); !r) return r;
      }
    }
    return {};
  }));
}

inline Store& store() {
  static Store* instance = [] {
    auto* s = new Store;
    // NORVANTA_BENCH_DB names a database file to keep and reuse between runs (filling takes a while).
    const char* kept = std::getenv("NORVANTA_BENCH_DB");
    const std::filesystem::path path = kept ? std::filesystem::path(kept) : s->dir.path() / "norvanta.sqlite3";
    const bool reuse = kept && std::filesystem::exists(path);
    auto connection = Connection::open(path);
    if (!connection) std::abort();
    check(run_migrations(**connection));
    // As the program's shared connection (listings read on the read connections `read()` lends).
    check((*connection)->set_page_cache_kib(kCommandsPageCacheKib));
    if (reuse) {
      auto ids = (*connection)->prepare("SELECT id FROM sessions ORDER BY id");
      while (ids && ids->step().value_or(false)) s->sessions.push_back(uuid_or_nil(ids->column_text(0)));
    } else {
      for (int i = 0; i < kSessions; ++i) s->sessions.push_back(Uuid::random_v4());
      std::sort(s->sessions.begin(), s->sessions.end());
      fill(**connection, s->sessions);
    }
    s->db = std::make_unique<SharedDatabase>(std::move(*connection));
    return s;
  }();
  return *instance;
}

}  // namespace norvanta::storage::bench
