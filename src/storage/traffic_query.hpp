#pragma once
// The traffic listing: one page of light event summaries (bodies DEFERRED, child lists empty)
// matching a filter, optionally within one session, in one of six orders, with the total number
// of matches. The search-text parser that builds the filter lives in storage/traffic_search.hpp.

#include "core/uuid.hpp"
#include "storage/database.hpp"
#include "storage/traffic_json.hpp"
#include "storage/traffic_model.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvanta::storage {

// Every field narrows the listing when present (flags when true); all absent lists everything.
struct TrafficFilter {
  std::optional<std::uint16_t> status;      // response status equal
  std::optional<std::string> method;        // request method equal, upper-cased
  std::optional<std::string> host;          // request host contains
  std::optional<std::string> content_type;  // response or request content type contains
  std::optional<double> duration_min_ms;    // response total_ms at least
  std::optional<std::uint64_t> size_min_bytes;  // response size at least
  bool errors_only = false;                 // error state other than NONE
  std::optional<std::string> protocol;      // protocol equal to its normalised name
  std::optional<std::string> scheme;        // request scheme equal, lower-cased
  bool bookmarked_only = false;
  std::optional<std::string> free_text;     // URL, host, method, status or a content type contains
  std::optional<std::string> body_text;     // a LOADED request or response body contains
  bool operator==(const TrafficFilter&) const = default;
};

enum class TrafficSortField { Timestamp, Method, Status, Size, Duration, Host };

struct TrafficPage {
  std::vector<TrafficEvent> events;
  std::uint64_t total = 0;  // matches, regardless of offset and limit
};

// Bounds a page size to 1..500.
std::uint64_t effective_page_limit(std::uint64_t limit);

// "h1"/"http1"/"http1.1"/"http/1.1" -> HTTP1, "h2"/"http2"/"http/2" -> HTTP2, "ws"/"websocket" ->
// WEB_SOCKET, "sse" -> SSE, "grpc" -> GRPC; anything else its lower-cased text upper-cased.
std::string normalise_protocol_filter(std::string_view text);

// Rows that cannot be mapped (a column of the wrong type) are left out and a stepping failure ends
// the page early, while the total still counts them; text that is not UTF-8 reads with U+FFFD. Holds the database lock for the count and the page together.
StorageResult<TrafficPage> query_traffic_events(const SharedDatabase& database, const std::optional<Uuid>& session_id,
                                                const TrafficFilter& filter, TrafficSortField sort, bool descending,
                                                std::uint64_t offset, std::uint64_t limit);

template <class J>
J traffic_page_json(const TrafficPage& page) {
  J out = J::object();
  out["events"] = traffic_event_list_json<J>(page.events);
  out["total"] = page.total;
  return out;
}

}  // namespace norvanta::storage
