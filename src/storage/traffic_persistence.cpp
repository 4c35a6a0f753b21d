#include "storage/traffic_persistence.hpp"

#include "core/json_text.hpp"
#include "storage/sql_integer.hpp"
#include "storage/traffic_columns.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string>

namespace norvanta::storage {
namespace {

// Joins two SQL texts at compile time, so that the upserts below are their plain inserts plus a
// conflict clause and the two can never drift apart.
template <std::size_t N, std::size_t M>
constexpr std::array<char, N + M - 1> joined(const char (&head)[N], const char (&tail)[M]) {
  std::array<char, N + M - 1> out{};
  for (std::size_t i = 0; i + 1 < N; ++i) out[i] = head[i];
  for (std::size_t i = 0; i < M; ++i) out[N - 1 + i] = tail[i];
  return out;
}

// The text of a NUL-terminated character array, without its NUL.
constexpr std::string_view sql_text(const auto& characters) {
  return {std::data(characters), std::size(characters) - 1};
}

constexpr char kInsertEventText[] = R"sql(INSERT INTO traffic_events (id, session_id, protocol, error_state,
    process_source, notes, created_at, rules_matched_json, rule_effects_json)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9))sql";
constexpr auto kUpsertEventText = joined(kInsertEventText, R"sql(
    ON CONFLICT(id) DO UPDATE SET protocol = excluded.protocol, error_state = excluded.error_state,
    process_source = excluded.process_source, notes = excluded.notes,
    rules_matched_json = excluded.rules_matched_json, rule_effects_json = excluded.rule_effects_json)sql");

constexpr char kInsertRequestText[] = R"sql(INSERT INTO requests (traffic_event_id, method, url, scheme, host, port, http_version,
    content_type, timestamp, body_kind, body_bytes, body_size, body_unavailable_reason,
    remote_addr, local_addr, reused_connection)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16))sql";
constexpr auto kUpsertRequestText = joined(kInsertRequestText, R"sql(
    ON CONFLICT(traffic_event_id) DO UPDATE SET method = excluded.method, url = excluded.url,
    scheme = excluded.scheme, host = excluded.host, port = excluded.port,
    http_version = excluded.http_version, content_type = excluded.content_type,
    timestamp = excluded.timestamp, body_kind = excluded.body_kind, body_bytes = excluded.body_bytes,
    body_size = excluded.body_size, body_unavailable_reason = excluded.body_unavailable_reason,
    remote_addr = excluded.remote_addr, local_addr = excluded.local_addr,
    reused_connection = excluded.reused_connection)sql");

constexpr std::string_view kInsertResponse = R"sql(INSERT INTO responses (traffic_event_id, status_code, status_text, content_type, size_bytes,
    body_kind, body_bytes, body_size, body_unavailable_reason,
    total_ms, dns_ms, connect_ms, tls_ms, request_ms, waiting_ms, response_ms,
    tls_protocol, tls_cipher_suite, tls_cert_subject, tls_cert_issuer, tls_valid,
    tls_cert_not_before, tls_cert_not_after, tls_cert_fingerprint,
    mitm_client_cert_subject, mitm_client_cert_fingerprint)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19,
    ?20, ?21, ?22, ?23, ?24, ?25, ?26))sql";

constexpr std::string_view kDeleteHeaders = "DELETE FROM headers WHERE owner_type = ?1 AND owner_id = ?2";
constexpr std::string_view kDeleteCookies = "DELETE FROM cookies WHERE owner_type = ?1 AND owner_id = ?2";
constexpr std::string_view kInsertCookie =
    "INSERT INTO cookies (owner_type, owner_id, name, value, domain, path, secure, http_only, same_site, expires) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr std::string_view kDeleteQueryParameters = "DELETE FROM query_parameters WHERE traffic_event_id = ?1";
constexpr std::string_view kInsertQueryParameter =
    "INSERT INTO query_parameters (traffic_event_id, name, value) VALUES (?1, ?2, ?3)";
constexpr std::string_view kDeleteErrors = "DELETE FROM traffic_event_errors WHERE traffic_event_id = ?1";
constexpr std::string_view kInsertError = "INSERT INTO traffic_event_errors (traffic_event_id, message) VALUES (?1, ?2)";
constexpr std::string_view kDeleteResponse = "DELETE FROM responses WHERE traffic_event_id = ?1";

