// Exchanges per second through the capture sink into a real database: each iteration is one small
// proxied exchange (request with a few headers, 200 response with a small body), stored and counted.
// Storing happens on the sink's writer thread; like a proxy connection, the loop waits for room in
// the writer's queue before each exchange, and the final flush is inside the measured time, so
// `exchanges_per_s` is the rate at which exchanges reach the database.

#include "engine/session_manager.hpp"
#include "storage/database.hpp"
#include "storage/migrations.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>

namespace norvanta::engine {
namespace {

void store_small_exchanges(benchmark::State& state) {
  norvanta::testing::TempDir dir;
  auto connection = storage::Connection::open(dir.path() / "norvanta.sqlite3");
  if (!connection || !storage::run_migrations(**connection)) std::abort();
  storage::SharedDatabase db(std::move(*connection));
  const Uuid session = Uuid::random_v4();
  {
    auto c = db.lock();
    auto s = c->prepare("INSERT INTO sessions (id, name, created, updated, storage_key) VALUES (?1, 'b', 'x', 'x', ?1)");
    if (!s) std::abort();
    s->bind(1, session.to_string());
    if (!s->run()) std::abort();
  }
  SessionManager sink(db);
  const std::vector<storage::Header> request_headers{
      {"Host", "127.0.0.1:8080"}, {"User-Agent", "wrk"}, {"Accept", "*/*"}};
  const std::vector<storage::Header> response_headers{
      {"Content-Type", "text/plain"}, {"Content-Length", "13"}, {"Connection", "keep-alive"}};
  boost::asio::io_context io;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!sink.has_room()) {
      // Waits the way a proxy connection does, on a coroutine; this thread has nothing else to do.
      boost::asio::co_spawn(io, sink.wait_for_room(), boost::asio::detached);
      io.restart();
      io.run();
    }
    const Uuid id = Uuid::random_v4();
    sink.record_capture_event(RequestStarted{id, session, "GET", "http://127.0.0.1:8080/hello", "proxy:127.0.0.1:9000",
                                             now_utc()});
    sink.record_capture_event(RequestDetails{id, request_headers, {}, {}});
    sink.record_capture_event(ResponseStarted{id, 200, "OK", response_headers});
    sink.record_capture_event(ResponseBody{id, storage::Body::loaded(std::string_view("Hello, world!"))});
    storage::Timing timing;
    timing.total_ms = 0.4;
    sink.record_capture_event(Completed{id, timing});
  }
  sink.flush();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  state.SetItemsProcessed(state.iterations());
  state.counters["exchanges_per_s"] = static_cast<double>(state.iterations()) / took.count();
}

BENCHMARK(store_small_exchanges)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace norvanta::engine

BENCHMARK_MAIN();
