#pragma once
// The row <-> record edge of the traffic tables: the four-column form of a `Body`, the strict
// column readings every traffic reader shares, and the binders for optional values.
//
// Readings refuse a value of the wrong storage class (a NULL where text is required, a REAL in an
// integer column, text that is not UTF-8) with a `Database` error naming the column.

#include "storage/database.hpp"
#include "storage/traffic_model.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::storage {

struct BodyColumns {
  std::string_view kind;        // "EMPTY", "LOADED", "DEFERRED" or "UNAVAILABLE"
  const Bytes* bytes = nullptr;  // the bytes of a LOADED body, else none (NULL)
  std::int64_t size = 0;
  std::optional<std::string_view> reason;
};

// EMPTY: ("EMPTY", NULL, 0, NULL); LOADED: (bytes as a blob, even when empty; declared size);
// DEFERRED: (NULL, size); UNAVAILABLE: (NULL, 0, reason). Views into `body`.
BodyColumns body_to_columns(const Body& body);
// Binds the four columns at first_index .. first_index + 3; the body's bytes are read where they
// lie, so `body` must outlive the statement's run.
void bind_body_columns(Statement& statement, int first_index, const Body& body);

// Kind compared exactly: "LOADED" with bytes (a zero-length blob counts) -> LOADED, without ->
// DEFERRED; "DEFERRED" -> DEFERRED; "UNAVAILABLE" -> its reason or "Unknown"; anything else EMPTY.
Body body_from_columns(std::string_view kind, std::optional<Bytes> bytes, std::int64_t size,
                       std::optional<std::string> reason);

// RFC 3339 with any offset, in UTC; no time when the text does not parse.
std::optional<Timestamp> parse_stored_time(const std::optional<std::string>& text);

// Strict readings of one column of the current row.
StorageResult<std::string> read_required_text(const Statement& row, int index);
StorageResult<std::optional<std::string>> read_optional_text(const Statement& row, int index);
StorageResult<std::int64_t> read_required_integer(const Statement& row, int index);
StorageResult<std::optional<std::int64_t>> read_optional_integer(const Statement& row, int index);
StorageResult<std::optional<bool>> read_optional_flag(const Statement& row, int index);
StorageResult<std::optional<double>> read_optional_real(const Statement& row, int index);
StorageResult<std::optional<Bytes>> read_optional_blob(const Statement& row, int index);

// Reads the four body columns starting at first_index (kind, bytes, size, reason).
StorageResult<Body> read_body_columns(const Statement& row, int first_index);

// Record readings of a run of columns starting at `first_index`; each fails with the first column
// that does not fit its reading.
//
// session_id, protocol, error_state, process_source, notes: into `event` (an unknown protocol
// reads as HTTP1, an unknown error state as NONE, a malformed session id as the nil id).
StorageResult<void> read_event_columns(const Statement& row, int first_index, TrafficEvent& event);
// method, url, scheme, host, port, http_version, content_type, timestamp, then with `with_body`
// the four body columns, then remote_addr, local_addr, reused_connection. Without body columns
// the body reads as DEFERRED of size 0 (loaded on demand); a timestamp that does not parse reads
// as now; connection info is present when any of its three columns is.
StorageResult<Request> read_request_columns(const Statement& row, int first_index, bool with_body);
// total_ms, dns_ms, connect_ms, tls_ms, request_ms, waiting_ms, response_ms.
StorageResult<Timing> read_timing_columns(const Statement& row, int first_index);

// Unwraps a reading inside a function returning StorageResult<...>: declares `var` with the value
// or returns the error.
#define NV_READ(var, expr)                                     \
  auto var##_read = (expr);                                    \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto var = std::move(*var##_read)

// Steps through every row of `statement`; the first row that does not read fails the whole list.
template <class T, class ReadRow>
StorageResult<std::vector<T>> read_all_rows(Statement& statement, ReadRow&& read_row) {
  std::vector<T> rows;
  while (true) {
    NV_READ(has_row, statement.step());
    if (!has_row) return rows;
    NV_READ(item, read_row(statement));
    rows.push_back(std::move(item));
  }
}

// The page bound of every record list: 0 reads as 1, anything above 5000 as 5000.
std::uint32_t clamp_list_limit(std::uint32_t limit);

// Optional values as NULL when absent.
void bind_optional_text(Statement& statement, int index, const std::optional<std::string>& value);
void bind_optional_flag(Statement& statement, int index, const std::optional<bool>& value);
void bind_optional_real(Statement& statement, int index, const std::optional<double>& value);
void bind_optional_time(Statement& statement, int index, const std::optional<Timestamp>& value);

}  // namespace norvanta::storage
