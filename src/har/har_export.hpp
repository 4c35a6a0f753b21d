#pragma once
// HAR export: stored traffic events as one HAR 1.2 document text, optionally sanitised, and the
// gathering of every event of a session in request-time order.
//
// Sanitising replaces with "[REDACTED]" every cookie value and every value under a credential name,
// in headers, URLs, form fields and JSON bodies (har_sanitize.hpp); other body text is written
// as captured. A response body without stored bytes keeps its recorded size.
//
// `time` is the record's time (-1 when not recorded, 0 without a response), and the timings add up
// to it as HAR 1.2 reads them (ssl inside connect, -1 left out; blocked is what no phase covers).
// send, wait and receive are never negative (0, named in `_unmeasured`, when not measured), the
// optional ones and header sizes -1 when not known. What the record holds that HAR has no place
// for goes into extensions: the connect time without the handshake (`_tcp_connect`), and a
// decrypted tunnel's set-up before its first request (`_tunnel_ssl`), which no time includes.

#include "core/uuid.hpp"
#include "har/har_error.hpp"
#include "har/har_model.hpp"
#include "har/har_sanitize.hpp"
#include "storage/database.hpp"
#include "storage/traffic_model.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvanta::har {

// Events listed per page when a session is gathered.
inline constexpr std::uint64_t kExportPageSize = 500;

// The entry of one event: timestamps as RFC 3339 in UTC with "+00:00", httpVersion "HTTP/" + the
// request's version, -1 for header sizes and blocked; serverIPAddress left out when unknown or empty.
// The record's error texts go in `response._error`, one a line (left out without errors); a
// tunnel keeps its status 0 and status text, and its note as the content's comment.
HarEntry har_entry_from_event(const storage::TrafficEvent& event, bool sanitize);

// The next event to export, or none once every event has been given.
using ExportEventSource = std::function<storage::StorageResult<std::optional<storage::TrafficEvent>>()>;
// Why an export stopped: reading an event failed, or the text could not be built.
using HarExportFailure = std::variant<storage::StorageError, HarError>;

// The document of the events `next_event` gives, one entry per event in that order, in the
// two-space layout of har_writer.hpp, made a piece at a time on demand: the head with the first
// entry, each further entry, then the close. Only the event being written is held, and nothing
// runs between calls, so a caller that has to wait for its reader holds no thread meanwhile.
// WriteFailed only when memory for the text runs out. Not movable: the layout writes into it.
class HarDocumentWriter;
class HarDocumentPieces {
 public:
  HarDocumentPieces(ExportEventSource next_event, bool sanitize);
  ~HarDocumentPieces();
  HarDocumentPieces(const HarDocumentPieces&) = delete;
  HarDocumentPieces& operator=(const HarDocumentPieces&) = delete;

  // The next piece of the text, or none once the document is complete.
  std::expected<std::optional<std::string>, HarExportFailure> next();

 private:
  ExportEventSource next_event_;
  bool sanitize_;
  std::string piece_;
  std::unique_ptr<HarDocumentWriter> document_;
  bool done_ = false;
};

// The same document pushed out whole: `emit` receives each piece in order (and may take it away).
std::expected<void, HarExportFailure> write_har_document(const ExportEventSource& next_event, bool sanitize,
                                                         const std::function<void(std::string&)>& emit);

// The whole document of the events, in list order.
std::expected<std::string, HarError> build_har_document(const std::vector<storage::TrafficEvent>& events,
                                                        bool sanitize);

// Every event of the session, loaded in full one at a time, in request-time order then id. The
// events counted at the first call are listed in pages of 500 after the last position read, so
// none is skipped or repeated while capture adds events; the source ends once that many are given.
// A session that does not exist gives no events. An event deleted meanwhile fails with NotFound.
ExportEventSource session_export_events(const storage::SharedDatabase& database, const Uuid& session_id);
// All of them at once.
storage::StorageResult<std::vector<storage::TrafficEvent>> load_session_events_for_export(
    const storage::SharedDatabase& database, const Uuid& session_id);

}  // namespace norvanta::har
