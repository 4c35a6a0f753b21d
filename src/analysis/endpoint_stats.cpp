#include "analysis/endpoint_stats.hpp"

#include "analysis/analytics_rows.hpp"
#include "analysis/sliced_rows.hpp"
#include "storage/sql_integer.hpp"
#include "storage/traffic_stats.hpp"

#include <algorithm>
#include <unordered_map>

namespace norvanta::analysis {
namespace {

using storage::StorageResult;

struct EndpointKey {
  std::string method;
  std::string path;
  bool operator==(const EndpointKey&) const = default;
};

struct EndpointKeyHash {
  std::size_t operator()(const EndpointKey& key) const noexcept {
    const std::hash<std::string> h;
    return h(key.method) * 31 + h(key.path);
  }
};

struct EndpointAccumulator {
  std::vector<double> durations;
  std::uint64_t count = 0;
  std::uint64_t errors = 0;
  std::uint64_t bytes = 0;
};

using EndpointMap = std::unordered_map<EndpointKey, EndpointAccumulator, EndpointKeyHash>;

StorageResult<void> accumulate(EndpointMap& endpoints, const storage::Statement& row) {
  ColumnReader c(row);
  std::string method = c.text(0);
  const std::string url = c.text(1);
  const auto total = c.optional_real(2);
  const auto status = c.optional_integer(3);
  const auto size = c.optional_integer(4);
  const bool transport_failed = c.integer(5) != 0;
  if (c.error()) return std::unexpected(*c.error());
  const bool tunnel = method == "CONNECT";  // a tunnel's lifetime is no latency
  EndpointAccumulator& acc = endpoints[EndpointKey{std::move(method), endpoint_path(url)}];
  ++acc.count;
  if (total && !tunnel) acc.durations.push_back(*total);
  if ((status && *status >= 400) || transport_failed) ++acc.errors;
  if (size) acc.bytes = storage::saturating_size_sum(acc.bytes, non_negative(*size));
  return {};
}

EndpointStats endpoint_group_stats(const EndpointKey& key, EndpointAccumulator& acc) {
  EndpointStats stats{key.method, key.path, acc.count, {}, {}, 0.0, acc.bytes};
  std::sort(acc.durations.begin(), acc.durations.end());
  if (!acc.durations.empty()) {
    double sum = 0.0;
    for (double d : acc.durations) sum += d;
    stats.avg_ms = sum / static_cast<double>(acc.durations.size());
    stats.p95_ms = storage::percentile_of_sorted(acc.durations, 0.95);
  }
  stats.error_rate = static_cast<double>(acc.errors) / static_cast<double>(acc.count);
  return stats;
}

// Largest first; with `absent_last`, entries without a value follow every entry with one.
template <class T, class Value>
void sort_descending(std::vector<T>& items, Value value) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    const std::optional<double> va = value(a);
    const std::optional<double> vb = value(b);
    if (!va) return false;
    if (!vb) return true;
    return *va > *vb;
  });
}

void endpoint_sort(std::vector<EndpointStats>& list, EndpointSortKey key) {
  switch (key) {
    case EndpointSortKey::Count:
      return sort_descending(list, [](const EndpointStats& e) { return std::optional<double>(static_cast<double>(e.count)); });
    case EndpointSortKey::AvgDuration:
      return sort_descending(list, [](const EndpointStats& e) { return e.avg_ms; });
    case EndpointSortKey::P95:
      return sort_descending(list, [](const EndpointStats& e) { return e.p95_ms; });
    case EndpointSortKey::ErrorRate:
      return sort_descending(list, [](const EndpointStats& e) { return std::optional<double>(e.error_rate); });
    case EndpointSortKey::TotalBytes:
      return sort_descending(list, [](const EndpointStats& e) { return std::optional<double>(static_cast<double>(e.total_bytes)); });
  }
}

}  // namespace

StorageResult<std::vector<EndpointStats>> endpoint_stats(const storage::SharedDatabase& db, const AnalyticsQuery& query,
                                                         EndpointSortKey key, std::uint32_t limit) {
  const std::string columns = "req.method, req.url, r.total_ms, r.status_code, r.size_bytes, " +
                              std::string(kTransportFailedSql);
  EndpointMap endpoints;
  auto read = for_each_analytics_row(db, columns, analytics_where_clause(query), "", {}, kAnalyticsRowCap,
                                     [&](const storage::Statement& row) { return accumulate(endpoints, row); });
  if (!read) return std::unexpected(read.error());

  std::vector<EndpointStats> list;
  list.reserve(endpoints.size());
  for (auto& [endpoint, acc] : endpoints) list.push_back(endpoint_group_stats(endpoint, acc));
  endpoint_sort(list, key);
  list.resize(std::min<std::size_t>(list.size(), std::max<std::uint32_t>(limit, 1)));
  return list;
}

StorageResult<std::vector<EndpointRegression>> endpoint_regressions(const storage::SharedDatabase& db,
                                                                    const Uuid& session_a, const Uuid& session_b,
                                                                    std::uint32_t limit) {
  auto before = endpoint_stats(db, AnalyticsQuery{session_a, {}, {}}, EndpointSortKey::Count, kAnalyticsRowCap);
  if (!before) return std::unexpected(before.error());
  auto after = endpoint_stats(db, AnalyticsQuery{session_b, {}, {}}, EndpointSortKey::Count, kAnalyticsRowCap);
  if (!after) return std::unexpected(after.error());
  std::unordered_map<EndpointKey, const EndpointStats*, EndpointKeyHash> later;
  for (const auto& entry : *after) later.emplace(EndpointKey{entry.method, entry.normalized_path}, &entry);

  std::vector<EndpointRegression> out;
  for (const auto& e : *before) {
    auto match = later.find(EndpointKey{e.method, e.normalized_path});
    if (match == later.end()) continue;
    const EndpointStats& f = *match->second;
    out.push_back({e.method, e.normalized_path, e.p95_ms, f.p95_ms, change_pct(e.p95_ms, f.p95_ms), e.error_rate,
                   f.error_rate, change_pct(e.error_rate, f.error_rate)});
  }
  sort_descending(out, [](const EndpointRegression& r) { return r.p95_change_pct; });
  out.resize(std::min<std::size_t>(out.size(), std::max<std::uint32_t>(limit, 1)));
  return out;
}

}  // namespace norvanta::analysis
