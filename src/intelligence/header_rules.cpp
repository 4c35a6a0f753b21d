// Header hygiene of successful responses, endpoints answering with several content types, and
// redirect chains reconstructed from Location headers.

#include "core/text.hpp"
#include "core/url.hpp"
#include "intelligence/rules.hpp"

#include <fmt/format.h>

#include <map>

namespace norvanta::intelligence {

namespace {

constexpr std::uint64_t kCompressionMinBytes = 8192;
constexpr std::int64_t kRedirectHopWindowMs = 5000;

Finding hygiene_finding(const TrafficEvent& e, std::string title, std::string summary, std::string fact,
                        std::string inference, std::string recommendation, Confidence confidence) {
  FindingDraft d = event_draft(e, FindingCategory::Api, FindingSeverity::Info);
  d.title = std::move(title);
  d.summary = std::move(summary);
  d.facts = {std::move(fact)};
  d.inferences = {std::move(inference)};
  d.recommendations = {std::move(recommendation)};
  d.confidence = std::move(confidence);
  return build_finding(std::move(d));
}

bool is_redirect(const TrafficEvent& e) {
  return e.response && e.response->status_code >= 300 && e.response->status_code <= 399;
}

std::optional<std::string> location_of(const TrafficEvent& e) {
  if (!is_redirect(e)) return std::nullopt;
  if (const auto* h = find_header(e.response->headers, "Location")) return h->value;
  return std::nullopt;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

Finding redirect_chain_finding(const std::vector<const TrafficEvent*>& chain) {
  const TrafficEvent& s = *chain.front();
  const auto p = path_in_text(s.request.url);
  double total = 0.0;
  for (const auto* e : chain) {
    if (e->response && e->response->timing.total_ms) total += *e->response->timing.total_ms;
  }
  const auto redirects = chain.size() - 1;
  FindingDraft d;
  d.category = FindingCategory::Protocol;
  d.severity = FindingSeverity::Low;
  d.title = fmt::format("Redirect chain from {} {}", s.request.method, p);
  d.summary = fmt::format("{} {} was redirected {} before reaching a final response.", s.request.method, p,
                          count_text(redirects, "time", "times"));
  d.facts = {fmt::format("{} observed, totaling approximately {:.0f}ms across the chain.",
                         count_text(redirects, "redirect", "redirects"), total)};
  d.inferences = {"This redirect chain may add unnecessary round-trip latency."};
  d.recommendations = {"Consider pointing the client directly at the final URL to avoid the redirect round-trips."};
  d.confidence = confidence_new(0.6F,
                                "The chain was reconstructed from each response's Location header matching the next "
                                "request's URL within a short time window \u2014 not an explicit link captured at "
                                "proxy time.");
  d.session_id = s.session_id;
  for (const auto* e : chain) push_unique(d.related_request_ids, e->id);
  return build_finding(std::move(d));
}

}  // namespace

FindingList header_hygiene_findings(const EventList& events) {
  FindingList out;
  for (const auto& e : events) {
    if (!e.response || e.response->status_code < 200 || e.response->status_code > 299 || e.response->size_bytes == 0) {
      continue;
    }
    const auto& m = e.request.method;
    const auto p = path_in_text(e.request.url);
    const auto size = e.response->size_bytes;
    if (!find_header(e.response->headers, "Content-Type")) {
      out.push_back(hygiene_finding(
          e, fmt::format("Missing Content-Type on {} {}", m, p),
          fmt::format("{} {}'s response had a body but no Content-Type header.", m, p),
          fmt::format("{} {} returned a {}-byte body with no Content-Type header.", m, p, size),
          "Potential improvement: clients may not reliably parse this response without an explicit content type.",
          "Consider adding an explicit Content-Type header.",
          confidence_new(0.4F, "A missing Content-Type header is directly observed; whether it causes a real problem "
                               "depends on the client, which is not visible here.")));
    }
    if (!find_header(e.response->headers, "Cache-Control")) {
      out.push_back(hygiene_finding(
          e, fmt::format("Missing Cache-Control on {} {}", m, p),
          fmt::format("{} {}'s response had no Cache-Control header.", m, p),
          fmt::format("{} {} returned no Cache-Control header.", m, p),
          "Potential improvement: without explicit caching directives, clients and intermediaries may fall back to "
          "inconsistent default caching behavior.",
          "Consider adding a Cache-Control header so clients and intermediaries know how to cache this response.",
          confidence_new(0.35F, "A missing Cache-Control header is directly observed; whether caching is even "
                                "desirable for this endpoint is not knowable from capture alone.")));
    }
    if (size >= kCompressionMinBytes && find_header(e.request.headers, "Accept-Encoding") &&
        !find_header(e.response->headers, "Content-Encoding")) {
      out.push_back(hygiene_finding(
          e, fmt::format("Missing compression on {} {}", m, p),
          fmt::format("{} {}'s client advertised Accept-Encoding, but the response was not compressed.", m, p),
          fmt::format("The request sent an Accept-Encoding header, but the {}-byte response had no Content-Encoding "
                      "header.",
                      size),
          "Potential improvement: this response could likely be served compressed to reduce transfer size.",
          "Consider enabling response compression (e.g. gzip/br) for this endpoint.",
          confidence_new(0.45F, "The client explicitly advertised compression support and none was used; whether "
                                "compression is practical for this content type is not knowable from capture alone.")));
    }
  }
  return out;
}

FindingList content_type_findings(const EventList& events) {
  struct Group {
    std::pair<std::string, std::string> key;
    std::vector<const TrafficEvent*> events;
  };
  std::vector<Group> groups;  // first-appearance order
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const auto& e : events) {
    if (!e.response) continue;
    auto key = endpoint_key(e);
    auto [it, inserted] = index.try_emplace(key, groups.size());
    if (inserted) groups.push_back({std::move(key), {}});
    groups[it->second].events.push_back(&e);
  }
  FindingList out;
  for (const auto& g : groups) {
    std::vector<std::string> types;
    for (const auto* e : g.events) {
      const auto& type = e->response->content_type;
      if (type && std::find(types.begin(), types.end(), *type) == types.end()) types.push_back(*type);
    }
    if (types.size() < 2) continue;
    const auto& [km, kp] = g.key;
    FindingDraft d;
    d.category = FindingCategory::Api;
    d.severity = FindingSeverity::Low;
    d.title = fmt::format("Unexpected response content type on {} {}", km, kp);
    d.summary = fmt::format("{} {} returned {} different content types across observed requests.", km, kp, types.size());
    for (const auto& type : types) d.facts.push_back(fmt::format("Observed content type: {}.", type));
    d.inferences = {
        "This endpoint's response shape may not be stable across requests, but this could also reflect legitimate "
        "content negotiation."};
    d.recommendations = {
        "Verify whether this endpoint's response shape is expected to vary, and update client-side parsing accordingly "
        "if not."};
    d.confidence = confidence_new(0.4F,
                                  "Differing content types were directly observed; whether this indicates a real "
                                  "contract problem or intentional negotiation is not knowable from capture alone.");
    d.session_id = g.events.front()->session_id;
    for (const auto* e : g.events) push_unique(d.related_request_ids, e->id);
    out.push_back(build_finding(std::move(d)));
  }
  return out;
}

FindingList redirect_chain_findings(const EventList& events) {
  const auto ordered = sort_by_request_time(events);
  std::vector<bool> visited(ordered.size(), false);
  FindingList out;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (visited[i] || !is_redirect(*ordered[i])) continue;
    const TrafficEvent& start = *ordered[i];
    std::vector<std::size_t> chain{i};
    auto pending = location_of(start);
    while (pending) {
      const std::size_t last = chain.back();
      const auto wanted = without_trailing_slashes(*pending);
      std::optional<std::size_t> hop;
      for (std::size_t j = last + 1; j < ordered.size(); ++j) {
        const TrafficEvent& candidate = *ordered[j];
        if (visited[j] || candidate.session_id != start.session_id) continue;
        if (whole_ms_between(ordered[last]->request.timestamp, candidate.request.timestamp) > kRedirectHopWindowMs) continue;
        if (without_trailing_slashes(candidate.request.url) != wanted) continue;
        hop = j;
        break;
      }
      if (!hop) break;
      chain.push_back(*hop);
      pending = location_of(*ordered[*hop]);
    }
    if (chain.size() <= 2) continue;
    std::vector<const TrafficEvent*> members;
    for (auto position : chain) {
      visited[position] = true;
      members.push_back(ordered[position]);
    }
    out.push_back(redirect_chain_finding(members));
  }
  return out;
}

}  // namespace norvanta::intelligence
