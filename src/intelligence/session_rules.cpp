// The families that read a session's analytics rather than the loaded events: the overall error
// rate, endpoints with high error rates or slow p95s, retries and duplicates.

#include "analysis/endpoint_stats.hpp"
#include "analysis/performance_summary.hpp"
#include "analysis/repetition.hpp"
#include "core/text.hpp"
#include "intelligence/rules.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace norvanta::intelligence {

namespace {

constexpr std::uint32_t kRetryFindingWindowSeconds = 5;
constexpr std::uint32_t kFindingGroupLimit = 200;
constexpr std::uint32_t kNarrativeEndpointLimit = 10;

std::uint32_t count_at_least_one(std::uint64_t count) {
  auto narrowed = static_cast<std::uint32_t>(count);
  return narrowed == 0 ? 1 : narrowed;
}

FindingDraft narrative_draft(const std::optional<Uuid>& session, FindingSeverity severity) {
  FindingDraft d;
  d.category = FindingCategory::Performance;
  d.severity = severity;
  d.session_id = session;
  return d;
}

// The session's exchanges with the site: what the user's rules answered or slowed is not the
// site's doing, nor a request the site saw.
analysis::AnalyticsQuery session_query(const std::optional<Uuid>& session) {
  analysis::AnalyticsQuery query;
  query.session_id = session;
  query.site_answers_only = true;
  return query;
}

}  // namespace

storage::StorageResult<FindingList> session_narrative_findings(const storage::SharedDatabase& db,
                                                               const std::optional<Uuid>& session) {
  auto thresholds = storage::load_metric_thresholds(db);
  if (!thresholds) return std::unexpected(thresholds.error());
  const auto query = session_query(session);
  auto summary = analysis::performance_summary(db, query, *thresholds);
  if (!summary) return std::unexpected(summary.error());

  FindingList out;
  if (summary->total_requests > 0) {
    const double rate = static_cast<double>(summary->failed_requests) / static_cast<double>(summary->total_requests);
    if (rate >= 0.1) {
      const auto severity = rate < 0.25 ? FindingSeverity::Low : rate < 0.5 ? FindingSeverity::Medium : FindingSeverity::High;
      FindingDraft d = narrative_draft(session, severity);
      d.title = "Elevated overall error rate";
      const std::string total = count_text(summary->total_requests, "request", "requests");
      d.summary = fmt::format("{:.0f}% of {} failed.", rate * 100.0, total);
      d.facts = {fmt::format("{} of {} failed (HTTP error status or transport failure).", summary->failed_requests, total)};
      d.inferences = {
          "This error rate is notably higher than a typical healthy baseline, though the underlying cause varies by "
          "endpoint."};
      d.confidence = confidence_new(0.5F,
                                    "The error rate is computed directly from captured traffic; what counts as a "
                                    "'healthy' baseline varies by application.");
      d.occurrence_count = count_at_least_one(summary->failed_requests);
      out.push_back(build_finding(std::move(d)));
    }
  }

  auto by_error = analysis::endpoint_stats(db, query, analysis::EndpointSortKey::ErrorRate, kNarrativeEndpointLimit);
  if (!by_error) return std::unexpected(by_error.error());
  for (const auto& e : *by_error) {
    if (e.error_rate < 0.2 || e.count < 2) continue;
    const double r = e.error_rate * 100.0;
    const std::string path = url_in_text(e.normalized_path);
    FindingDraft d = narrative_draft(session, FindingSeverity::Medium);
    d.title = fmt::format("High error rate on {} {}", e.method, path);
    d.summary = fmt::format("{} {} has a {:.0f}% error rate across {} requests.", e.method, path, r, e.count);
    d.facts = {fmt::format("{} {} recorded a {:.0f}% error rate over {} requests.", e.method, path, r, e.count)};
    d.inferences = {
        "This endpoint fails notably more often than would be expected for healthy traffic, though the specific cause "
        "is not visible from aggregate stats alone."};
    d.confidence = confidence_new(0.45F, "Derived directly from the session's endpoint statistics.");
    d.occurrence_count = count_at_least_one(e.count);
    out.push_back(build_finding(std::move(d)));
  }

  auto by_p95 = analysis::endpoint_stats(db, query, analysis::EndpointSortKey::P95, kNarrativeEndpointLimit);
  if (!by_p95) return std::unexpected(by_p95.error());
  for (const auto& e : *by_p95) {
    if (!e.p95_ms || !(*e.p95_ms >= 1.5 * thresholds->slow_ms) || e.count < 2) continue;
    const std::string path = url_in_text(e.normalized_path);
    FindingDraft d = narrative_draft(session, FindingSeverity::Medium);
    d.title = fmt::format("Consistently slow endpoint: {} {}", e.method, path);
    d.summary = fmt::format("{} {} has a P95 latency of {:.0f}ms across {} requests.", e.method, path, *e.p95_ms, e.count);
    d.facts = {fmt::format("{} {} recorded a P95 latency of {:.0f}ms over {} requests.", e.method, path, *e.p95_ms,
                           e.count)};
    d.inferences = {
        "This endpoint is consistently slower than the configured threshold, though the specific cause varies request "
        "to request."};
    d.confidence = confidence_new(0.45F, "Derived directly from the session's P95 endpoint statistics.");
    d.occurrence_count = count_at_least_one(e.count);
    out.push_back(build_finding(std::move(d)));
  }
  return out;
}

