#include "storage/traffic_loader.hpp"

#include "storage/session_removal.hpp"

#include "core/json_text.hpp"
#include "storage/traffic_columns.hpp"

namespace norvanta::storage {
namespace {

// An event of a session being deleted or of a copy not yet whole is not found (session_removal.hpp);
// the event row decides for the whole event, the body statements for themselves.
constexpr std::string_view kEventRow =
    "SELECT session_id, protocol, error_state, process_source, notes, bookmarked, rules_matched_json, "
    "rule_effects_json FROM traffic_events WHERE id = ?1 AND session_id" NORVANTA_OF_LISTED_SESSION;
constexpr std::string_view kRequestRow =
    "SELECT method, url, scheme, host, port, http_version, content_type, timestamp,\n"
    "                    body_kind, body_bytes, body_size, body_unavailable_reason,\n"
    "                    remote_addr, local_addr, reused_connection\n"
    "                 FROM requests WHERE traffic_event_id = ?1";
constexpr std::string_view kResponseRow =
    "SELECT status_code, status_text, content_type, size_bytes, body_kind, body_bytes, body_size,\n"
    "                    body_unavailable_reason, total_ms, dns_ms, connect_ms, tls_ms, request_ms, waiting_ms,\n"
    "                    response_ms, tls_protocol, tls_cipher_suite, tls_cert_subject, tls_cert_issuer, tls_valid,\n"
    "                    tls_cert_not_before, tls_cert_not_after, tls_cert_fingerprint,\n"
    "                    mitm_client_cert_subject, mitm_client_cert_fingerprint\n"
    "                 FROM responses WHERE traffic_event_id = ?1";
constexpr std::string_view kRequestHeaders =
    "SELECT name, value FROM headers WHERE owner_type = 'REQUEST' AND owner_id = ?1 ORDER BY ordinal";
constexpr std::string_view kRequestCookies =
    "SELECT name, value, domain, path, secure, http_only, same_site, expires\n"
    "             FROM cookies WHERE owner_type = 'REQUEST' AND owner_id = ?1";
constexpr std::string_view kQueryParameters = "SELECT name, value FROM query_parameters WHERE traffic_event_id = ?1";
constexpr std::string_view kResponseHeaders =
    "SELECT name, value FROM headers WHERE owner_type = 'RESPONSE' AND owner_id = ?1 ORDER BY ordinal";
constexpr std::string_view kResponseCookies =
    "SELECT name, value, domain, path, secure, http_only, same_site, expires\n"
    "                 FROM cookies WHERE owner_type = 'RESPONSE' AND owner_id = ?1";
constexpr std::string_view kErrors = "SELECT message FROM traffic_event_errors WHERE traffic_event_id = ?1";
constexpr std::string_view kTags =
    "SELECT t.name, t.color FROM tags t\n"
    "             JOIN traffic_event_tags tt ON tt.tag_id = t.id\n"
    "             WHERE tt.traffic_event_id = ?1";

constexpr std::string_view kRequestBody =
    "SELECT body_kind, body_bytes, body_size, body_unavailable_reason FROM requests WHERE traffic_event_id = ?1 "
    "AND " NORVANTA_EVENT_OF_LISTED_SESSION("?1");
constexpr std::string_view kResponseBody =
    "SELECT body_kind, body_bytes, body_size, body_unavailable_reason FROM responses WHERE traffic_event_id = ?1 "
    "AND " NORVANTA_EVENT_OF_LISTED_SESSION("?1");
constexpr std::string_view kProcessSource = "SELECT process_source FROM traffic_events WHERE id = ?1";
// ?1 is a JSON array of ids: one statement looks up a whole chunk.
constexpr std::string_view kEventsStored =
    "SELECT COUNT(*) FROM traffic_events WHERE id IN (SELECT value FROM json_each(?1))\n"
    "    AND session_id" NORVANTA_OF_LISTED_SESSION;
// Ids looked up under one hold of the connection: others wait for a millisecond or two at most.
constexpr std::size_t kLookupsPerHold = 1000;
// Sessions being deleted and copies not yet whole are unseen (session_removal.hpp).
constexpr std::string_view kBookmarkedInSession =
    "SELECT id FROM traffic_events WHERE bookmarked = 1 AND session_id = ?1\n"
    "    AND session_id" NORVANTA_OF_LISTED_SESSION " ORDER BY created_at DESC";
constexpr std::string_view kBookmarkedAll =
    "SELECT id FROM traffic_events WHERE bookmarked = 1\n"
    "    AND session_id" NORVANTA_OF_LISTED_SESSION " ORDER BY created_at DESC";

// Prepares `sql`, binds the id text as ?1 and steps to the first row. The statement (positioned on
// that row when `has_row`) is returned for reading.
struct SingleRow {
  Statement statement;
  bool has_row;
};
StorageResult<SingleRow> query_one(Connection& connection, std::string_view sql, const std::string& id) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, id);
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  return SingleRow{std::move(*statement), *stepped};
}

