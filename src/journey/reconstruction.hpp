#pragma once
// The estimated journey: the recorded requests of a filter in time order, each labelled with why
// a new segment of user activity may start there (the first request, a pause longer than the
// allowed gap, or a change of host). Computed on demand, never stored, always with its note.

#include "analysis/analytics_query.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "storage/database.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::journey {

inline constexpr std::string_view kEstimatedJourneyNote =
    "Estimated Journey \u2014 grouped automatically by request time and host only; the steps are not a "
    "confirmed navigation or session boundary.";

struct ReconstructionRow {
  Uuid traffic_event_id;
  std::string method;
  std::string url;
  std::string host;
  Timestamp timestamp;
};

struct EstimatedJourneyStep {
  Uuid traffic_event_id;
  std::string method;
  std::string url;
  std::string host;
  Timestamp timestamp;
  std::string boundary_reason;
};

struct EstimatedJourney {
  std::vector<EstimatedJourneyStep> steps;
  std::string note{kEstimatedJourneyNote};
};

// The earliest matching requests by timestamp text, at most the clamped limit. Any failure while
// reading fails the call.
storage::StorageResult<std::vector<ReconstructionRow>> reconstruction_rows(const storage::SharedDatabase& db,
                                                                           const analysis::AnalyticsQuery& query,
                                                                           std::uint32_t limit);

// Rows ordered by instant (stable), each with "Sequence start", "Time gap of {s}s since previous
// request" (a gap longer than max_gap_seconds, 0 counting as 1), "Host changed from {a} to {b}" or
// "Continuation".
EstimatedJourney estimate_journey(std::vector<ReconstructionRow> rows, std::uint32_t max_gap_seconds);

template <class J>
J estimated_journey_json(const EstimatedJourney& journey) {
  J steps = J::array();
  for (const auto& step : journey.steps) {
    J out = J::object();
    out["traffic_event_id"] = step.traffic_event_id.to_string();
    out["method"] = step.method;
    out["url"] = step.url;
    out["host"] = step.host;
    out["timestamp"] = format_time_json(step.timestamp);
    out["boundary_reason"] = step.boundary_reason;
    steps.push_back(std::move(out));
  }
  J out = J::object();
  out["steps"] = std::move(steps);
  out["note"] = journey.note;
  return out;
}

}  // namespace norvanta::journey