constexpr std::string_view kDeleteEventTags = "DELETE FROM traffic_event_tags WHERE traffic_event_id = ?1";
constexpr std::string_view kUpsertTag =
    "INSERT INTO tags (name, color) VALUES (?1, ?2) ON CONFLICT(name) DO UPDATE SET color = excluded.color";
constexpr std::string_view kSelectTagId = "SELECT id FROM tags WHERE name = ?1";
constexpr std::string_view kLinkTag =
    "INSERT OR IGNORE INTO traffic_event_tags (traffic_event_id, tag_id) VALUES (?1, ?2)";

constexpr std::string_view kUpdateNotes = "UPDATE traffic_events SET notes = ?1 WHERE id = ?2";
constexpr std::string_view kUpdateBookmarked = "UPDATE traffic_events SET bookmarked = ?1 WHERE id = ?2";

constexpr std::string_view kCountExchanges =
    "UPDATE sessions SET request_count = " NORVANTA_SATURATING_ADD("request_count", "?5") ",\n"
    "    size_bytes = " NORVANTA_SATURATING_ADD("size_bytes", "?1") ",\n"
    "    error_count = " NORVANTA_SATURATING_ADD("error_count", "?2") ",\n"
    "    error_state = CASE WHEN ?2 > 0 THEN 'HAS_ERRORS' ELSE error_state END,\n"
    "    updated = ?3\n"
    "    WHERE id = ?4";
// A session being deleted or a copy not yet whole is no session to write into.
constexpr std::string_view kSessionExists = "SELECT 1 FROM sessions WHERE id = ?1 AND format = 'NATIVE'";

// Runs one prepared statement whose parameters `bind` sets.
template <class Bind>
StorageResult<void> run(Connection& connection, std::string_view sql, Bind&& bind) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  bind(*statement);
  return statement->run();
}

StorageResult<void> delete_owned_rows(Connection& connection, std::string_view sql, std::string_view owner_type,
                                      const std::string& owner_id) {
  return run(connection, sql, [&](Statement& s) {
    s.bind(1, owner_type);
    s.bind(2, owner_id);
  });
}

// Headers go in with statements of several rows each: an exchange has a dozen or more, and one
// statement per header cost the capture writer more than the rows themselves. The row counts are
// powers of two up to kMostHeaderRows, so that a handful of statement texts covers every count and
// stays in the connection's statement cache.
constexpr std::size_t kHeaderColumns = 5;
constexpr std::size_t kMostHeaderRows = 16;

// The INSERT of `rows` header rows (`rows` a power of two): row r takes parameters ?(5r+1) … ?(5r+5).
std::string_view insert_headers_sql(std::size_t rows) {
  static const std::array<std::string, kMostHeaderRows + 1> texts = [] {
    std::array<std::string, kMostHeaderRows + 1> made{};
    for (std::size_t count = 1; count <= kMostHeaderRows; count *= 2) {
      std::string& sql = made[count];
      sql = "INSERT INTO headers (owner_type, owner_id, name, value, ordinal) VALUES ";
      for (std::size_t row = 0; row < count; ++row) {
        const std::size_t first = row * kHeaderColumns + 1;
        sql += row == 0 ? "(" : ", (";
        for (std::size_t column = 0; column < kHeaderColumns; ++column) {
          if (column > 0) sql += ", ";
          sql += "?" + std::to_string(first + column);
        }
        sql += ")";
      }
    }
    return made;
  }();
  return texts[rows];
}

StorageResult<void> insert_headers(Connection& connection, std::string_view owner_type, const std::string& owner_id,
                                   const std::vector<Header>& headers) {
  std::size_t next = 0;
  while (next < headers.size()) {
    std::size_t rows = kMostHeaderRows;
    while (rows > headers.size() - next) rows /= 2;
    auto inserted = run(connection, insert_headers_sql(rows), [&](Statement& s) {
      for (std::size_t row = 0; row < rows; ++row) {
        const Header& header = headers[next + row];
        const int first = static_cast<int>(row * kHeaderColumns + 1);
        s.bind(first, owner_type);
        s.bind(first + 1, owner_id);
        s.bind(first + 2, header.name);
        s.bind(first + 3, header.value);
        s.bind(first + 4, static_cast<std::int64_t>(next + row));
      }
    });
    if (!inserted) return inserted;
    next += rows;
  }
  return {};
}

