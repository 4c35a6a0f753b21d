// The traffic list's first page over 1,000,000 stored events (budget: under 100 ms).
//
// The store is bench_traffic_store.hpp's. Each benchmark lists the first page of 100 events for one
// filter, newest first unless it names another order.

#include "bench_traffic_store.hpp"
#include "storage/traffic_query.hpp"
#include "storage/traffic_search.hpp"

#include <benchmark/benchmark.h>

namespace norvanta::storage {
namespace {

using bench::Store;
using bench::store;

void list_first_page(benchmark::State& state, const char* search, bool in_session, TrafficSortField sort) {
  Store& s = store();
  const TrafficFilter filter = parse_traffic_search(search);
  const std::optional<Uuid> session = in_session ? std::optional(s.sessions[0]) : std::nullopt;
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto page = query_traffic_events(*s.db, session, filter, sort, true, 0, 100);
    if (!page) state.SkipWithError(page.error().display().c_str());
    total = page->total;
    benchmark::DoNotOptimize(page->events.data());
  }
  state.counters["total"] = static_cast<double>(total);
}

BENCHMARK_CAPTURE(list_first_page, no_filter, "", false, TrafficSortField::Timestamp)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(list_first_page, session_only, "", true, TrafficSortField::Timestamp)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(list_first_page, status_404, "status:404", false, TrafficSortField::Timestamp)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(list_first_page, session_and_status_404, "status:404", true, TrafficSortField::Timestamp)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(list_first_page, method_post, "method:post", false, TrafficSortField::Timestamp)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(list_first_page, host_contains, "host:host7.", false, TrafficSortField::Timestamp)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(list_first_page, free_text, "checkout", false, TrafficSortField::Timestamp)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(list_first_page, errors_by_duration, "error:true", false, TrafficSortField::Duration)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvanta::storage

BENCHMARK_MAIN();