// Runs a list statement: rows the reader refuses are skipped; a stepping failure ends the list.
template <class T, class ReadRow>
StorageResult<std::vector<T>> query_list(Connection& connection, std::string_view sql, const std::string& id,
                                         ReadRow&& read_row) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, id);
  std::vector<T> rows;
  while (true) {
    auto stepped = statement->step();
    if (!stepped || !*stepped) break;
    if (auto row = read_row(*statement)) rows.push_back(std::move(*row));
  }
  return rows;
}

// Columns "name" and "value" found by name.
StorageResult<Header> map_name_value_row(const Statement& row) {
  NV_READ(name, read_required_text(row, row.column_index("name")));
  NV_READ(value, read_required_text(row, row.column_index("value")));
  return Header{std::move(name), std::move(value)};
}

StorageResult<QueryParameter> row_text_pair(const Statement& row) {
  NV_READ(name, read_required_text(row, 0));
  NV_READ(value, read_required_text(row, 1));
  return QueryParameter{std::move(name), std::move(value)};
}

StorageResult<Cookie> map_cookie_row(const Statement& row) {
  Cookie cookie;
  NV_READ(name, read_required_text(row, row.column_index("name")));
  NV_READ(value, read_required_text(row, row.column_index("value")));
  NV_READ(domain, read_optional_text(row, row.column_index("domain")));
  NV_READ(path, read_optional_text(row, row.column_index("path")));
  NV_READ(secure, read_optional_flag(row, row.column_index("secure")));
  NV_READ(http_only, read_optional_flag(row, row.column_index("http_only")));
  NV_READ(same_site, read_optional_text(row, row.column_index("same_site")));
  NV_READ(expires, read_optional_text(row, row.column_index("expires")));
  cookie.name = std::move(name);
  cookie.value = std::move(value);
  cookie.domain = std::move(domain);
  cookie.path = std::move(path);
  cookie.secure = secure;
  cookie.http_only = http_only;
  cookie.same_site = std::move(same_site);
  cookie.expires = parse_stored_time(expires);
  return cookie;
}

StorageResult<Tag> map_tag_row(const Statement& row) {
  NV_READ(name, read_required_text(row, row.column_index("name")));
  NV_READ(color, read_optional_text(row, row.column_index("color")));
  return Tag{std::move(name), std::move(color)};
}

StorageResult<std::string> read_message(const Statement& row) { return read_required_text(row, 0); }

// A stored JSON array of texts; anything else reads as an empty list.
std::vector<std::string> text_list_from_json(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  const Json parsed = Json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& element : parsed) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::vector<Uuid> uuid_list_from_json(const std::optional<std::string>& text) {
  std::vector<Uuid> out;
  for (const auto& element : text_list_from_json(text)) {
    if (auto id = Uuid::parse(element)) out.push_back(*id);
  }
  return out;
}

StorageResult<void> read_event_row(const Statement& row, TrafficEvent& event) {
  if (auto read = read_event_columns(row, 0, event); !read) return read;
  NV_READ(bookmarked, read_required_integer(row, 5));
  NV_READ(rules_matched, read_optional_text(row, 6));
  NV_READ(rule_effects, read_optional_text(row, 7));
  event.bookmarked = bookmarked != 0;
  event.rules_matched = uuid_list_from_json(rules_matched);
  event.rule_effects = text_list_from_json(rule_effects);
  return {};
}

