#include "intelligence/lookups.hpp"

#include "intelligence/rules.hpp"

#include "analysis/analytics_query.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/url_mask.hpp"

#include <algorithm>
#include <chrono>

namespace norvanta::intelligence {

const storage::Header* find_header(const std::vector<storage::Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equals_ignore_ascii_case(header.name, name)) return &header;
  }
  return nullptr;
}

std::string url_in_text(std::string_view url) { return mask_url_values(url); }

std::string path_in_text(std::string_view url) { return mask_url_values(url_path(url)); }

std::pair<std::string, std::string> endpoint_key(const TrafficEvent& event) {
  std::string method = event.request.method;
  for (auto& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return {std::move(method), mask_url_values(analysis::normalize_path(url_path(event.request.url)))};
}

std::vector<const TrafficEvent*> sort_by_request_time(const EventList& events) {
  std::vector<const TrafficEvent*> ordered;
  ordered.reserve(events.size());
  for (const auto& e : events) ordered.push_back(&e);
  std::stable_sort(ordered.begin(), ordered.end(), [](const TrafficEvent* a, const TrafficEvent* b) {
    return a->request.timestamp < b->request.timestamp;
  });
  return ordered;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

FindingDraft event_draft(const TrafficEvent& e, FindingCategory category, FindingSeverity severity) {
  FindingDraft d;
  d.category = category;
  d.severity = severity;
  d.session_id = e.session_id;
  d.request_id = e.id;
  d.related_request_ids = {e.id};
  return d;
}

std::int64_t whole_ms_between(Timestamp from, Timestamp to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace norvanta::intelligence
