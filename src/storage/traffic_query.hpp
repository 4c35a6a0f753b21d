#pragma once
// The traffic listing: one page of light event summaries (bodies DEFERRED, child lists empty)
// matching a filter, optionally within one session, in one of six orders, with the total number
// of matches. The search-text parser that builds the filter lives in storage/traffic_search.hpp.
// Filters and orders are answered through indexes where one serves (a trigram index for URLs, the
// few distinct values of hosts, methods, statuses and content types, range indexes, the narrow
// listing table for counts within a session and by content type, scheme or protocol), always with
// the events and the order that testing every joined row would give. Free-text and body-text
// matches are collected once into a set of rows that the count and the page test. Rows stored
// since the capture writer last caught those indexes up are tested one by one. The count and the
// page are read in one transaction.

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
// the page early, while the total still counts them; text that is not UTF-8 reads with U+FFFD.
// Holds the database lock for the count and the page together.
StorageResult<TrafficPage> query_traffic_events(const SharedDatabase& database, const std::optional<Uuid>& session_id,
                                                const TrafficFilter& filter, TrafficSortField sort, bool descending,
                                                std::uint64_t offset, std::uint64_t limit);

// Where an event stands in its session's request-time order: its stored request timestamp, then its
// id. Reading a session in pages after such a position neither skips nor repeats an event while
// other events arrive.
struct SessionEventPosition {
  std::string timestamp;  // the stored column text
  std::string id;
  bool operator==(const SessionEventPosition&) const = default;
};

// The number of stored events of the session; a session being deleted or a copy not yet whole has
// none, and no positions below.
StorageResult<std::uint64_t> count_session_events(const SharedDatabase& database, const Uuid& session_id);

// Up to `limit` positions of the session's events after `after` (none: from the start), in
// request-time order then id. `session_size` picks the plan: a large session is read along the
// request-time index, a small one through the session index.
StorageResult<std::vector<SessionEventPosition>> list_session_event_positions(
    const SharedDatabase& database, const Uuid& session_id, const std::optional<SessionEventPosition>& after,
    std::uint64_t limit, std::uint64_t session_size);

// {"events", "total"}.
inline void write_traffic_page(JsonWriter& writer, const TrafficPage& page) {
  writer.object([&](ObjectWriter& out) {
    out.member("events", [&](JsonWriter& w) { write_traffic_events(w, page.events); });
    out.member("total", page.total);
  });
}

}  // namespace norvanta::storage