StorageResult<void> insert_cookies(Connection& connection, std::string_view owner_type, const std::string& owner_id,
                                   const std::vector<Cookie>& cookies) {
  for (const auto& cookie : cookies) {
    auto inserted = run(connection, kInsertCookie, [&](Statement& s) {
      s.bind(1, owner_type);
      s.bind(2, owner_id);
      s.bind(3, cookie.name);
      s.bind(4, cookie.value);
      bind_optional_text(s, 5, cookie.domain);
      bind_optional_text(s, 6, cookie.path);
      bind_optional_flag(s, 7, cookie.secure);
      bind_optional_flag(s, 8, cookie.http_only);
      bind_optional_text(s, 9, cookie.same_site);
      bind_optional_time(s, 10, cookie.expires);
    });
    if (!inserted) return inserted;
  }
  return {};
}

std::string uuid_list_json(const std::vector<Uuid>& ids) {
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(id.to_string());
  return to_json_text(list);
}

std::string text_list_json(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const auto& text : texts) list.push_back(text);
  return to_json_text(list);
}

// How an event meets rows already stored under its id.
enum class EventWrite {
  Replace,    // the event row is updated in place and every row hanging off it is replaced
  InsertNew,  // the id must be new: an existing one refuses the event on its primary key
};

StorageResult<void> write_event_row(Connection& connection, EventWrite mode, const TrafficEvent& event,
                                    const std::string& id, const std::string& timestamp) {
  const std::string_view sql = mode == EventWrite::Replace ? sql_text(kUpsertEventText) : sql_text(kInsertEventText);
  return run(connection, sql, [&](Statement& s) {
    s.bind(1, id);
    s.bind(2, event.session_id.to_string());
    s.bind(3, protocol_name(event.protocol));
    s.bind(4, error_state_name(event.error_state));
    bind_optional_text(s, 5, event.process_source);
    bind_optional_text(s, 6, event.notes);
    s.bind(7, timestamp);
    s.bind(8, uuid_list_json(event.rules_matched));
    s.bind(9, text_list_json(event.rule_effects));
  });
}

StorageResult<void> write_request_row(Connection& connection, EventWrite mode, const Request& request,
                                      const std::string& id, const std::string& timestamp) {
  const std::string_view sql =
      mode == EventWrite::Replace ? sql_text(kUpsertRequestText) : sql_text(kInsertRequestText);
  return run(connection, sql, [&](Statement& s) {
    s.bind(1, id);
    s.bind(2, request.method);
    s.bind(3, request.url);
    s.bind(4, request.scheme);
    s.bind(5, request.host);
    s.bind(6, static_cast<std::int64_t>(request.port));
    s.bind(7, request.http_version);
    bind_optional_text(s, 8, request.content_type);
    s.bind(9, timestamp);
    bind_body_columns(s, 10, request.body);
    const ConnectionInfo info = request.connection_info.value_or(ConnectionInfo{});
    bind_optional_text(s, 14, info.remote_addr);
    bind_optional_text(s, 15, info.local_addr);
    bind_optional_flag(s, 16, info.reused_connection);
  });
}

StorageResult<void> write_response_row(Connection& connection, const Response& response, const std::string& id) {
  return run(connection, kInsertResponse, [&](Statement& s) {
    s.bind(1, id);
    s.bind(2, static_cast<std::int64_t>(response.status_code));
    s.bind(3, response.status_text);
    bind_optional_text(s, 4, response.content_type);
    s.bind(5, sql_integer(response.size_bytes));
    bind_body_columns(s, 6, response.body);
    const Timing& timing = response.timing;
    bind_optional_real(s, 10, timing.total_ms);
    bind_optional_real(s, 11, timing.dns_ms);
    bind_optional_real(s, 12, timing.connect_ms);
    bind_optional_real(s, 13, timing.tls_ms);
    bind_optional_real(s, 14, timing.request_ms);
    bind_optional_real(s, 15, timing.waiting_ms);
    bind_optional_real(s, 16, timing.response_ms);
    const TlsInfo tls = response.tls_info.value_or(TlsInfo{});
    bind_optional_text(s, 17, tls.protocol);
    bind_optional_text(s, 18, tls.cipher_suite);
    bind_optional_text(s, 19, tls.certificate_subject);
    bind_optional_text(s, 20, tls.certificate_issuer);
    bind_optional_flag(s, 21, tls.valid);
    bind_optional_time(s, 22, tls.certificate_not_before);
    bind_optional_time(s, 23, tls.certificate_not_after);
    bind_optional_text(s, 24, tls.certificate_fingerprint_sha256);
    bind_optional_text(s, 25, tls.client_facing_subject);
    bind_optional_text(s, 26, tls.client_facing_fingerprint_sha256);
  });
}

