#include "grpc/grpc_storage.hpp"

#include "core/json_text.hpp"
#include "storage/session_removal.hpp"
#include "storage/traffic_columns.hpp"

#include <unordered_map>


namespace norvanta::grpc {
namespace {

using storage::Connection;
using storage::Statement;
using storage::StorageError;

// Calls of sessions being deleted and of copies not yet whole are unseen, with their messages
// (session_removal.hpp); a call with no traffic event stays listed.
constexpr std::string_view kLoadSession =
    "SELECT * FROM grpc_sessions WHERE id = ?1 AND " NORVANTA_EVENT_OF_LISTED_SESSION("traffic_event_id");
#define NORVANTA_LISTED_CALLS                                                    \
  "SELECT gs.* FROM grpc_sessions gs LEFT JOIN traffic_events te ON te.id = gs.traffic_event_id " \
  "WHERE (te.session_id IS NULL OR te.session_id" NORVANTA_OF_LISTED_SESSION ")"
constexpr std::string_view kListSessions = NORVANTA_LISTED_CALLS " ORDER BY gs.started_at DESC LIMIT ?1";
constexpr std::string_view kListCaptureSessionCalls =
    "SELECT gs.* FROM grpc_sessions gs\n"
    "JOIN traffic_events te ON te.id = gs.traffic_event_id\n"
    "WHERE te.session_id = ?1 AND te.session_id" NORVANTA_OF_LISTED_SESSION "\n"
    "ORDER BY gs.started_at DESC LIMIT ?2";
constexpr std::string_view kMetadata =
    "SELECT key, value, is_sensitive FROM grpc_metadata WHERE grpc_session_id = ?1 AND scope = ?2 ORDER BY rowid ASC";
// The metadata of many calls at once, in insertion order: the same rows, in the same order per call
// and scope, as one query per call and scope, without 15,000 statements for a full list.
constexpr std::string_view kMetadataOfCalls =
    "SELECT grpc_session_id, scope, key, value, is_sensitive FROM grpc_metadata "
    "WHERE grpc_session_id IN (SELECT value FROM json_each(?1)) ORDER BY rowid ASC";
constexpr std::string_view kListMessages =
    "SELECT id, grpc_session_id, direction, sequence, timestamp, body_kind, body_size, body_unavailable_reason\n"
    "FROM grpc_messages WHERE grpc_session_id = ?1\n"
    "AND " NORVANTA_EVENT_OF_LISTED_SESSION("(SELECT traffic_event_id FROM grpc_sessions WHERE id = ?1)") "\n"
    "ORDER BY sequence ASC LIMIT ?2 OFFSET ?3";
constexpr std::string_view kMessageBody =
    "SELECT body_kind, body_bytes, body_size, body_unavailable_reason FROM grpc_messages gm WHERE gm.id = ?1\n"
    "AND " NORVANTA_EVENT_OF_LISTED_SESSION("(SELECT gs.traffic_event_id FROM grpc_sessions gs "
                                          "WHERE gs.id = gm.grpc_session_id)");

// The search is built only from these fixed pieces; every value is bound.
constexpr std::string_view kSearchBase = NORVANTA_LISTED_CALLS;
constexpr std::string_view kSearchService = " AND gs.service LIKE ?";
constexpr std::string_view kSearchMethod = " AND gs.method LIKE ?";
constexpr std::string_view kSearchStatus = " AND gs.status = ?";
constexpr std::string_view kSearchOrder = " ORDER BY gs.started_at DESC LIMIT ?";
#undef NORVANTA_LISTED_CALLS

std::optional<Timestamp> optional_time_or_now(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_timestamp_or_now(*text);
}

// A column looked up by name, so that "SELECT *" and "SELECT gs.*" map alike; a missing column is
// a database error rather than a silent default.
StorageResult<int> named_column(const Statement& row, std::string_view name) {
  const int index = row.column_index(name);
  if (index < 0) return std::unexpected(StorageError::database("no such column: " + std::string(name)));
  return index;
}

StorageResult<GrpcSession> grpc_session_from_row(const Statement& row) {
  using namespace storage;
  auto text = [&](std::string_view name) -> StorageResult<std::string> {
    NV_READ(index, named_column(row, name));
    return read_required_text(row, index);
  };
  auto optional_text = [&](std::string_view name) -> StorageResult<std::optional<std::string>> {
    NV_READ(index, named_column(row, name));
    return read_optional_text(row, index);
  };
  NV_READ(id, text("id"));
  NV_READ(traffic_event_id, optional_text("traffic_event_id"));
  NV_READ(service, text("service"));
  NV_READ(method, text("method"));
  NV_READ(authority, optional_text("authority"));
  NV_READ(call_kind, text("call_kind"));
  NV_READ(status, optional_text("status"));
  NV_READ(status_message, optional_text("status_message"));
  NV_READ(started_at, text("started_at"));
  NV_READ(headers_at, optional_text("headers_at"));
  NV_READ(first_message_at, optional_text("first_message_at"));
  NV_READ(completed_at, optional_text("completed_at"));
  NV_READ(duration_index, named_column(row, "total_duration_ms"));
  NV_READ(total_duration_ms, read_optional_real(row, duration_index));

  GrpcSession session;
  session.id = uuid_or_nil(id);
  if (traffic_event_id) session.traffic_event_id = uuid_or_nil(*traffic_event_id);
  session.service = std::move(service);
  session.method = std::move(method);
  session.authority = std::move(authority);
  session.call_kind = parse_grpc_call_kind(call_kind);
  if (status) session.status = parse_grpc_status_name(*status);
  session.status_message = std::move(status_message);
  session.started_at = parse_timestamp_or_now(started_at);
  session.headers_at = optional_time_or_now(headers_at);
  session.first_message_at = optional_time_or_now(first_message_at);
  session.completed_at = optional_time_or_now(completed_at);
  session.total_duration_ms = total_duration_ms;
  return session;
}

StorageResult<GrpcMetadataEntry> grpc_metadata_entry_from_row(const Statement& row) {
  NV_READ(key, storage::read_required_text(row, 0));
  NV_READ(value, storage::read_required_text(row, 1));
  NV_READ(is_sensitive, storage::read_required_integer(row, 2));
  return GrpcMetadataEntry{std::move(key), std::move(value), is_sensitive != 0};
}

StorageResult<std::vector<GrpcMetadataEntry>> load_grpc_metadata(Connection& connection, const std::string& call_id,
                                                                 std::string_view scope) {
  NV_READ(s, connection.prepare(kMetadata));
  s.bind(1, call_id);
  s.bind(2, scope);
  return storage::read_all_rows<GrpcMetadataEntry>(s, grpc_metadata_entry_from_row);
}

StorageResult<void> fill_metadata(Connection& connection, const Uuid& call_id, GrpcSession& session) {
  const std::string key = call_id.to_string();
  NV_READ(request, load_grpc_metadata(connection, key, "REQUEST"));
  NV_READ(response, load_grpc_metadata(connection, key, "RESPONSE"));
  NV_READ(trailers, load_grpc_metadata(connection, key, "TRAILER"));
  session.request_metadata = std::move(request);
  session.response_metadata = std::move(response);
  session.trailers = std::move(trailers);
  return {};
}

// The list that `scope` names in a call, or none for a scope that is never read.
std::vector<GrpcMetadataEntry>* scoped_list(GrpcSession& session, std::string_view scope) {
  if (scope == "REQUEST") return &session.request_metadata;
  if (scope == "RESPONSE") return &session.response_metadata;
  if (scope == "TRAILER") return &session.trailers;
  return nullptr;
}

// Gives every listed call its metadata, looked up under the call's id as mapped (so calls whose
// stored id is not a UUID share the nil UUID's metadata).
StorageResult<void> fill_metadata_of_all(Connection& connection, std::vector<GrpcSession>& sessions) {
  if (sessions.empty()) return {};
  std::unordered_map<std::string, std::vector<GrpcSession*>> by_id;
  Json ids = Json::array();
  for (GrpcSession& session : sessions) {
    auto& owners = by_id[session.id.to_string()];
    if (owners.empty()) ids.push_back(session.id.to_string());
    owners.push_back(&session);
  }
  NV_READ(s, connection.prepare(kMetadataOfCalls));
  s.bind(1, to_json_text(ids));
  while (true) {
    NV_READ(has_row, s.step());
    if (!has_row) return {};
    NV_READ(call_id, storage::read_required_text(s, 0));
    NV_READ(scope, storage::read_required_text(s, 1));
    NV_READ(key, storage::read_required_text(s, 2));
    NV_READ(value, storage::read_required_text(s, 3));
    NV_READ(is_sensitive, storage::read_required_integer(s, 4));
    auto owners = by_id.find(call_id);
    if (owners == by_id.end()) continue;
    for (GrpcSession* session : owners->second) {
      if (auto* list = scoped_list(*session, scope)) list->push_back({key, value, is_sensitive != 0});
    }
  }
}

// Maps every row of a session statement, then gives each session its metadata.
StorageResult<std::vector<GrpcSession>> sessions_with_metadata(Connection& connection, Statement& statement) {
  NV_READ(sessions, storage::read_all_rows<GrpcSession>(statement, grpc_session_from_row));
  if (auto filled = fill_metadata_of_all(connection, sessions); !filled) return std::unexpected(filled.error());
  return sessions;
}

StorageResult<GrpcMessage> grpc_message_from_row(const Statement& row) {
  using namespace storage;
  NV_READ(id, read_required_text(row, 0));
  NV_READ(session_id, read_required_text(row, 1));
  NV_READ(direction, read_required_text(row, 2));
  NV_READ(sequence, read_required_integer(row, 3));
  NV_READ(timestamp, read_required_text(row, 4));
  NV_READ(body_kind, read_required_text(row, 5));
  NV_READ(body_size, read_required_integer(row, 6));
  NV_READ(reason, read_optional_text(row, 7));
  GrpcMessage message;
  message.id = uuid_or_nil(id);
  message.session_id = uuid_or_nil(session_id);
  message.direction = parse_grpc_direction(direction);
  message.sequence = static_cast<std::uint32_t>(static_cast<std::uint64_t>(sequence));  // the low 32 bits
  message.timestamp = parse_timestamp_or_now(timestamp);
  message.raw_protobuf = body_from_columns(body_kind, std::nullopt, body_size, std::move(reason));
  return message;
}

}  // namespace

StorageResult<GrpcSession> load_grpc_session(const SharedDatabase& database, const Uuid& id) {
  auto connection = database.read();
  NV_READ(s, connection->prepare(kLoadSession));
  s.bind(1, id.to_string());
  NV_READ(has_row, s.step());
  if (!has_row) return std::unexpected(StorageError::not_found());
  NV_READ(session, grpc_session_from_row(s));
  // The metadata of the id asked for, not of the id read back.
  if (auto filled = fill_metadata(*connection, id, session); !filled) return std::unexpected(filled.error());
  return session;
}

StorageResult<std::vector<GrpcSession>> list_grpc_session_rows(const SharedDatabase& database,
                                                               const std::optional<Uuid>& capture_session_id,
                                                               std::uint32_t limit) {
  const auto bounded = static_cast<std::int64_t>(storage::clamp_list_limit(limit));
  auto connection = database.read();
  NV_READ(s, connection->prepare(capture_session_id ? kListCaptureSessionCalls : kListSessions));
  if (capture_session_id) {
    s.bind(1, capture_session_id->to_string());
    s.bind(2, bounded);
  } else {
    s.bind(1, bounded);
  }
  return sessions_with_metadata(*connection, s);
}

StorageResult<std::vector<GrpcSession>> search_grpc_session_rows(const SharedDatabase& database,
                                                                 const std::optional<std::string>& service,
                                                                 const std::optional<std::string>& method,
                                                                 std::optional<GrpcStatusCode> status,
                                                                 std::uint32_t limit) {
  std::string sql(kSearchBase);
  std::vector<std::string> parameters;
  if (service) {
    sql += kSearchService;
    parameters.push_back("%" + *service + "%");
  }
  if (method) {
    sql += kSearchMethod;
    parameters.push_back("%" + *method + "%");
  }
  if (status) {
    sql += kSearchStatus;
    parameters.emplace_back(grpc_status_stored_name(*status));
  }
  sql += kSearchOrder;

  auto connection = database.read();
  NV_READ(s, connection->prepare(sql));
  int index = 1;
  for (const std::string& parameter : parameters) s.bind(index++, parameter);
  s.bind(index, static_cast<std::int64_t>(storage::clamp_list_limit(limit)));
  return sessions_with_metadata(*connection, s);
}

StorageResult<std::vector<GrpcMessage>> list_grpc_message_rows(const SharedDatabase& database, const Uuid& call_id,
                                                               std::uint32_t limit, std::uint32_t offset) {
  auto connection = database.read();
  NV_READ(s, connection->prepare(kListMessages));
  s.bind(1, call_id.to_string());
  s.bind(2, static_cast<std::int64_t>(storage::clamp_list_limit(limit)));
  s.bind(3, std::int64_t{offset});
  return storage::read_all_rows<GrpcMessage>(s, grpc_message_from_row);
}

StorageResult<storage::Body> load_grpc_message_body_row(const SharedDatabase& database, const Uuid& message_id) {
  auto connection = database.read();
  NV_READ(s, connection->prepare(kMessageBody));
  s.bind(1, message_id.to_string());
  NV_READ(has_row, s.step());
  if (!has_row) return std::unexpected(StorageError::not_found());
  return storage::read_body_columns(s, 0);
}

}  // namespace norvanta::grpc
