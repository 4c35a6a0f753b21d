// The performance report and endpoint statistics over 1,000,000 stored events (the store of
// bench_traffic_store.hpp). The report runs its five analyses in the order the command does;
// endpoint statistics group at most the row cap of 200,000 rows in memory.

#include "analysis/endpoint_stats.hpp"
#include "analysis/performance_summary.hpp"
#include "analysis/traffic_breakdown.hpp"
#include "bench_traffic_store.hpp"
#include "storage/settings.hpp"

#include <benchmark/benchmark.h>

namespace norvanta::analysis {
namespace {

using storage::bench::store;

AnalyticsQuery query_for(bool in_session) {
  AnalyticsQuery query;
  if (in_session) query.session_id = store().sessions[0];
  return query;
}

template <class T>
void require(const storage::StorageResult<T>& result, benchmark::State& state) {
  if (!result) state.SkipWithError(result.error().display().c_str());
}

void performance_report(benchmark::State& state, bool in_session) {
  const AnalyticsQuery query = query_for(in_session);
  const storage::SharedDatabase& db = *store().db;
  for (auto _ : state) {
    auto thresholds = storage::load_metric_thresholds(db);
    require(thresholds, state);
    auto summary = performance_summary(db, query, *thresholds);
    require(summary, state);
    auto timeseries = performance_timeseries(db, query, 60);
    require(timeseries, state);
    auto endpoints = endpoint_stats(db, query, EndpointSortKey::Count, 20);
    require(endpoints, state);
    auto hosts = host_stats(db, query, 20);
    require(hosts, state);
    auto slow = slow_requests(db, query, thresholds->slow_ms, 50);
    require(slow, state);
    state.counters["requests"] = static_cast<double>(summary->total_requests);
    state.counters["buckets"] = static_cast<double>(timeseries->size());
  }
}

void endpoint_statistics(benchmark::State& state, bool in_session, EndpointSortKey key) {
  const AnalyticsQuery query = query_for(in_session);
  for (auto _ : state) {
    auto endpoints = endpoint_stats(*store().db, query, key, 5000);
    require(endpoints, state);
    state.counters["endpoints"] = static_cast<double>(endpoints->size());
  }
}

BENCHMARK_CAPTURE(performance_report, all_traffic, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(performance_report, one_session, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(endpoint_statistics, all_traffic_by_count, false, EndpointSortKey::Count)
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(endpoint_statistics, one_session_by_p95, true, EndpointSortKey::P95)
    ->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace norvanta::analysis

BENCHMARK_MAIN();
