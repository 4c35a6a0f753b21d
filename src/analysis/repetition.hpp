#pragma once
// Clients repeating themselves: runs of requests to one endpoint that follow each other within a
// time window (retries), and requests with exactly the same method and URL (duplicates).
//
// Both read at most the row cap of filtered rows. A row that cannot be read is left out; a
// failure of the database while stepping fails the call rather than shortening the result.

#include "analysis/analytics_query.hpp"
#include "storage/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvanta::analysis {

inline constexpr std::size_t kDuplicateIdsCap = 50;

struct RequestOccurrence {
  Uuid id;
  Timestamp timestamp;
  std::optional<std::uint16_t> status_code;
};

struct RetryGroup {
  std::string method;
  std::string normalized_path;
  std::vector<RequestOccurrence> occurrences;  // earliest first, at least two
};

struct DuplicateGroup {
  std::string method;
  std::string url;
  std::uint64_t count = 0;
  std::vector<Uuid> occurrence_ids;  // the first kDuplicateIdsCap read
};

// Gaps of at most `window_seconds` (0 counts as 1) join a run; groups in no promised order.
storage::StorageResult<std::vector<RetryGroup>> retry_groups(const storage::SharedDatabase& db,
                                                             const AnalyticsQuery& query, std::uint32_t window_seconds,
                                                             std::uint32_t limit);
// Groups of two or more, largest count first.
storage::StorageResult<std::vector<DuplicateGroup>> duplicate_groups(const storage::SharedDatabase& db,
                                                                     const AnalyticsQuery& query, std::uint32_t limit);

template <class J>
J retry_group_json(const RetryGroup& g) {
  J occurrences = J::array();
  for (const auto& o : g.occurrences) {
    J item = J::object();
    item["id"] = o.id.to_string();
    item["timestamp"] = format_time_json(o.timestamp);
    item["status_code"] = o.status_code ? J(*o.status_code) : J(nullptr);
    occurrences.push_back(std::move(item));
  }
  J out = J::object();
  out["method"] = g.method;
  out["normalized_path"] = g.normalized_path;
  out["occurrences"] = std::move(occurrences);
  return out;
}

template <class J>
J duplicate_group_json(const DuplicateGroup& g) {
  J ids = J::array();
  for (const auto& id : g.occurrence_ids) ids.push_back(id.to_string());
  J out = J::object();
  out["method"] = g.method;
  out["url"] = g.url;
  out["count"] = g.count;
  out["occurrence_ids"] = std::move(ids);
  return out;
}

}  // namespace norvanta::analysis
