#include "storage/traffic_columns.hpp"

#include "core/large_buffer.hpp"
#include "core/utf8.hpp"
#include "storage/sql_integer.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace norvanta::storage {
namespace {

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

StorageError column_type_error(const Statement& row, int index) {
  return StorageError::database(fmt::format("Invalid column type {} at index: {}, name: {}",
                                            storage_class_name(row.column_type(index)), index,
                                            row.column_name(index)));
}

// Text that is not UTF-8 (written by another tool or an older capture) reads with U+FFFD in
// place of the bad bytes, so that its event still lists and opens like any other.
StorageResult<std::string> text_of(const Statement& row, int index) {
  std::string text = row.column_text(index);
  if (!is_valid_utf8(text)) return utf8_lossy(text);
  return text;
}

}  // namespace

BodyColumns body_to_columns(const Body& body) {
  if (const auto* loaded = std::get_if<LoadedBody>(&body.value)) {
    return {"LOADED", &loaded->bytes, sql_integer(loaded->size_bytes), std::nullopt};
  }
  if (const auto* deferred = std::get_if<DeferredBody>(&body.value)) {
    return {"DEFERRED", nullptr, sql_integer(deferred->size_bytes), std::nullopt};
  }
  if (const auto* unavailable = std::get_if<UnavailableBody>(&body.value)) {
    return {"UNAVAILABLE", nullptr, 0, std::string_view(unavailable->reason)};
  }
  return {"EMPTY", nullptr, 0, std::nullopt};
}

void bind_body_columns(Statement& statement, int first_index, const Body& body) {
  const BodyColumns columns = body_to_columns(body);
  statement.bind(first_index, columns.kind);
  if (columns.bytes) {
    statement.bind_blob_in_place(first_index + 1, *columns.bytes);
  } else {
    statement.bind_null(first_index + 1);
  }
  statement.bind(first_index + 2, columns.size);
  if (columns.reason) {
    statement.bind(first_index + 3, *columns.reason);
  } else {
    statement.bind_null(first_index + 3);
  }
}

Body body_from_columns(std::string_view kind, std::optional<Bytes> bytes, std::int64_t size,
                       std::optional<std::string> reason) {
  const auto size_bytes = static_cast<std::uint64_t>(size);
  if (kind == "LOADED") {
    if (bytes) return {LoadedBody{std::move(*bytes), size_bytes}};
    return Body::deferred(size_bytes);
  }
  if (kind == "DEFERRED") return Body::deferred(size_bytes);
  if (kind == "UNAVAILABLE") return Body::unavailable(reason ? std::move(*reason) : std::string("Unknown"));
  return Body::empty();
}

std::uint32_t clamp_list_limit(std::uint32_t limit) {
  if (limit == 0) return 1;
  return limit >= 5000 ? 5000 : limit;
}

std::optional<Timestamp> parse_stored_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_time(*text);
}

StorageResult<std::string> read_required_text(const Statement& row, int index) {
  if (row.column_type(index) != SQLITE_TEXT) return std::unexpected(column_type_error(row, index));
  return text_of(row, index);
}

StorageResult<std::optional<std::string>> read_optional_text(const Statement& row, int index) {
  const int type = row.column_type(index);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return std::unexpected(column_type_error(row, index));
  auto text = text_of(row, index);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

StorageResult<std::int64_t> read_required_integer(const Statement& row, int index) {
  if (row.column_type(index) != SQLITE_INTEGER) return std::unexpected(column_type_error(row, index));
  return row.column_int64(index);
}

StorageResult<std::optional<std::int64_t>> read_optional_integer(const Statement& row, int index) {
  if (row.column_type(index) == SQLITE_NULL) return std::optional<std::int64_t>();
  if (row.column_type(index) != SQLITE_INTEGER) return std::unexpected(column_type_error(row, index));
  return std::optional<std::int64_t>(row.column_int64(index));
}

StorageResult<std::optional<bool>> read_optional_flag(const Statement& row, int index) {
  const int type = row.column_type(index);
  if (type == SQLITE_NULL) return std::optional<bool>();
  if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(row, index));
  return std::optional<bool>(row.column_int64(index) != 0);
}

StorageResult<std::optional<double>> read_optional_real(const Statement& row, int index) {
  const int type = row.column_type(index);
  if (type == SQLITE_NULL) return std::optional<double>();
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::unexpected(column_type_error(row, index));
  return std::optional<double>(row.column_double(index));
}

