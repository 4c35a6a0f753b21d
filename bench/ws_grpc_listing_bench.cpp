// Listing stored WebSocket messages and gRPC calls as the commands do (store read, then the JSON
// text of the whole list), at the 5,000-record page bound.
//
// Each measured list has a reference beside it in the same run, so that the figures are ratios:
// - 5,000 WebSocket messages whose bodies are 32 KiB each, against 5,000 of 16 bytes: the list
//   never reads body bytes, so the two should cost about the same;
// - 5,000 gRPC calls with nine metadata rows each (three per scope), against 5,000 calls without
//   metadata: the cost of the three metadata queries per call.
// Rows are put in directly, in one transaction per kind, as the capture sink (WebSocket) or a
// future capture (gRPC) would write them.

#include "core/json_text.hpp"
#include "grpc/grpc_storage.hpp"
#include "storage/database.hpp"
#include "storage/migrations.hpp"
#include "storage/session_repository.hpp"
#include "storage/traffic_persistence.hpp"
#include "storage/traffic_json.hpp"
#include "storage/websocket_storage.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace norvanta::storage {
namespace {

constexpr int kRecords = 5000;
constexpr std::size_t kLargeBody = 32 * 1024;
constexpr std::size_t kSmallBody = 16;

struct Store {
  norvanta::testing::TempDir dir;
  std::unique_ptr<SharedDatabase> db;
  Uuid large_connection = Uuid::random_v4();
  Uuid small_connection = Uuid::random_v4();
  Uuid with_metadata_session;
  Uuid bare_session;
};

void check(const StorageResult<void>& result) {
  if (!result) {
    fmt::print(stderr, "bench setup failed: {}\n", result.error().display());
    std::abort();
  }
}

// Runs one statement with `bind` applied; aborts the run on failure.
template <class Bind>
void run(Connection& c, std::string_view sql, Bind&& bind) {
  auto s = c.prepare(sql);
  if (!s) check(std::unexpected(s.error()));
  bind(*s);
  check(s->run());
}

// A new capture session with one traffic event that every record below hangs from.
std::pair<Uuid, std::string> add_session_with_event(const SharedDatabase& db) {
  auto session = insert_session(db, "bench");
  if (!session) check(std::unexpected(session.error()));
  TrafficEvent event;
  event.id = Uuid::random_v4();
  event.session_id = session->id;
  event.protocol = Protocol::WebSocket;
  event.request.method = "GET";
  event.request.url = "ws://bench.test/";
  event.request.scheme = "ws";
  event.request.host = "bench.test";
  event.request.port = 80;
  event.request.timestamp = *parse_time("2025-01-01T00:00:00Z");
  check(save_traffic_event(db, event));
  return {session->id, event.id.to_string()};
}

void add_connection(Connection& c, const Uuid& id, const std::string& event, std::size_t body_size) {
  WsConnection connection;
  connection.id = id;
  connection.traffic_event_id = *Uuid::parse(event);
  connection.url = "ws://bench.test/";
  connection.host = "bench.test";
  connection.port = 80;
  connection.scheme = "ws";
  connection.handshake_at = *parse_time("2025-01-01T00:00:00Z");
  check(insert_ws_connection(c, connection));
  const Bytes body(body_size, 'x');
  for (int i = 0; i < kRecords; ++i) {
    WsMessage message;
    message.id = Uuid::random_v4();
    message.connection_id = id;
    message.direction = i % 2 ? WsDirection::ServerToClient : WsDirection::ClientToServer;
    message.timestamp = connection.handshake_at + std::chrono::milliseconds(i);
    message.body = Body::loaded(body);
    message.size_bytes = body_size;
    check(insert_ws_message(c, message));
  }
}

void add_calls(Connection& c, const std::string& event, bool with_metadata) {
  for (int i = 0; i < kRecords; ++i) {
    const std::string call = Uuid::random_v4().to_string();
    run(c, "INSERT INTO grpc_sessions (id, traffic_event_id, service, method, authority, call_kind, status, started_at, "
           "completed_at, total_duration_ms) VALUES (?1, ?2, 'acme.UserService', ?3, 'api.bench.test', 'UNARY', 'OK', ?4, ?4, 12.5)",
        [&](Statement& s) {
          s.bind(1, call);
          s.bind(2, event);
          s.bind(3, fmt::format("Method{}", i % 40));
          s.bind(4, fmt::format("2025-01-01T00:{:02}:{:02}.{:03}+00:00", i / 6000, (i / 100) % 60, i % 1000));
        });
    if (!with_metadata) continue;
    for (std::string_view scope : {"REQUEST", "RESPONSE", "TRAILER"}) {
      for (int k = 0; k < 3; ++k) {
        run(c, "INSERT INTO grpc_metadata (id, grpc_session_id, scope, key, value, is_sensitive) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            [&](Statement& s) {
              s.bind(1, Uuid::random_v4().to_string());
              s.bind(2, call);
              s.bind(3, scope);
              s.bind(4, fmt::format("x-meta-{}", k));
              s.bind(5, "a metadata value of some forty bytes...");
              s.bind(6, static_cast<std::int64_t>(k == 0));
            });
      }
    }
  }
}

