#include "journey/reconstruction.hpp"

#include "analysis/analytics_rows.hpp"
#include "analysis/sliced_rows.hpp"

#include <algorithm>

namespace norvanta::journey {
namespace {

using storage::StorageResult;

StorageResult<ReconstructionRow> reconstruction_row_of(const storage::Statement& row) {
  analysis::ColumnReader c(row);
  ReconstructionRow out{uuid_or_nil(c.text(0)), c.text(1), c.text(2), c.text(3), parse_timestamp_or_now(c.text(4))};
  if (c.error()) return std::unexpected(*c.error());
  return out;
}

void sort_by_timestamp(std::vector<ReconstructionRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ReconstructionRow& a, const ReconstructionRow& b) { return a.timestamp < b.timestamp; });
}

}  // namespace

StorageResult<std::vector<ReconstructionRow>> reconstruction_rows(const storage::SharedDatabase& db,
                                                                  const analysis::AnalyticsQuery& query,
                                                                  std::uint32_t limit) {
  const analysis::WhereClause where = analysis::analytics_where_clause(query);
  return analysis::earliest_rows<ReconstructionRow>(db, "te.id, req.method, req.url, req.host, req.timestamp", where,
                                                    analysis::clamp_row_limit(limit), reconstruction_row_of);
}

EstimatedJourney estimate_journey(std::vector<ReconstructionRow> rows, std::uint32_t max_gap_seconds) {
  sort_by_timestamp(rows);
  const auto max_gap = std::chrono::seconds(max_gap_seconds == 0 ? 1 : max_gap_seconds);
  EstimatedJourney journey;
  journey.steps.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ReconstructionRow& row = rows[i];
    std::string reason;
    if (i == 0) {
      reason = "Sequence start";
    } else {
      const auto gap = row.timestamp - rows[i - 1].timestamp;
      if (gap > max_gap) {
        reason = "Time gap of " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(gap).count()) +
                 "s since previous request";
      } else if (row.host != rows[i - 1].host) {
        reason = "Host changed from " + rows[i - 1].host + " to " + row.host;
      } else {
        reason = "Continuation";
      }
    }
    journey.steps.push_back({row.traffic_event_id, row.method, row.url, row.host, row.timestamp, std::move(reason)});
  }
  return journey;
}

}  // namespace norvanta::journey
