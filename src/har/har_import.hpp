#pragma once
// HAR import: a HAR document text turned into new traffic events of one session, and storing them
// with the session's counters raised.
//
// Each entry becomes an event with a fresh id, process source "HAR Import" and the entry's comment
// as notes; its request time is read as RFC 3339 into UTC (the import time when unreadable), the
// URL gives scheme, host and port (the scheme's default port, 80 when unparsable), a leading
// "HTTP/" is stripped from the version, content with encoding exactly "base64" is decoded, and a
// timing is kept only when it is 0 or more. `time` is the record's time; `ssl` (or, when absent,
// `_tunnel_ssl`) its handshake, and `_tcp_connect` (or `connect` less the `ssl` inside it) its
// connect time; a phase named in `_unmeasured` is absent. A request that announces a body (a bodySize above 0,
// a Content-Length above 0 or a Transfer-Encoding) whose text the file does not carry is stored
// as a body not captured, with a reason that names the announced size. A response's `_error`
// gives the event's errors (one a line) and makes it a TRANSPORT_FAILURE whatever its status. A
// CONNECT entry with status 0 and the tunnel's status text is a tunnel's record as this system
// writes it: its pseudo-response is kept, with the content's comment as the note of its
// unavailable body, and it failed only when `_error` says so. Any other status 0 means no
// response (TRANSPORT_FAILURE), 400 and above HTTP_ERROR. Nothing within one entry fails.

#include "core/json_text.hpp"
#include "core/uuid.hpp"
#include "har/har_error.hpp"
#include "har/har_model.hpp"
#include "storage/database.hpp"
#include "storage/session_model.hpp"
#include "storage/traffic_model.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::har {

// The largest document text accepted, in bytes of its UTF-8 form (200 MiB).
inline constexpr std::size_t kHarImportLimitBytes = 209'715'200;

struct HarImportResult {
  storage::NetworkSession session;  // read back after the import
  std::uint64_t imported_count = 0;
};

template <class J>
J har_import_result_json(const HarImportResult& result) {
  J out = J::object();
  out["session"] = storage::network_session_json<J>(result.session);
  out["imported_count"] = result.imported_count;
  return out;
}

// The events of every entry in document order, for the session; nothing is stored. A text above
// the limit fails before reading ("HAR file exceeds the 200 MB import limit"), a text that is not
// a HAR document with "Invalid HAR file: {reading error}".
std::expected<std::vector<storage::TrafficEvent>, HarError> parse_har_import(std::string_view text,
                                                                             const Uuid& session_id);

storage::TrafficEvent har_entry_to_traffic_event(HarEntry&& entry, const Uuid& session_id);

// Stores the events in document order, each group together with the atomic increment of its
// session's counters (never a rewrite of them), so that the counters always match the events that
// are stored, also when capture writes into the session meanwhile or a later event fails. Events
// are committed in groups, each event in a savepoint of its own: the first event that cannot be
// stored ends the import, and the events before it stay stored and counted. Each group is listed
// and indexed by its own step, as capture does, so that the store is fully indexed when the import
// answers. Then sets the session's updated time and reads it back. A session made for the import
// (`ImportInto::session_being_written`, session_repository.hpp) is listed once the steps end,
// whole or with the events before a refused one; one whose import `stop` ended (the program
// stopping) stays unlisted, and goes after the next start, as a copy stopped so does.
enum class ImportInto { listed_session, session_being_written };
storage::StorageResult<HarImportResult> store_har_import(const storage::SharedDatabase& database,
                                                         const Uuid& session_id,
                                                         const std::vector<storage::TrafficEvent>& events,
                                                         ImportInto into = ImportInto::listed_session,
                                                         const storage::StopEarly& stop = {});

}  // namespace norvanta::har
