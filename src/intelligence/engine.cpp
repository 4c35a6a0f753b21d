#include "intelligence/engine.hpp"

#include "analysis/analytics_query.hpp"
#include "analysis/analytics_rows.hpp"
#include "analysis/sliced_rows.hpp"
#include "core/text.hpp"
#include "storage/client_left.hpp"
#include "storage/rule_made.hpp"
#include "storage/traffic_loader.hpp"
#include "storage/traffic_query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace norvanta::intelligence {

namespace {

constexpr std::uint64_t kAnalysisListLimit = 2000;  // the traffic store caps it at 500
constexpr std::int64_t kAnalysedEventsMax = 500;

void append(FindingList& to, FindingList from) {
  std::move(from.begin(), from.end(), std::back_inserter(to));
}

EventList events_where(const EventList& events, bool (*keep)(const TrafficEvent&)) {
  EventList kept;
  std::copy_if(events.begin(), events.end(), std::back_inserter(kept), keep);
  return kept;
}

// The events each kind of family may hold against the site. A rule's answer (a block, a mock) is
// no evidence of the site at all, and neither is a tunnel record (its status is the proxy's, its
// lifetime no latency) or an exchange its client ended by leaving (a cancelled download, a page
// closed mid-load); a rule that delayed or throttled an exchange also made its time and is left
// out of the status, timing and size families with them. Privacy findings are about what the
// capture holds, so they see every event.
struct EvidenceViews {
  EventList site;  // neither answered by a rule, nor a tunnel, nor left by its client
  EventList site_timed;  // nor delayed or throttled by a rule

  explicit EvidenceViews(const EventList& events)
      : site(events_where(events,
                          [](const TrafficEvent& e) {
                            return !storage::is_rule_answered(e) && !storage::is_tunnel(e) &&
                                   !storage::is_client_left(e);
                          })),
        site_timed(events_where(site, [](const TrafficEvent& e) { return !storage::is_rule_made(e); })) {}
};

// The twelve event families in the engine's order, each on the events it may judge.
void append_event_families(FindingList& all, const EventList& events, const EvidenceViews& views,
                           const storage::MetricThresholds& thresholds, FindingList database_families_after_slow = {}) {
  append(all, unauthorized_findings(views.site_timed));
  append(all, forbidden_findings(views.site_timed));
  append(all, server_error_findings(views.site_timed));
  append(all, client_error_findings(views.site_timed));
  append(all, timing_findings(views.site_timed));
  append(all, slow_request_findings(views.site_timed, thresholds));
  append(all, std::move(database_families_after_slow));
  append(all, large_response_findings(views.site_timed, thresholds));
  append(all, redirect_chain_findings(views.site));
  append(all, header_hygiene_findings(views.site));
  append(all, content_type_findings(views.site));
  append(all, privacy_findings(events));
  append(all, security_findings(views.site));
}

float sort_score(const Finding& f) {
  return f.confidence ? f.confidence->score : std::numeric_limits<float>::lowest();
}

}  // namespace

storage::StorageResult<AnalysisEvents> load_analysis_events_counted(const storage::SharedDatabase& db,
                                                                    const Uuid& session_id) {
  auto page = storage::query_traffic_events(db, session_id, storage::TrafficFilter{}, storage::TrafficSortField::Timestamp,
                                            true, 0, kAnalysisListLimit);
  if (!page) return std::unexpected(page.error());
  AnalysisEvents loaded;
  loaded.session_requests = page->total;
  loaded.events.reserve(page->events.size());
  for (const auto& listed : page->events) {
    auto full = storage::load_traffic_event(db, listed.id);
    if (!full) return std::unexpected(full.error());
    loaded.events.push_back(std::move(*full));
  }
  return loaded;
}

storage::StorageResult<EventList> load_analysis_events(const storage::SharedDatabase& db, const Uuid& session_id) {
  auto loaded = load_analysis_events_counted(db, session_id);
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->events);
}

std::optional<std::string> analysis_scope_sentence(const AnalysisScope& scope) {
  if (!scope.partial()) return std::nullopt;
  return fmt::format("Only the newest {} of this session's {} requests were checked one by one.",
                     digit_grouped(scope.analysed), digit_grouped(scope.session_requests));
}

storage::StorageResult<EventList> load_events_near(const storage::SharedDatabase& db, const Uuid& session_id,
                                                   Timestamp at, std::chrono::nanoseconds window) {
  const analysis::WhereClause where = analysis::analytics_where_clause({session_id, at - window, at + window});
  auto ids = analysis::earliest_rows<Uuid>(db, "te.id", where, kAnalysedEventsMax,
                                           [](const storage::Statement& row) -> storage::StorageResult<Uuid> {
                                             auto id = analysis::read_text(row, 0);
                                             if (!id) return std::unexpected(id.error());
                                             return uuid_or_nil(*id);
                                           });
  if (!ids) return std::unexpected(ids.error());
  EventList events;
  events.reserve(ids->size());
  for (auto it = ids->rbegin(); it != ids->rend(); ++it) {  // newest first, as the session pass lists them
    auto full = storage::load_traffic_event(db, *it);
    if (!full) return std::unexpected(full.error());
    events.push_back(std::move(*full));
  }
  return events;
}

