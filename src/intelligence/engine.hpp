#pragma once
// The intelligence engine: the session pass analyses a capture session's 500 most recent
// exchanges with all fifteen rule families; the request pass analyses one exchange with its
// neighbours within 30 seconds (read by time when the exchange is older than those 500) and keeps
// the findings that concern it. Both merge findings that
// say the same thing and order them by severity, then confidence. A session pass also says how
// much of the session it read, so that no answer passes the newest 500 off as the whole session.
// Nothing is written here.

#include "intelligence/rules.hpp"
#include "storage/database.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace norvanta::intelligence {

struct IntelligenceError {
  storage::StorageError storage;
  // "storage error: {}" with the storage error's text.
  std::string display() const { return "storage error: " + storage.display(); }
};

template <class T>
using IntelligenceResult = std::expected<T, IntelligenceError>;

inline constexpr std::chrono::seconds kRequestPassWindow{30};

// How much of a session a session pass read: its newest `analysed` requests of the
// `session_requests` the session held.
struct AnalysisScope {
  std::uint64_t analysed = 0;
  std::uint64_t session_requests = 0;
  bool partial() const { return session_requests > analysed; }
};

// "Only the newest 500 of this session's 3,920 requests were checked one by one." for a pass that
// read part of its session; none when it read all of it. The session-wide families (retries,
// duplicates, the narrative) read the session's figures, so "one by one" is what the 500 bound.
std::optional<std::string> analysis_scope_sentence(const AnalysisScope& scope);

struct SessionAnalysis {
  FindingList findings;
  AnalysisScope scope;
};

IntelligenceResult<SessionAnalysis> analyze_session(const storage::SharedDatabase& db, const Uuid& session_id);
// The findings of `analyze_session` alone.
IntelligenceResult<FindingList> analyze_session_findings(const storage::SharedDatabase& db,
                                                                       const Uuid& session_id);
IntelligenceResult<FindingList> analyze_request_findings(const storage::SharedDatabase& db,
                                                                       const Uuid& request_id);

// The session's most recent exchanges (at most 500), newest first, each loaded in full.
storage::StorageResult<EventList> load_analysis_events(const storage::SharedDatabase& db, const Uuid& session_id);

// The events of `load_analysis_events` and how many the session holds in all.
struct AnalysisEvents {
  EventList events;
  std::uint64_t session_requests = 0;
};
storage::StorageResult<AnalysisEvents> load_analysis_events_counted(const storage::SharedDatabase& db,
                                                                    const Uuid& session_id);

// The session's exchanges whose request time lies within `window` of `at` (both ends included),
// newest first, each loaded in full; at most 500, the earliest of them when there are more.
storage::StorageResult<EventList> load_events_near(const storage::SharedDatabase& db, const Uuid& session_id,
                                                   Timestamp at, std::chrono::nanoseconds window);

// The loaded events within the window of the target, in list order. A target that is not among
// them joins them at its place in the order, so that it is analysed.
EventList analysis_time_window(EventList loaded, const TrafficEvent& target, std::chrono::nanoseconds window);

void keep_findings_for_request(FindingList& findings, const Uuid& request_id);
std::string finding_dedup_key(const Finding& finding);
FindingList merge_findings(FindingList findings);
void sort_findings(FindingList& findings);

}  // namespace norvanta::intelligence
