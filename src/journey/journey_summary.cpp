#include "journey/journey_summary.hpp"

#include "storage/sql_integer.hpp"
#include "storage/traffic_loader.hpp"

#include <algorithm>
#include <cmath>

namespace norvanta::journey {
namespace {

// start + total_ms rounded to whole milliseconds (halves away from zero), or none when that
// leaves the range of times.
std::optional<Timestamp> end_of(Timestamp start, double total_ms) {
  constexpr double kMaxMs = 9.0e12;  // ~285 years: far inside the nanosecond clock's range
  if (!std::isfinite(total_ms) || std::fabs(total_ms) > kMaxMs) return std::nullopt;
  const auto end = start + std::chrono::milliseconds(std::llround(total_ms));
  return end;
}

}  // namespace

storage::StorageResult<JourneySummary> compute_journey_summary(const storage::SharedDatabase& db,
                                                               const Journey& journey,
                                                               const storage::MetricThresholds& thresholds) {
  JourneySummary summary;
  summary.journey_id = journey.id;
  std::optional<Timestamp> earliest;
  std::optional<Timestamp> latest;
  for (const auto& step : journey.steps) {
    auto event = storage::load_traffic_event(db, step.traffic_event_id);
    if (!event) {
      if (event.error().kind == storage::StorageError::Kind::NotFound) continue;
      return std::unexpected(event.error());
    }
    ++summary.request_count;
    if (event->error_state != storage::ErrorState::None) ++summary.error_count;
    if (event->response) {
      summary.total_transferred_bytes =
          storage::saturating_size_sum(summary.total_transferred_bytes, event->response->size_bytes);
      if (const auto total = event->response->timing.total_ms) {
        if (*total >= thresholds.slow_ms) ++summary.slow_count;
        const Timestamp start = event->request.timestamp;
        if (auto end = end_of(start, *total)) {
          if (!earliest || start < *earliest) earliest = start;
          if (!latest || *end > *latest) latest = *end;
        }
      }
    }
    const std::string& host = event->request.host;
    if (std::find(summary.hosts_involved.begin(), summary.hosts_involved.end(), host) == summary.hosts_involved.end()) {
      summary.hosts_involved.push_back(host);
    }
  }
  if (earliest && latest) {
    summary.total_duration_ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(*latest - *earliest).count());
  }
  return summary;
}

}  // namespace norvanta::journey
