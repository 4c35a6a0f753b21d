// The timing and size families: how an exchange spent its time, exchanges over the slow
// threshold, and responses over the large-response threshold.

#include "core/text.hpp"
#include "core/url.hpp"
#include "intelligence/rules.hpp"

#include <fmt/format.h>

namespace norvanta::intelligence {

namespace {

constexpr double kConnectLimitMs = 2000.0;
constexpr double kDelayMinimumMs = 1000.0;
constexpr double kDelayShare = 0.6;
constexpr double kDownloadMinimumMs = 1000.0;
constexpr std::uint64_t kDownloadSizeBytes = 262144;

bool at_least(const std::optional<double>& value, double bound) { return value && *value >= bound; }

std::optional<Finding> timing_finding(const TrafficEvent& e) {
  const auto& m = e.request.method;
  const auto p = path_in_text(e.request.url);
  const bool transport_failed = e.error_state == storage::ErrorState::TransportFailure;
  const bool slow_connect = e.response && at_least(e.response->timing.connect_ms, kConnectLimitMs);
  if (transport_failed || slow_connect) {
    FindingDraft d = event_draft(e, FindingCategory::Network, FindingSeverity::High);
    d.title = fmt::format("Connection establishment issue on {} {}", m, p);
    d.summary = fmt::format(
        "{} {} showed signs of a connection-establishment problem rather than a slow server response.", m, p);
    if (transport_failed && !e.response) {
      d.facts.push_back(fmt::format(
          "{} {} failed at the transport level (connection reset, timeout, or DNS failure) before a response was "
          "received.",
          m, p));
    } else if (transport_failed) {
      d.facts.push_back(fmt::format(
          "{} {} failed at the transport level (connection reset or timeout) after its response had begun (HTTP {}).",
          m, p, e.response->status_code));
    }
    if (e.response && e.response->timing.connect_ms) {
      d.facts.push_back(fmt::format("Connection establishment (connect_ms) took {:.0f}ms.", *e.response->timing.connect_ms));
    }
    d.inferences = {"Potential network path or connection-establishment problem, distinct from a slow server response."};
    d.recommendations = {"Investigate network path/connection latency (DNS, TCP handshake, TLS negotiation) to this host."};
    d.confidence = confidence_new(0.5F,
                                  "Connect-phase timing and/or a transport-level failure were observed, but the exact "
                                  "cause (DNS, routing, firewall, server availability) is not visible from this capture.");
    return build_finding(std::move(d));
  }
  if (!e.response) return std::nullopt;
  const auto& t = e.response->timing;
  if (t.waiting_ms && t.total_ms && *t.total_ms > 0.0 && *t.waiting_ms >= kDelayMinimumMs &&
      *t.waiting_ms / *t.total_ms >= kDelayShare) {
    FindingDraft d = event_draft(e, FindingCategory::Performance, FindingSeverity::Medium);
    d.title = fmt::format("Server response delay on {} {}", m, p);
    d.summary = fmt::format("Most of {} {}'s duration occurred before the first byte was received.", m, p);
    d.facts = {fmt::format("Time to first byte was {:.0f}ms out of {:.0f}ms total.", *t.waiting_ms, *t.total_ms)};
    d.inferences = {"Potential server-side processing delay, rather than a slow download."};
    d.recommendations = {"Investigate server-side processing latency for this endpoint."};
    d.confidence = confidence_new(0.55F,
                                  "Time-to-first-byte dominated the total duration, but the actual server-side cause "
                                  "(database query, downstream call, cold start) is not visible from client-side capture.");
    return build_finding(std::move(d));
  }
  if (at_least(t.response_ms, kDownloadMinimumMs) && e.response->size_bytes >= kDownloadSizeBytes) {
    FindingDraft d = event_draft(e, FindingCategory::Performance, FindingSeverity::Low);
    d.title = fmt::format("Slow download on {} {}", m, p);
    d.summary = fmt::format("{} {}'s duration was dominated by downloading a large response body.", m, p);
    d.facts = {fmt::format("Download phase took {:.0f}ms for a {}-byte response.", *t.response_ms, e.response->size_bytes)};
    d.inferences = {"Potential large-payload download time, rather than server processing delay."};
    d.recommendations = {"Consider pagination, compression, or reducing payload size to cut download time."};
    d.confidence = confidence_new(
        0.55F, "The download phase accounted for most of the measured duration relative to a sizeable response body.");
    return build_finding(std::move(d));
  }
  return std::nullopt;
}

Finding slow_request_finding_text(const TrafficEvent& e, const storage::MetricThresholds& thresholds) {
  const auto& m = e.request.method;
  const auto p = path_in_text(e.request.url);
  const auto& t = e.response->timing;
  FindingDraft d = event_draft(e, FindingCategory::Performance, FindingSeverity::Medium);
  d.title = fmt::format("Slow request: {} {}", m, p);
  d.summary = fmt::format("{} {} took {:.0f}ms, exceeding the configured slow threshold of {:.0f}ms.", m, p, *t.total_ms,
                          thresholds.slow_ms);
  if (t.waiting_ms && t.response_ms) {
    d.facts = {fmt::format("TTFB = {:.2f}s, Download = {:.0f}ms.", *t.waiting_ms / 1000.0, *t.response_ms)};
    if (*t.waiting_ms >= *t.response_ms) {
      d.inferences = {"Most of the delay occurs before first byte."};
      d.recommendations = {"Investigate server-side processing latency for this endpoint."};
    } else {
      d.inferences = {"Most of the delay occurs during body download."};
      d.recommendations = {"Consider pagination, compression, or reducing payload size to cut download time."};
    }
    d.confidence =
        confidence_new(0.5F, "The TTFB/download split indicates where time was spent, but not the specific backend cause.");
  } else {
    d.facts = {fmt::format(
        "Total duration was {:.0f}ms; a TTFB/download breakdown was not available for this request.", *t.total_ms)};
    d.inferences = {
        "The delay's phase (connection, server processing, or download) could not be broken down from available timing."};
    d.confidence = confidence_new(0.2F, "Timing detail needed to localize the delay was not captured for this request.");
  }
  return build_finding(std::move(d));
}

Finding large_response_finding_text(const TrafficEvent& e, const storage::MetricThresholds& thresholds) {
  const auto& m = e.request.method;
  const auto p = path_in_text(e.request.url);
  const auto& r = *e.response;
  FindingDraft d = event_draft(e, FindingCategory::Performance, FindingSeverity::Low);
  d.title = fmt::format("Large response: {} {}", m, p);
  d.summary = fmt::format("{} {} returned a {}-byte response, exceeding the configured large-response threshold of {}.",
                          m, p, r.size_bytes, count_text(thresholds.large_bytes, "byte", "bytes"));
  d.facts = {fmt::format("Response size was {} (content type: {}).", count_text(r.size_bytes, "byte", "bytes"),
                         r.content_type ? *r.content_type : std::string("unknown"))};
  if (r.timing.total_ms) d.facts.push_back(fmt::format("Total duration was {:.0f}ms.", *r.timing.total_ms));
  d.inferences = {
      "This response may be larger than necessary for its purpose, but that cannot be confirmed without knowing the "
      "client's actual needs."};
  d.recommendations = {"Consider pagination, field selection, or compression to reduce response size.",
                       "Consider caching this response client-side if its content changes infrequently."};
  d.confidence = confidence_new(0.3F, "Size alone does not establish inefficiency \u2014 some responses are legitimately large.");
  return build_finding(std::move(d));
}

}  // namespace

FindingList timing_findings(const EventList& events) {
  FindingList out;
  for (const auto& e : events) {
    if (auto f = timing_finding(e)) out.push_back(std::move(*f));
  }
  return out;
}

FindingList slow_request_findings(const EventList& events, const storage::MetricThresholds& thresholds) {
  FindingList out;
  for (const auto& e : events) {
    if (e.response && at_least(e.response->timing.total_ms, thresholds.slow_ms)) {
      out.push_back(slow_request_finding_text(e, thresholds));
    }
  }
  return out;
}

FindingList large_response_findings(const EventList& events, const storage::MetricThresholds& thresholds) {
  FindingList out;
  for (const auto& e : events) {
    if (e.response && e.response->size_bytes >= thresholds.large_bytes) {
      out.push_back(large_response_finding_text(e, thresholds));
    }
  }
  return out;
}

}  // namespace norvanta::intelligence