StorageResult<Response> read_response_row(const Statement& row) {
  Response response;
  NV_READ(status_code, read_required_integer(row, 0));
  NV_READ(status_text, read_required_text(row, 1));
  NV_READ(content_type, read_optional_text(row, 2));
  NV_READ(size_bytes, read_required_integer(row, 3));
  NV_READ(body, read_body_columns(row, 4));
  response.status_code = static_cast<std::uint16_t>(status_code);
  response.status_text = std::move(status_text);
  response.content_type = std::move(content_type);
  response.size_bytes = static_cast<std::uint64_t>(size_bytes);
  response.body = std::move(body);
  NV_READ(timing, read_timing_columns(row, 8));
  response.timing = timing;

  TlsInfo tls;
  NV_READ(tls_protocol, read_optional_text(row, 15));
  NV_READ(cipher_suite, read_optional_text(row, 16));
  NV_READ(subject, read_optional_text(row, 17));
  NV_READ(issuer, read_optional_text(row, 18));
  NV_READ(valid, read_optional_flag(row, 19));
  NV_READ(not_before, read_optional_text(row, 20));
  NV_READ(not_after, read_optional_text(row, 21));
  NV_READ(fingerprint, read_optional_text(row, 22));
  NV_READ(client_subject, read_optional_text(row, 23));
  NV_READ(client_fingerprint, read_optional_text(row, 24));
  if (tls_protocol || cipher_suite || subject) {
    tls.protocol = std::move(tls_protocol);
    tls.cipher_suite = std::move(cipher_suite);
    tls.certificate_subject = std::move(subject);
    tls.certificate_issuer = std::move(issuer);
    tls.valid = valid;
    tls.certificate_not_before = parse_stored_time(not_before);
    tls.certificate_not_after = parse_stored_time(not_after);
    tls.certificate_fingerprint_sha256 = std::move(fingerprint);
    tls.client_facing_subject = std::move(client_subject);
    tls.client_facing_fingerprint_sha256 = std::move(client_fingerprint);
    response.tls_info = std::move(tls);
  }
  return response;
}

StorageResult<TrafficEvent> load_locked(Connection& connection, const Uuid& id) {
  const std::string id_text = id.to_string();
  TrafficEvent event;
  event.id = id;
  {
    NV_READ(event_row, query_one(connection, kEventRow, id_text));
    if (!event_row.has_row) return std::unexpected(StorageError::not_found());
    if (auto read = read_event_row(event_row.statement, event); !read) return std::unexpected(read.error());
  }
  {
    NV_READ(request_row, query_one(connection, kRequestRow, id_text));
    if (!request_row.has_row) return std::unexpected(StorageError::not_found());
    NV_READ(request, read_request_columns(request_row.statement, 0, /*with_body=*/true));
    event.request = std::move(request);
  }
  {
    NV_READ(response_row, query_one(connection, kResponseRow, id_text));
    if (response_row.has_row) {
      NV_READ(response, read_response_row(response_row.statement));
      event.response = std::move(response);
    }
  }
  NV_READ(request_headers, query_list<Header>(connection, kRequestHeaders, id_text, map_name_value_row));
  NV_READ(request_cookies, query_list<Cookie>(connection, kRequestCookies, id_text, map_cookie_row));
  NV_READ(query_params, query_list<QueryParameter>(connection, kQueryParameters, id_text, row_text_pair));
  event.request.headers = std::move(request_headers);
  event.request.cookies = std::move(request_cookies);
  event.request.query_params = std::move(query_params);
  if (event.response) {
    NV_READ(response_headers, query_list<Header>(connection, kResponseHeaders, id_text, map_name_value_row));
    NV_READ(response_cookies, query_list<Cookie>(connection, kResponseCookies, id_text, map_cookie_row));
    event.response->headers = std::move(response_headers);
    event.response->cookies = std::move(response_cookies);
  }
  NV_READ(errors, query_list<std::string>(connection, kErrors, id_text, read_message));
  NV_READ(tags, query_list<Tag>(connection, kTags, id_text, map_tag_row));
  event.errors = std::move(errors);
  event.tags = std::move(tags);
  return event;
}

StorageResult<Body> load_body(const SharedDatabase& database, std::string_view sql, const Uuid& id) {
  auto connection = database.read();
  NV_READ(row, query_one(*connection, sql, id.to_string()));
  if (!row.has_row) return std::unexpected(StorageError::not_found());
  return read_body_columns(row.statement, 0);
}

