#pragma once
// Three views of request timing over the earliest requests of a filter: the waterfall (start
// offset from the first request and duration), the critical path (the chain of requests that
// follow each other within 50 ms whose durations add up most) and, for each request, the one
// earlier request that most plausibly preceded it.

#include "analysis/analytics_query.hpp"
#include "analysis/performance_summary.hpp"
#include "storage/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::analysis {

// An earlier request counts as finished before a later one when it ends at most this long after
// the later one starts.
inline constexpr double kSequenceToleranceMs = 50.0;
// Two candidate ends closer than this are a tie.
inline constexpr double kTieEpsilon = 2.220446049250313e-16;

inline constexpr std::string_view kCriticalPathNote =
    "Network critical path estimate \u2014 based on captured request timing only (no "
    "page-load/render/script-execution signal, no browser initiator data). Not equivalent to actual "
    "page-load performance.";

struct WaterfallRow {
  Uuid id;
  std::string method;
  std::string host;
  std::string path;  // url_path of the URL
  std::optional<std::uint16_t> status_code;
  Timestamp timestamp;
  std::optional<double> total_ms;
};

struct WaterfallEntry {
  Uuid id;
  std::string method;
  std::string host;
  std::string path;
  std::optional<std::uint16_t> status_code;
  double start_offset_ms = 0.0;
  std::optional<double> duration_ms;
};

struct CriticalPathItem {
  Uuid id;
  std::string method;
  std::string url_or_path;
  double start_offset_ms = 0.0;
  double duration_ms = 0.0;
  double contribution_pct = 0.0;
};

struct CriticalPath {
  double total_session_duration_ms = 0.0;
  std::vector<CriticalPathItem> path;
  std::string note{kCriticalPathNote};
};

struct RequestDependency {
  std::optional<Uuid> from;
  Uuid to;
  bool sequential = false;  // SEQUENTIAL_TIMING when set, UNKNOWN otherwise
};

// The earliest requests by timestamp text, at most the clamped limit.
storage::StorageResult<std::vector<WaterfallRow>> waterfall_rows(const storage::SharedDatabase& db,
                                                                 const AnalyticsQuery& query, std::uint32_t limit);
// One entry per row, offsets from the first row's time in whole milliseconds (toward zero).
std::vector<WaterfallEntry> waterfall_entries_from_rows(std::vector<WaterfallRow> rows);

storage::StorageResult<CriticalPath> critical_path(const storage::SharedDatabase& db, const AnalyticsQuery& query,
                                                   std::uint32_t limit);
storage::StorageResult<std::vector<RequestDependency>> request_dependencies(const storage::SharedDatabase& db,
                                                                           const AnalyticsQuery& query,
                                                                           std::uint32_t limit);

// Pure forms over rows already read (the storage functions above read and then call these).
CriticalPath critical_path_from_rows(const std::vector<WaterfallRow>& rows);
std::vector<RequestDependency> dependencies_from_rows(const std::vector<WaterfallRow>& rows);

template <class J>
J waterfall_entry_json(const WaterfallEntry& e) {
  J out = J::object();
  out["id"] = e.id.to_string();
  out["method"] = e.method;
  out["host"] = e.host;
  out["path"] = e.path;
  out["status_code"] = e.status_code ? J(*e.status_code) : J(nullptr);
  out["start_offset_ms"] = e.start_offset_ms;
  out["duration_ms"] = optional_real_json<J>(e.duration_ms);
  return out;
}

template <class J>
J critical_path_json(const CriticalPath& c) {
  J items = J::array();
  for (const auto& item : c.path) {
    J out = J::object();
    out["id"] = item.id.to_string();
    out["method"] = item.method;
    out["url_or_path"] = item.url_or_path;
    out["start_offset_ms"] = item.start_offset_ms;
    out["duration_ms"] = item.duration_ms;
    out["contribution_pct"] = item.contribution_pct;
    items.push_back(std::move(out));
  }
  J out = J::object();
  out["total_session_duration_ms"] = c.total_session_duration_ms;
  out["path"] = std::move(items);
  out["note"] = c.note;
  return out;
}

template <class J>
J request_dependency_json(const RequestDependency& d) {
  J out = J::object();
  out["from"] = d.from ? J(d.from->to_string()) : J(nullptr);
  out["to"] = d.to.to_string();
  out["signal"] = d.sequential ? "SEQUENTIAL_TIMING" : "UNKNOWN";
  return out;
}

}  // namespace norvanta::analysis
