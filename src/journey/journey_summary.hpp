#pragma once
// The summary of a stored journey: requests, errors, slow responses and bytes of the traffic
// events its steps name, the time from the earliest request start to the latest response end,
// and the hosts in order of first appearance.

#include "journey/journey_storage.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvanta::journey {

struct JourneySummary {
  Uuid journey_id;
  std::optional<double> total_duration_ms;  // whole milliseconds
  std::uint64_t request_count = 0;
  std::uint64_t error_count = 0;  // error state other than NONE
  std::uint64_t slow_count = 0;   // total_ms >= slow_ms
  std::uint64_t total_transferred_bytes = 0;
  std::vector<std::string> hosts_involved;
};

// Loads each step's event; a step whose event is gone counts nowhere. Any other load failure
// fails the summary rather than leaving a step out silently. A step whose end would leave the
// range of times adds to the counts but not to the span.
storage::StorageResult<JourneySummary> compute_journey_summary(const storage::SharedDatabase& db,
                                                               const Journey& journey,
                                                               const storage::MetricThresholds& thresholds);

template <class J>
J journey_summary_json(const JourneySummary& s) {
  J hosts = J::array();
  for (const auto& host : s.hosts_involved) hosts.push_back(host);
  J out = J::object();
  out["journey_id"] = s.journey_id.to_string();
  out["total_duration_ms"] = s.total_duration_ms ? J(*s.total_duration_ms) : J(nullptr);
  out["request_count"] = s.request_count;
  out["error_count"] = s.error_count;
  out["slow_count"] = s.slow_count;
  out["total_transferred_bytes"] = s.total_transferred_bytes;
  out["hosts_involved"] = std::move(hosts);
  return out;
}

}  // namespace norvanta::journey