EventList analysis_time_window(EventList loaded, const TrafficEvent& target, std::chrono::nanoseconds window) {
  const Timestamp from = target.request.timestamp - window;
  const Timestamp to = target.request.timestamp + window;
  EventList kept;
  bool target_kept = false;
  for (auto& e : loaded) {
    const bool is_target = e.id == target.id;
    if (is_target || (e.request.timestamp >= from && e.request.timestamp <= to)) {
      target_kept = target_kept || is_target;
      kept.push_back(std::move(e));
    }
  }
  if (!target_kept) {
    auto place = std::find_if(kept.begin(), kept.end(),
                              [&](const TrafficEvent& e) { return e.request.timestamp < target.request.timestamp; });
    kept.insert(place, target);
  }
  return kept;
}

void keep_findings_for_request(FindingList& findings, const Uuid& request_id) {
  std::erase_if(findings, [&](const Finding& f) {
    const bool named = f.request_id == request_id;
    const bool related = std::find(f.related_request_ids.begin(), f.related_request_ids.end(), request_id) !=
                         f.related_request_ids.end();
    return !named && !related;
  });
}

std::string finding_dedup_key(const Finding& finding) {
  return std::string(category_key_name(finding.category)) + ":" + ascii_lower(finding.title);
}

FindingList merge_findings(FindingList findings) {
  FindingList held;
  std::unordered_map<std::string, std::size_t> position;
  for (auto& f : findings) {
    auto key = finding_dedup_key(f);
    auto [it, inserted] = position.try_emplace(std::move(key), held.size());
    if (inserted) {
      held.push_back(std::move(f));
      continue;
    }
    Finding& h = held[it->second];
    const std::uint64_t added = f.occurrence_count == 0 ? 1 : f.occurrence_count;
    h.occurrence_count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{h.occurrence_count} + added, std::numeric_limits<std::uint32_t>::max()));
    for (const auto& id : f.related_request_ids) push_unique(h.related_request_ids, id);
    for (auto& fact : f.facts) {
      if (std::find(h.facts.begin(), h.facts.end(), fact) == h.facts.end()) h.facts.push_back(std::move(fact));
    }
    h.severity = std::max(h.severity, f.severity);
    if (f.confidence && (!h.confidence || f.confidence->score > h.confidence->score)) h.confidence = std::move(f.confidence);
  }
  return held;
}

void sort_findings(FindingList& findings) {
  if (findings.size() < 2) return;
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    return sort_score(a) > sort_score(b);  // NaN compares false both ways: equal
  });
}

IntelligenceResult<SessionAnalysis> analyze_session(const storage::SharedDatabase& db, const Uuid& session_id) {
  auto loaded = load_analysis_events_counted(db, session_id);
  if (!loaded) return std::unexpected(IntelligenceError{loaded.error()});
  const EventList& events = loaded->events;
  auto thresholds = storage::load_metric_thresholds(db);
  if (!thresholds) return std::unexpected(IntelligenceError{thresholds.error()});
  const std::optional<Uuid> session = session_id;

  // The retry and duplicate families run seventh and eighth, after the slow requests.
  FindingList repetitions;
  auto retries = retry_findings(db, session);
  if (!retries) return std::unexpected(IntelligenceError{retries.error()});
  append(repetitions, std::move(*retries));
  auto duplicates = duplicate_findings(db, session);
  if (!duplicates) return std::unexpected(IntelligenceError{duplicates.error()});
  append(repetitions, std::move(*duplicates));

  FindingList all;
  append_event_families(all, events, EvidenceViews(events), *thresholds, std::move(repetitions));
  auto narrative = session_narrative_findings(db, session);
  if (!narrative) return std::unexpected(IntelligenceError{narrative.error()});
  append(all, std::move(*narrative));

  SessionAnalysis analysis{merge_findings(std::move(all)), {events.size(), loaded->session_requests}};
  sort_findings(analysis.findings);
  return analysis;
}

IntelligenceResult<FindingList> analyze_session_findings(const storage::SharedDatabase& db,
                                                                       const Uuid& session_id) {
  auto analysis = analyze_session(db, session_id);
  if (!analysis) return std::unexpected(analysis.error());
  return std::move(analysis->findings);
}

IntelligenceResult<FindingList> analyze_request_findings(const storage::SharedDatabase& db,
                                                                       const Uuid& request_id) {
  auto target = storage::load_traffic_event(db, request_id);
  if (!target) return std::unexpected(IntelligenceError{target.error()});
  auto thresholds = storage::load_metric_thresholds(db);
  if (!thresholds) return std::unexpected(IntelligenceError{thresholds.error()});
  auto loaded = load_analysis_events(db, target->session_id);
  if (!loaded) return std::unexpected(IntelligenceError{loaded.error()});
  const bool among_newest = std::any_of(loaded->begin(), loaded->end(),
                                        [&](const TrafficEvent& e) { return e.id == target->id; });
  if (!among_newest) {
    // An older exchange is analysed with its own neighbours, not alone.
    loaded = load_events_near(db, target->session_id, target->request.timestamp, kRequestPassWindow);
    if (!loaded) return std::unexpected(IntelligenceError{loaded.error()});
  }
  const EventList events = analysis_time_window(std::move(*loaded), *target, kRequestPassWindow);

  FindingList all;
  append_event_families(all, events, EvidenceViews(events), *thresholds);
  keep_findings_for_request(all, request_id);

  FindingList merged = merge_findings(std::move(all));
  sort_findings(merged);
  return merged;
}

}  // namespace norvanta::intelligence
