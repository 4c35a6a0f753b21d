#pragma once
// Lookups the finding rules share: a header by name (ASCII case ignored), URLs and paths as finding
// texts write them, the endpoint key of an exchange (upper-cased method, normalised path), and an
// exchange's recorded time order.

#include "storage/traffic_model.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvanta::intelligence {

using storage::TrafficEvent;
using EventList = std::vector<TrafficEvent>;

// The first header whose name equals `name` ignoring ASCII case; none otherwise.
const storage::Header* find_header(const std::vector<storage::Header>& headers, std::string_view name);

// A request URL, or its path (`url_path`), as finding texts write it: finding texts name
// parameters but never copy their values, so each query value and a fragment are masked.
std::string url_in_text(std::string_view url);
std::string path_in_text(std::string_view url);

// (method with a-z upper-cased, normalize_path of url_path of the URL, values masked as in texts).
std::pair<std::string, std::string> endpoint_key(const TrafficEvent& event);

// The events in ascending request time, equal times keeping their input order.
std::vector<const TrafficEvent*> sort_by_request_time(const EventList& events);

// Lower-cases A-Z only.
std::string ascii_lower(std::string_view text);

// Whole milliseconds from `from` to `to`, truncated toward zero.
std::int64_t whole_ms_between(Timestamp from, Timestamp to);

}  // namespace norvanta::intelligence
