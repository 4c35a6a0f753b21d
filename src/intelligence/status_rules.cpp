// The status-code families: 401 with the token-refresh search, 403, and the client- and
// server-error groups per endpoint and status.

#include "core/text.hpp"
#include "core/url.hpp"
#include "intelligence/rules.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <tuple>

namespace norvanta::intelligence {

namespace {

constexpr std::int64_t kRefreshWindowMs = 5000;

bool has_status(const TrafficEvent& e, std::uint16_t status) {
  return e.response && e.response->status_code == status;
}

struct StatusGroup {
  std::string method;
  std::string path;
  std::uint16_t status = 0;
  std::vector<const TrafficEvent*> events;
};

// Groups in first-appearance order, keyed by (method, path, status).
std::vector<StatusGroup> status_groups(const EventList& events, std::initializer_list<std::uint16_t> statuses) {
  std::vector<StatusGroup> groups;
  std::map<std::tuple<std::string, std::string, std::uint16_t>, std::size_t> index;
  for (const auto& e : events) {
    if (!e.response) continue;
    const std::uint16_t status = e.response->status_code;
    if (std::find(statuses.begin(), statuses.end(), status) == statuses.end()) continue;
    auto [method, path] = endpoint_key(e);
    auto key = std::make_tuple(method, path, status);
    auto [it, inserted] = index.try_emplace(key, groups.size());
    if (inserted) groups.push_back({std::move(method), std::move(path), status, {}});
    groups[it->second].events.push_back(&e);
  }
  return groups;
}

FindingDraft group_draft(const StatusGroup& g, FindingSeverity severity) {
  const auto n = g.events.size();
  FindingDraft d;
  d.category = FindingCategory::Api;
  d.severity = severity;
  d.title = fmt::format("HTTP {} on {} {}", g.status, g.method, g.path);
  d.summary =
      fmt::format("{} to {} {} returned HTTP {}.", count_text(n, "request", "requests"), g.method, g.path, g.status);
  d.facts = {d.summary};
  d.occurrence_count = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(n));
  d.session_id = g.events.front()->session_id;
  for (const auto* e : g.events) push_unique(d.related_request_ids, e->id);
  return d;
}

Finding client_error_finding_text(const StatusGroup& g) {
  FindingDraft d = group_draft(g, g.status == 429 ? FindingSeverity::Medium : FindingSeverity::Low);
  if (g.status == 429) {
    for (const auto* e : g.events) {
      if (const auto* h = find_header(e->response->headers, "Retry-After")) {
        d.facts.push_back(
            fmt::format("A Retry-After header value of \"{}\" was present on at least one response.", h->value));
        break;
      }
    }
    d.inferences = {"Potential rate limiting."};
    d.recommendations = {"Honor the Retry-After header and back off before retrying."};
    d.confidence = confidence_new(0.55F,
                                  "HTTP 429 is the standard status for rate limiting, but the exact policy triggering "
                                  "it is not visible from client-side capture.");
  }
  return build_finding(std::move(d));
}

Finding server_error_finding_text(const StatusGroup& g) {
  FindingDraft d = group_draft(g, FindingSeverity::High);
  d.inferences = {"Potential server-side failure."};
  d.confidence = confidence_new(0.5F,
                                "Multiple failures at the same endpoint were observed, but the underlying server-side "
                                "cause cannot be determined from client-side capture alone.");
  return build_finding(std::move(d));
}

Finding forbidden_finding_text(const TrafficEvent& e) {
  const auto& m = e.request.method;
  const auto p = path_in_text(e.request.url);
  FindingDraft d = event_draft(e, FindingCategory::Auth, FindingSeverity::Medium);
  d.title = fmt::format("HTTP 403 on {} {}", m, p);
  d.summary = fmt::format("{} {} returned HTTP 403 (Forbidden).", m, p);
  d.facts = {fmt::format("Observed authorization failure (403) for {} {}.", m, p)};
  return build_finding(std::move(d));
}

}  // namespace