storage::StorageResult<FindingList> retry_findings(const storage::SharedDatabase& db, const std::optional<Uuid>& session) {
  auto groups = analysis::retry_groups(db, session_query(session), kRetryFindingWindowSeconds, kFindingGroupLimit);
  if (!groups) return std::unexpected(groups.error());
  FindingList out;
  for (const auto& g : *groups) {
    const auto n = g.occurrences.size();
    if (n < 2) continue;
    const auto span_ms = whole_ms_between(g.occurrences.front().timestamp, g.occurrences.back().timestamp);
    const auto window = fmt::format(" over a window of approximately {:.1f}s", static_cast<double>(span_ms) / 1000.0);
    const std::string path = url_in_text(g.normalized_path);
    FindingDraft d;
    d.category = FindingCategory::Network;
    d.severity = FindingSeverity::Low;
    d.title = fmt::format("Potential automatic retry on {} {}", g.method, path);
    d.summary = fmt::format("{} requests to {} {} were observed close together{}.", n, g.method, path, window);
    d.facts = {fmt::format("{} requests to {} {} were observed close together in time{}.", n, g.method, path, window)};
    d.inferences = {
        "This pattern is consistent with an automatic client-side retry, but the client's actual retry behavior cannot "
        "be confirmed from captured traffic alone."};
    d.recommendations = {"Consider client-side request deduplication or debouncing if this repetition was not intentional."};
    d.confidence = confidence_new(0.45F,
                                  "Repeated requests to the same endpoint in a short window are consistent with a "
                                  "retry, but could also be independent legitimate calls.");
    d.occurrence_count = count_at_least_one(n);
    d.session_id = session;
    for (const auto& o : g.occurrences) push_unique(d.related_request_ids, o.id);
    out.push_back(build_finding(std::move(d)));
  }
  return out;
}

storage::StorageResult<FindingList> duplicate_findings(const storage::SharedDatabase& db,
                                                       const std::optional<Uuid>& session) {
  auto groups = analysis::duplicate_groups(db, session_query(session), kFindingGroupLimit);
  if (!groups) return std::unexpected(groups.error());
  FindingList out;
  for (const auto& g : *groups) {
    if (g.count < 2) continue;
    const std::string url = url_in_text(g.url);
    FindingDraft d;
    d.category = FindingCategory::Network;
    d.severity = FindingSeverity::Low;
    d.title = fmt::format("Potential duplicate request: {} {}", g.method, url);
    d.summary = fmt::format("{} identical requests to {} {} were observed.", g.count, g.method, url);
    d.facts = {fmt::format("{} requests with identical method/URL ({} {}) were observed.", g.count, g.method, url)};
    d.inferences = {
        "This pattern is consistent with a duplicate request (e.g. a double-submit or a redundant client-side call), "
        "but is not confirmed to be a bug."};
    d.recommendations = {"Consider client-side request deduplication or debouncing if this repetition was not intentional."};
    d.confidence = confidence_new(0.4F,
                                  "Identical method/URL requests were observed close together; without client-side "
                                  "context this cannot be confirmed as unintentional.");
    d.occurrence_count = count_at_least_one(g.count);
    d.session_id = session;
    for (const auto& id : g.occurrence_ids) push_unique(d.related_request_ids, id);
    out.push_back(build_finding(std::move(d)));
  }
  return out;
}

}  // namespace norvanta::intelligence
