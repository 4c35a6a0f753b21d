// Running the traffic listing's statements and mapping its rows.

#include "storage/traffic_query_rows.hpp"

#include "storage/sql_integer.hpp"
#include "storage/traffic_columns.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace norvanta::storage::listing {

void bind_values(Statement& statement, const BoundValues& values) {
  int index = 1;
  for (const auto& value : values) {
    std::visit(
        [&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, const RowSet*>) {
            bind_row_set(statement, index, *v);
          } else {
            statement.bind(index, v);
          }
        },
        value);
    ++index;
  }
}

namespace {

StorageResult<Response> map_list_response(const Statement& row) {
  Response response;
  NV_READ(status_code, read_required_integer(row, 17));
  NV_READ(status_text, read_required_text(row, 18));
  NV_READ(content_type, read_optional_text(row, 19));
  const std::uint64_t size_bytes = row.column_is_null(20) ? 0 : static_cast<std::uint64_t>(row.column_int64(20));
  NV_READ(timing, read_timing_columns(row, 21));
  response.timing = timing;
  NV_READ(tls_protocol, read_optional_text(row, 28));
  if (tls_protocol) {
    NV_READ(cipher_suite, read_optional_text(row, 29));
    NV_READ(subject, read_optional_text(row, 30));
    NV_READ(issuer, read_optional_text(row, 31));
    NV_READ(valid, read_optional_flag(row, 32));
    TlsInfo tls;
    tls.protocol = std::move(tls_protocol);
    tls.cipher_suite = std::move(cipher_suite);
    tls.certificate_subject = std::move(subject);
    tls.certificate_issuer = std::move(issuer);
    tls.valid = valid;
    response.tls_info = std::move(tls);
  }
  response.status_code = static_cast<std::uint16_t>(status_code);
  response.status_text = std::move(status_text);
  response.content_type = std::move(content_type);
  response.size_bytes = size_bytes;
  response.body = Body::deferred(size_bytes);
  return response;
}

}  // namespace

StorageResult<TrafficEvent> map_traffic_list_row(const Statement& row) {
  TrafficEvent event;
  NV_READ(id, read_required_text(row, 0));
  if (auto read = read_event_columns(row, 1, event); !read) return std::unexpected(read.error());
  NV_READ(request, read_request_columns(row, 6, /*with_body=*/false));
  NV_READ(bookmarked, read_required_integer(row, 33));
  event.id = uuid_or_nil(id);
  event.request = std::move(request);
  if (!row.column_is_null(17)) {
    NV_READ(response, map_list_response(row));
    event.response = std::move(response);
  }
  event.bookmarked = bookmarked != 0;
  return event;
}

StorageResult<std::uint64_t> count_rows(Connection& connection, const std::string& sql,
                                        const BoundValues& values) {
  auto count = connection.prepare(sql);
  if (!count) return std::unexpected(count.error());
  bind_values(*count, values);
  auto stepped = count->step();
  if (!stepped) return std::unexpected(stepped.error());
  const std::int64_t total = *stepped ? count->column_int64(0) : 0;
  return total < 0 ? 0 : static_cast<std::uint64_t>(total);
}

// Runs a page statement whose last two parameters are LIMIT and OFFSET and appends its rows.
StorageResult<AppendedRows> append_page_rows(Connection& connection, const std::string& sql,
                                             const BoundValues& values, std::uint64_t offset,
                                             std::uint64_t limit, std::vector<TrafficEvent>& events) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  bind_values(*statement, values);
  const int next = static_cast<int>(values.size()) + 1;
  statement->bind(next, sql_integer(limit));
  // SQLite reads a negative OFFSET as none, so an offset beyond the signed range stays the largest.
  constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  statement->bind(next + 1, static_cast<std::int64_t>(std::min(offset, kMaxOffset)));
  AppendedRows appended;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) {
      appended.complete = false;
      break;
    }
    if (!*stepped) break;
    ++appended.rows;
    if (auto event = map_traffic_list_row(*statement)) events.push_back(std::move(*event));
  }
  return appended;
}


}  // namespace norvanta::storage::listing
