#pragma once
// HAR export: stored traffic events as one HAR 1.2 document text, optionally sanitised, and the
// gathering of every event of a session in request-time order.
//
// Sanitising replaces the values of the headers authorization, cookie, set-cookie, x-api-key,
// api-key and access-token (the whole name, ASCII case ignored) and of every cookie with
// "[REDACTED]"; URLs, query strings and bodies are written unchanged. Times and timings that are
// absent or not finite are written as -1 ("not available"), so that every export reads back.

#include "core/uuid.hpp"
#include "har/har_error.hpp"
#include "har/har_model.hpp"
#include "storage/database.hpp"
#include "storage/traffic_model.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::har {

inline constexpr std::string_view kRedacted = "[REDACTED]";
// Events listed per page when a session is gathered.
inline constexpr std::uint64_t kExportPageSize = 500;

// True when the whole name equals a sensitive header name, ignoring ASCII case only.
bool is_sensitive_header_name(std::string_view name);

// The entry of one event: timestamps as RFC 3339 in UTC with "+00:00", httpVersion "HTTP/" + the
// request's version, -1 for header sizes, blocked and absent timings.
HarEntry har_entry_from_event(const storage::TrafficEvent& event, bool sanitize);

// The document of the events, one entry per event in list order, in the two-space layout of
// har_writer.hpp. WriteFailed only when memory for the text runs out.
std::expected<std::string, HarError> build_har_document(const std::vector<storage::TrafficEvent>& events,
                                                        bool sanitize);

// Every event of the session, loaded in full, in request-time order then id. The events counted
// at the start are read in pages of 500 after the last position read, so none is skipped or
// repeated while capture adds events; reading stops once that many are read. A session that does
// not exist gives no events. An event deleted meanwhile fails with NotFound.
storage::StorageResult<std::vector<storage::TrafficEvent>> load_session_events_for_export(
    const storage::SharedDatabase& database, const Uuid& session_id);

}  // namespace norvanta::har