Store& store() {
  static Store* instance = [] {
    auto* s = new Store;  // lives for the whole run
    auto connection = Connection::open(s->dir.path() / "bench.sqlite3");
    if (!connection || !run_migrations(**connection)) std::abort();
    s->db = std::make_unique<SharedDatabase>(std::move(*connection));
    const auto [ws_session, ws_event] = add_session_with_event(*s->db);
    const auto [metadata_session, metadata_event] = add_session_with_event(*s->db);
    const auto [bare_session, bare_event] = add_session_with_event(*s->db);
    s->with_metadata_session = metadata_session;
    s->bare_session = bare_session;
    auto c = s->db->lock();
    check(c->in_write_transaction([&]() -> StorageResult<void> {
      add_connection(*c, s->large_connection, ws_event, kLargeBody);
      add_connection(*c, s->small_connection, ws_event, kSmallBody);
      add_calls(*c, metadata_event, true);
      add_calls(*c, bare_event, false);
      return {};
    }));
    return s;
  }();
  return *instance;
}

void list_ws_messages(benchmark::State& state, bool large) {
  Store& s = store();
  const Uuid& connection = large ? s.large_connection : s.small_connection;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto messages = list_ws_message_rows(*s.db, connection, kRecords, 0);
    if (!messages || messages->size() != kRecords) std::abort();
    const std::string text =
        json_text_of(KeyOrder::Declared, [&](JsonWriter& w) { w.array(*messages, write_ws_message); });
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

void list_grpc_calls(benchmark::State& state, bool with_metadata) {
  Store& s = store();
  const Uuid& session = with_metadata ? s.with_metadata_session : s.bare_session;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto calls = grpc::list_grpc_session_rows(*s.db, session, kRecords);
    if (!calls || calls->size() != kRecords) std::abort();
    const std::string text =
        to_json_text(json_detail::list_json<OrderedJson>(*calls, grpc::grpc_session_json<OrderedJson>));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

void search_grpc_calls(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto calls = grpc::search_grpc_session_rows(*s.db, std::string("user"), std::string("method1"), grpc::GrpcStatusCode::Ok,
                                                kRecords);
    if (!calls || calls->empty()) std::abort();
    benchmark::DoNotOptimize(calls->data());
  }
}

BENCHMARK_CAPTURE(list_ws_messages, bodies_32KiB, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(list_ws_messages, bodies_16B_reference, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(list_grpc_calls, nine_metadata_rows_each, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(list_grpc_calls, no_metadata_reference, false)->Unit(benchmark::kMillisecond);
BENCHMARK(search_grpc_calls)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvanta::storage

BENCHMARK_MAIN();
