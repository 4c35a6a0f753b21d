#pragma once
// HAR export: stored traffic events as one HAR 1.2 document text, optionally sanitised, and the
// gathering of every event of a session in request-time order.
//
// Sanitising replaces with "[REDACTED]" the values of every cookie, of the credential headers and
// of the credential query parameters, in the URL and in the query string alike (har_sanitize.hpp);
// bodies are written unchanged. The timings send, wait and receive are never negative (0 when
// not known), the optional ones and header sizes -1 when not known, and `time` is the sum of the
// known timings, as HAR 1.2 asks.

#include "core/uuid.hpp"
#include "har/har_error.hpp"
#include "har/har_model.hpp"
#include "har/har_sanitize.hpp"
#include "storage/database.hpp"
#include "storage/traffic_model.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::har {

// Events listed per page when a session is gathered.
inline constexpr std::uint64_t kExportPageSize = 500;

// The entry of one event: timestamps as RFC 3339 in UTC with "+00:00", httpVersion "HTTP/" + the
// request's version, -1 for header sizes and blocked; serverIPAddress left out when unknown or empty.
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