StorageResult<std::optional<Bytes>> read_optional_blob(const Statement& row, int index) {
  const int type = row.column_type(index);
  if (type == SQLITE_NULL) return std::optional<Bytes>();
  if (type != SQLITE_BLOB) return std::unexpected(column_type_error(row, index));
  const auto raw = row.column_blob(index);
  Bytes bytes;
  reserve_large(bytes, raw.size());
  bytes.assign(raw.begin(), raw.end());
  return std::optional<Bytes>(std::move(bytes));
}

StorageResult<Body> read_body_columns(const Statement& row, int first_index) {
  auto kind = read_required_text(row, first_index);
  if (!kind) return std::unexpected(kind.error());
  auto bytes = read_optional_blob(row, first_index + 1);
  if (!bytes) return std::unexpected(bytes.error());
  auto size = read_required_integer(row, first_index + 2);
  if (!size) return std::unexpected(size.error());
  auto reason = read_optional_text(row, first_index + 3);
  if (!reason) return std::unexpected(reason.error());
  return body_from_columns(*kind, std::move(*bytes), *size, std::move(*reason));
}

StorageResult<void> read_event_columns(const Statement& row, int first_index, TrafficEvent& event) {
  NV_READ(session_id, read_required_text(row, first_index));
  NV_READ(protocol, read_required_text(row, first_index + 1));
  NV_READ(error_state, read_required_text(row, first_index + 2));
  NV_READ(process_source, read_optional_text(row, first_index + 3));
  NV_READ(notes, read_optional_text(row, first_index + 4));
  event.session_id = uuid_or_nil(session_id);
  event.protocol = parse_protocol(protocol).value_or(Protocol::Http1);
  event.error_state = parse_error_state(error_state).value_or(ErrorState::None);
  event.process_source = std::move(process_source);
  event.notes = std::move(notes);
  return {};
}

StorageResult<Request> read_request_columns(const Statement& row, int first_index, bool with_body) {
  Request request;
  int index = first_index;
  NV_READ(method, read_required_text(row, index++));
  NV_READ(url, read_required_text(row, index++));
  NV_READ(scheme, read_required_text(row, index++));
  NV_READ(host, read_required_text(row, index++));
  NV_READ(port, read_required_integer(row, index++));
  NV_READ(http_version, read_required_text(row, index++));
  NV_READ(content_type, read_optional_text(row, index++));
  NV_READ(timestamp, read_required_text(row, index++));
  if (with_body) {
    NV_READ(body, read_body_columns(row, index));
    request.body = std::move(body);
    index += 4;
  } else {
    request.body = Body::deferred(0);
  }
  NV_READ(remote_addr, read_optional_text(row, index++));
  NV_READ(local_addr, read_optional_text(row, index++));
  NV_READ(reused, read_optional_flag(row, index++));
  request.method = std::move(method);
  request.url = std::move(url);
  request.scheme = std::move(scheme);
  request.host = std::move(host);
  request.port = static_cast<std::uint16_t>(port);
  request.http_version = std::move(http_version);
  request.content_type = std::move(content_type);
  request.timestamp = parse_time(timestamp).value_or(now_utc());
  if (remote_addr || local_addr || reused) {
    request.connection_info = ConnectionInfo{std::move(remote_addr), std::move(local_addr), reused};
  }
  return request;
}

StorageResult<Timing> read_timing_columns(const Statement& row, int first_index) {
  Timing timing;
  std::optional<double>* fields[] = {&timing.total_ms,   &timing.dns_ms,     &timing.connect_ms,
                                     &timing.tls_ms,     &timing.request_ms, &timing.waiting_ms,
                                     &timing.response_ms};
  int index = first_index;
  for (auto* field : fields) {
    NV_READ(value, read_optional_real(row, index++));
    *field = value;
  }
  return timing;
}

void bind_optional_text(Statement& statement, int index, const std::optional<std::string>& value) {
  if (value) statement.bind(index, std::string_view(*value)); else statement.bind_null(index);
}
void bind_optional_flag(Statement& statement, int index, const std::optional<bool>& value) {
  if (value) statement.bind(index, *value); else statement.bind_null(index);
}
void bind_optional_real(Statement& statement, int index, const std::optional<double>& value) {
  if (value) statement.bind(index, *value); else statement.bind_null(index);
}
void bind_optional_time(Statement& statement, int index, const std::optional<Timestamp>& value) {
  if (value) statement.bind(index, format_time_column(*value)); else statement.bind_null(index);
}

}  // namespace norvanta::storage
