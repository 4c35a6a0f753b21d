#include "analysis/timing_views.hpp"

#include "analysis/analytics_rows.hpp"
#include "analysis/sliced_rows.hpp"
#include "core/url.hpp"
#include "storage/rule_made.hpp"

#include <cmath>
#include <limits>

namespace norvanta::analysis {
namespace {

using storage::StorageResult;

StorageResult<WaterfallRow> waterfall_row_of(const storage::Statement& row) {
  ColumnReader c(row);
  WaterfallRow out{uuid_or_nil(c.text(0)), c.text(1), c.text(2), url_path(c.text(3)), {}, {}, {}};
  const auto status = c.optional_integer(4);
  out.timestamp = parse_timestamp_or_now(c.text(5));
  out.total_ms = c.optional_real(6);
  if (c.error()) return std::unexpected(*c.error());
  if (status) out.status_code = low_16_bits(*status);
  return out;
}

// Whole milliseconds from `base` to `t`, truncated toward zero.
double start_offset_ms(Timestamp base, Timestamp t) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(t - base).count());
}

std::vector<double> start_offsets(const std::vector<WaterfallRow>& rows) {
  std::vector<double> starts;
  starts.reserve(rows.size());
  for (const auto& row : rows) starts.push_back(start_offset_ms(rows.front().timestamp, row.timestamp));
  return starts;
}

}  // namespace

StorageResult<std::vector<WaterfallRow>> waterfall_rows(const storage::SharedDatabase& db, const AnalyticsQuery& query,
                                                        std::uint32_t limit) {
  const WhereClause where = analytics_where_clause(query);
  // A tunnel is listed, but its lifetime is no latency: it is read as untimed, so it neither draws a
  // bar as long as the page's whole visit nor heads the critical path.
  const std::string columns = "te.id, req.method, req.host, req.url, r.status_code, req.timestamp, CASE WHEN " +
                              std::string(storage::kNotTunnelSql) + " THEN r.total_ms END";
  return earliest_rows<WaterfallRow>(db, columns, where, clamp_row_limit(limit), waterfall_row_of);
}

std::vector<WaterfallEntry> waterfall_entries_from_rows(std::vector<WaterfallRow> rows) {
  std::vector<WaterfallEntry> entries;
  if (rows.empty()) return entries;
  const std::vector<double> starts = start_offsets(rows);
  entries.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    WaterfallRow& row = rows[i];
    entries.push_back({row.id, std::move(row.method), std::move(row.host), std::move(row.path), row.status_code,
                       starts[i], row.total_ms});
  }
  return entries;
}

CriticalPath critical_path_from_rows(const std::vector<WaterfallRow>& rows) {
  CriticalPath result;
  if (rows.empty()) return result;
  const std::vector<double> starts = start_offsets(rows);
  double total = 0.0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double end = starts[i] + rows[i].total_ms.value_or(0.0);
    if (end > total) total = end;  // a NaN end never compares greater
  }
  result.total_session_duration_ms = total;

  struct Timed {
    std::size_t row;
    double start;
    double duration;
  };
  std::vector<Timed> timed;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].total_ms) timed.push_back({i, starts[i], *rows[i].total_ms});
  }
  if (timed.empty()) return result;

  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<double> best(timed.size());
  std::vector<std::size_t> prev(timed.size(), kNone);
  for (std::size_t k = 0; k < timed.size(); ++k) {
    std::size_t chosen = kNone;
    for (std::size_t l = 0; l < k; ++l) {
      if (!(timed[l].start + timed[l].duration <= timed[k].start + kSequenceToleranceMs)) continue;
      if (chosen == kNone || best[l] > best[chosen]) chosen = l;
    }
    best[k] = timed[k].duration + (chosen == kNone ? 0.0 : best[chosen]);
    prev[k] = chosen;
  }
  std::size_t end = 0;
  double running = std::numeric_limits<double>::lowest();
  for (std::size_t k = 0; k < timed.size(); ++k) {
    if (best[k] > running) {
      running = best[k];
      end = k;
    }
  }
  std::vector<std::size_t> chain;
  for (std::size_t k = end; k != kNone; k = prev[k]) chain.push_back(k);
  double path_total = -0.0;
  for (std::size_t k : chain) path_total += timed[k].duration;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Timed& t = timed[*it];
    const WaterfallRow& row = rows[t.row];
    const double share = path_total > 0.0 ? t.duration / path_total * 100.0 : 0.0;
    result.path.push_back({row.id, row.method, row.path, t.start, t.duration, share});
  }
  return result;
}

std::vector<RequestDependency> dependencies_from_rows(const std::vector<WaterfallRow>& rows) {
  std::vector<RequestDependency> out;
  if (rows.empty()) return out;
  const std::vector<double> starts = start_offsets(rows);
  std::vector<double> ends;
  ends.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) ends.push_back(starts[i] + rows[i].total_ms.value_or(0.0));

  out.push_back({std::nullopt, rows[0].id, false});
  for (std::size_t c = 1; c < rows.size(); ++c) {
    std::optional<std::size_t> chosen;
    bool tie = false;
    for (std::size_t k = 0; k < c; ++k) {
      if (!(ends[k] <= starts[c] + kSequenceToleranceMs)) continue;
      if (!chosen) {
        chosen = k;
      } else if (ends[k] > ends[*chosen]) {
        chosen = k;
        tie = false;
      } else if (std::fabs(ends[k] - ends[*chosen]) < kTieEpsilon) {
        tie = true;
      }
    }
    if (chosen && !tie) out.push_back({rows[*chosen].id, rows[c].id, true});
    else out.push_back({std::nullopt, rows[c].id, false});
  }
  return out;
}

StorageResult<CriticalPath> critical_path(const storage::SharedDatabase& db, const AnalyticsQuery& query,
                                          std::uint32_t limit) {
  auto rows = waterfall_rows(db, query, limit);
  if (!rows) return std::unexpected(rows.error());
  return critical_path_from_rows(*rows);
}

StorageResult<std::vector<RequestDependency>> request_dependencies(const storage::SharedDatabase& db,
                                                                  const AnalyticsQuery& query, std::uint32_t limit) {
  auto rows = waterfall_rows(db, query, limit);
  if (!rows) return std::unexpected(rows.error());
  return dependencies_from_rows(*rows);
}

}  // namespace norvanta::analysis