// Removes the rows a previous save of the event left besides its event and request rows (the
// response's header and cookie rows only when a new response takes their place).
StorageResult<void> delete_event_children(Connection& connection, const TrafficEvent& event, const std::string& id) {
  if (auto r = delete_owned_rows(connection, kDeleteHeaders, "REQUEST", id); !r) return r;
  if (auto r = delete_owned_rows(connection, kDeleteCookies, "REQUEST", id); !r) return r;
  for (const std::string_view sql : {kDeleteQueryParameters, kDeleteErrors, kDeleteResponse}) {
    if (auto r = run(connection, sql, [&](Statement& s) { s.bind(1, id); }); !r) return r;
  }
  if (!event.response) return {};
  if (auto r = delete_owned_rows(connection, kDeleteHeaders, "RESPONSE", id); !r) return r;
  return delete_owned_rows(connection, kDeleteCookies, "RESPONSE", id);
}

// Returns the response's row number, when the event has a response.
StorageResult<std::optional<std::int64_t>> insert_event_children(Connection& connection, const TrafficEvent& event,
                                                                 const std::string& id) {
  const Request& request = event.request;
  if (auto r = insert_headers(connection, "REQUEST", id, request.headers); !r) return std::unexpected(r.error());
  if (auto r = insert_cookies(connection, "REQUEST", id, request.cookies); !r) return std::unexpected(r.error());
  for (const auto& parameter : request.query_params) {
    auto inserted = run(connection, kInsertQueryParameter, [&](Statement& s) {
      s.bind(1, id);
      s.bind(2, parameter.name);
      s.bind(3, parameter.value);
    });
    if (!inserted) return std::unexpected(inserted.error());
  }
  for (const auto& message : event.errors) {
    auto inserted = run(connection, kInsertError, [&](Statement& s) {
      s.bind(1, id);
      s.bind(2, message);
    });
    if (!inserted) return std::unexpected(inserted.error());
  }
  if (!event.response) return std::nullopt;
  if (auto r = write_response_row(connection, *event.response, id); !r) return std::unexpected(r.error());
  const std::int64_t response_row = connection.last_insert_rowid();
  if (auto r = insert_headers(connection, "RESPONSE", id, event.response->headers); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = insert_cookies(connection, "RESPONSE", id, event.response->cookies); !r) {
    return std::unexpected(r.error());
  }
  return response_row;
}

// The request's row number is only known for an inserted event: an upsert that updates its
// request row leaves it 0.
StorageResult<StoredEventRows> write_event(Connection& connection, EventWrite mode, const TrafficEvent& event) {
  const std::string id = event.id.to_string();
  const std::string timestamp = format_time_column(event.request.timestamp);
  if (auto r = write_event_row(connection, mode, event, id, timestamp); !r) return std::unexpected(r.error());
  if (auto r = write_request_row(connection, mode, event.request, id, timestamp); !r) return std::unexpected(r.error());
  StoredEventRows rows;
  if (mode == EventWrite::InsertNew) rows.request_row = connection.last_insert_rowid();
  if (mode == EventWrite::Replace) {
    if (auto r = delete_event_children(connection, event, id); !r) return std::unexpected(r.error());
  }
  auto response_row = insert_event_children(connection, event, id);
  if (!response_row) return std::unexpected(response_row.error());
  rows.response_row = *response_row;
  return rows;
}

StorageResult<void> link_tag(Connection& connection, const std::string& event_id, const Tag& tag) {
  auto upserted = run(connection, kUpsertTag, [&](Statement& s) {
    s.bind(1, tag.name);
    bind_optional_text(s, 2, tag.color);
  });
  if (!upserted) return upserted;

  auto select = connection.prepare(kSelectTagId);
  if (!select) return std::unexpected(select.error());
  select->bind(1, tag.name);
  auto has_row = select->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return std::unexpected(StorageError::not_found());
  const std::int64_t tag_id = select->column_int64(0);

  return run(connection, kLinkTag, [&](Statement& s) {
    s.bind(1, event_id);
    s.bind(2, tag_id);
  });
}

// One UPDATE of a single event row; NotFound when it changed nothing.
template <class Bind>
StorageResult<void> update_one_event(const SharedDatabase& database, std::string_view sql, Bind&& bind) {
  auto connection = database.lock();
  auto outcome = run(*connection, sql, std::forward<Bind>(bind));
  if (!outcome) return outcome;
  if (connection->changes() == 0) return std::unexpected(StorageError::not_found());
  return {};
}