// The body and, when it is loaded, what its decoding needs.
struct BodyWithContext {
  Body body;
  std::vector<Header> headers;
  std::optional<std::string> process_source;
};
StorageResult<BodyWithContext> load_body_with_context(const SharedDatabase& database, const Uuid& id, bool response) {
  const std::string id_text = id.to_string();
  auto connection = database.read();
  BodyWithContext out;
  {
    NV_READ(row, query_one(*connection, response ? kResponseBody : kRequestBody, id_text));
    if (!row.has_row) return std::unexpected(StorageError::not_found());
    NV_READ(body, read_body_columns(row.statement, 0));
    out.body = std::move(body);
  }
  if (!std::holds_alternative<LoadedBody>(out.body.value)) return out;
  NV_READ(headers, query_list<Header>(*connection, response ? kResponseHeaders : kRequestHeaders, id_text,
                                      map_name_value_row));
  out.headers = std::move(headers);
  NV_READ(event_row, query_one(*connection, kProcessSource, id_text));
  if (event_row.has_row) {
    NV_READ(source, read_optional_text(event_row.statement, 0));
    out.process_source = std::move(source);
  }
  return out;
}

}  // namespace

StorageResult<ShownBody> load_shown_body(const SharedDatabase& database, const Uuid& id, bool response) {
  NV_READ(stored, load_body_with_context(database, id, response));
  auto decoding = decode_message_body(stored.body, stored.headers, body_source_of(stored.process_source));
  return ShownBody{std::move(stored.body), std::move(decoding)};
}

StorageResult<TrafficEvent> load_traffic_event(const SharedDatabase& database, const Uuid& id) {
  auto connection = database.read();
  return load_locked(*connection, id);
}

StorageResult<Body> load_request_body(const SharedDatabase& database, const Uuid& id) {
  return load_body(database, kRequestBody, id);
}

StorageResult<Body> load_response_body(const SharedDatabase& database, const Uuid& id) {
  return load_body(database, kResponseBody, id);
}

StorageResult<std::vector<TrafficEvent>> list_bookmarked_events(const SharedDatabase& database,
                                                                const std::optional<Uuid>& session_id) {
  std::vector<std::string> ids;
  {
    auto connection = database.read();
    auto statement = connection->prepare(session_id ? kBookmarkedInSession : kBookmarkedAll);
    if (!statement) return std::unexpected(statement.error());
    if (session_id) statement->bind(1, session_id->to_string());
    while (true) {
      auto stepped = statement->step();
      if (!stepped || !*stepped) break;
      if (auto id = read_required_text(*statement, 0)) ids.push_back(std::move(*id));
    }
  }
  return collect_bookmarked_events(database, ids);
}

StorageResult<std::vector<TrafficEvent>> collect_bookmarked_events(const SharedDatabase& database,
                                                                   const std::vector<std::string>& ids) {
  std::vector<TrafficEvent> events;
  events.reserve(ids.size());
  for (const auto& text : ids) {
    const auto id = Uuid::parse(text);
    if (!id) continue;
    auto event = load_traffic_event(database, *id);
    if (!event) {
      // Deleted since the ids were read: the listing shows what still exists.
      if (event.error().kind == StorageError::Kind::NotFound) continue;
      return std::unexpected(event.error());
    }
    events.push_back(std::move(*event));
  }
  return events;
}

StorageResult<std::uint64_t> count_stored_traffic_events(const SharedDatabase& database, std::span<const Uuid> ids) {
  std::uint64_t stored = 0;
  for (std::size_t first = 0; first < ids.size(); first += kLookupsPerHold) {
    // Ids are hexadecimal digits and hyphens: each goes between quotes as it is.
    std::string chunk = "[";
    for (const auto& id : ids.subspan(first, std::min(kLookupsPerHold, ids.size() - first))) {
      if (chunk.size() > 1) chunk += ',';
      chunk += '"' + id.to_string() + '"';
    }
    chunk += ']';
    auto connection = database.read();
    auto statement = connection->prepare(kEventsStored);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, chunk);
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    stored += static_cast<std::uint64_t>(statement->column_int64(0));
  }
  return stored;
}

}  // namespace norvanta::storage