bool is_token_refresh_url(std::string_view path) {
  const std::string lowered = ascii_lower(path);
  return lowered.find("refresh") != std::string::npos || lowered.find("token") != std::string::npos;
}

std::optional<std::int64_t> refresh_correlation_window(const TrafficEvent& failing, const TrafficEvent& candidate) {
  if (!has_status(candidate, 200)) return std::nullopt;
  if (!is_token_refresh_url(url_path(candidate.request.url))) return std::nullopt;
  const auto total = candidate.response->timing.total_ms;
  if (!total) return std::nullopt;
  // A total too large for a time span cannot be a refresh just before the failure.
  double rounded = std::isnan(*total) ? 0.0 : std::round(*total);
  if (std::fabs(rounded) > 1e12) return std::nullopt;
  const Timestamp completed = candidate.request.timestamp + std::chrono::milliseconds(static_cast<std::int64_t>(rounded));
  const std::int64_t gap = whole_ms_between(completed, failing.request.timestamp);
  if (gap < 0 || gap > kRefreshWindowMs) return std::nullopt;
  return gap;
}

FindingList unauthorized_findings(const EventList& events) {
  FindingList out;
  for (const auto& e : events) {
    if (!has_status(e, 401)) continue;
    const auto& m = e.request.method;
    const auto p = path_in_text(e.request.url);
    FindingDraft d = event_draft(e, FindingCategory::Auth, FindingSeverity::Medium);
    d.title = fmt::format("HTTP 401 on {} {}", m, p);
    d.summary = fmt::format("{} {} returned HTTP 401 (Unauthorized).", m, p);
    d.facts = {fmt::format("{} {} returned HTTP 401.", m, p)};

    const TrafficEvent* refresh = nullptr;
    std::int64_t best_gap = 0;
    for (const auto& c : events) {
      if (c.id == e.id || c.session_id != e.session_id) continue;
      auto gap = refresh_correlation_window(e, c);
      if (gap && (!refresh || *gap < best_gap)) {
        refresh = &c;
        best_gap = *gap;
      }
    }
    if (!refresh) {
      d.inferences = {"Authentication failure with no clearly correlated cause found nearby."};
      d.confidence = confidence_new(
          0.15F, "No token refresh or other correlated request was found in the time window immediately before this failure.");
    } else {
      const double seconds = static_cast<double>(best_gap) / 1000.0;
      d.facts.push_back(fmt::format("A token refresh request ({} {}) completed {:.1f}s earlier.",
                                    refresh->request.method, path_in_text(refresh->request.url), seconds));
      d.inferences = {"The request may have used an outdated token."};
      d.recommendations = {"Verify token propagation between the refresh and the failing request."};
      push_unique(d.related_request_ids, refresh->id);
      float x = std::clamp(static_cast<float>(best_gap) / 5000.0F, 0.0F, 1.0F);
      float score = std::min(std::clamp(0.35F + 0.35F * (1.0F - x), 0.0F, 1.0F), 0.74F);
      d.confidence = confidence_new(
          score, fmt::format("A token refresh completed {:.1f}s before this failure \u2014 a plausible but unconfirmed "
                             "timing correlation, never a proven cause.",
                             seconds));
    }
    out.push_back(build_finding(std::move(d)));
  }
  return out;
}

FindingList forbidden_findings(const EventList& events) {
  FindingList out;
  for (const auto& e : events) {
    if (has_status(e, 403)) out.push_back(forbidden_finding_text(e));
  }
  return out;
}

FindingList client_error_findings(const EventList& events) {
  FindingList out;
  for (const auto& g : status_groups(events, {400, 404, 409, 422, 429})) out.push_back(client_error_finding_text(g));
  return out;
}

FindingList server_error_findings(const EventList& events) {
  FindingList out;
  for (const auto& g : status_groups(events, {500, 502, 503, 504})) out.push_back(server_error_finding_text(g));
  return out;
}

}  // namespace norvanta::intelligence