StorageResult<void> count_exchange(Connection& connection, const Uuid& session_id, const SessionExchange& exchange) {
  SessionExchangeTotals totals;
  totals.add(exchange);
  return count_stored_exchanges(connection, session_id, totals);
}

}  // namespace

StorageResult<void> save_traffic_event(const SharedDatabase& database, const TrafficEvent& event) {
  auto connection = database.lock();
  return connection->in_write_transaction([&]() -> StorageResult<void> {
    auto written = write_event(*connection, EventWrite::Replace, event);
    if (!written) return std::unexpected(written.error());
    return {};
  });
}

StorageResult<void> replace_event_tags(const SharedDatabase& database, const Uuid& event_id,
                                       const std::vector<Tag>& tags) {
  const std::string id = event_id.to_string();
  auto connection = database.lock();
  return connection->in_write_transaction([&]() -> StorageResult<void> {
    auto unlinked = run(*connection, kDeleteEventTags, [&](Statement& s) { s.bind(1, id); });
    if (!unlinked) return unlinked;
    for (const auto& tag : tags) {
      if (auto linked = link_tag(*connection, id, tag); !linked) return linked;
    }
    return {};
  });
}

StorageResult<void> update_event_notes(const SharedDatabase& database, const Uuid& event_id,
                                       const std::optional<std::string>& notes) {
  return update_one_event(database, kUpdateNotes, [&](Statement& s) {
    bind_optional_text(s, 1, notes);
    s.bind(2, event_id.to_string());
  });
}

StorageResult<void> update_event_bookmarked(const SharedDatabase& database, const Uuid& event_id,
                                            bool bookmarked) {
  return update_one_event(database, kUpdateBookmarked, [&](Statement& s) {
    s.bind(1, bookmarked);
    s.bind(2, event_id.to_string());
  });
}

StorageResult<void> save_and_count_traffic_event(const SharedDatabase& database, const TrafficEvent& event,
                                                 const SessionExchange& exchange) {
  auto connection = database.lock();
  return connection->in_write_transaction([&] { return write_and_count_traffic_event(*connection, event, exchange); });
}

StorageResult<void> write_and_count_traffic_event(Connection& connection, const TrafficEvent& event,
                                                  const SessionExchange& exchange) {
  auto written = write_event(connection, EventWrite::Replace, event);
  if (!written) return std::unexpected(written.error());
  return count_exchange(connection, event.session_id, exchange);
}

StorageResult<void> insert_and_count_new_traffic_event(Connection& connection, const TrafficEvent& event,
                                                       const SessionExchange& exchange) {
  auto written = write_event(connection, EventWrite::InsertNew, event);
  if (!written) return std::unexpected(written.error());
  return count_exchange(connection, event.session_id, exchange);
}

void SessionExchangeTotals::add(const SessionExchange& exchange) {
  exchanges += 1;
  response_size_bytes = saturating_size_sum(response_size_bytes, exchange.response_size_bytes);
  erroneous += exchange.erroneous ? 1 : 0;
  stored_at = std::max(stored_at, exchange.stored_at);
}

void SessionExchangeTotals::add(const SessionExchangeTotals& other) {
  exchanges += other.exchanges;
  response_size_bytes = saturating_size_sum(response_size_bytes, other.response_size_bytes);
  erroneous += other.erroneous;
  stored_at = std::max(stored_at, other.stored_at);
}

StorageResult<StoredEventRows> insert_new_traffic_event(Connection& connection, const TrafficEvent& event) {
  return write_event(connection, EventWrite::InsertNew, event);
}

StorageResult<void> count_stored_exchanges(Connection& connection, const Uuid& session_id,
                                           const SessionExchangeTotals& totals) {
  auto outcome = run(connection, kCountExchanges, [&](Statement& s) {
    s.bind(1, sql_integer(totals.response_size_bytes));
    s.bind(2, sql_integer(totals.erroneous));
    s.bind(3, format_time_column(totals.stored_at));
    s.bind(4, session_id.to_string());
    s.bind(5, sql_integer(totals.exchanges));
  });
  if (!outcome) return outcome;
  if (connection.changes() == 0) return std::unexpected(StorageError::not_found());
  return {};
}

StorageResult<bool> session_exists(const SharedDatabase& database, const Uuid& session_id) {
  auto connection = database.read();
  auto statement = connection->prepare(kSessionExists);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, session_id.to_string());
  return statement->step();
}

}  // namespace norvanta::storage
