#include "storage/websocket_storage.hpp"

#include "storage/session_removal.hpp"

#include "storage/sql_integer.hpp"
#include "storage/traffic_columns.hpp"

namespace norvanta::storage {
namespace {

constexpr std::string_view kInsertConnection =
    "INSERT INTO websocket_connections (id, traffic_event_id, url, host, port, scheme, protocol, handshake_at, "
    "connected_at, disconnected_at, status, close_code, close_reason, close_initiator, message_count, bytes_sent, "
    "bytes_received, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";
constexpr std::string_view kUpdateConnection =
    "UPDATE websocket_connections SET protocol = ?1, connected_at = ?2, disconnected_at = ?3, status = ?4, "
    "close_code = ?5, close_reason = ?6, close_initiator = ?7, message_count = ?8, bytes_sent = ?9, "
    "bytes_received = ?10, error = ?11 WHERE id = ?12";
// The capture writer reads its connection back whatever its session; the commands read only those
// of listed sessions. Sessions being deleted and copies not yet whole are unseen (session_removal.hpp).
constexpr std::string_view kLoadConnection = "SELECT * FROM websocket_connections WHERE id = ?1";
constexpr std::string_view kLoadListedConnection =
    "SELECT * FROM websocket_connections WHERE id = ?1 AND " NORVANTA_EVENT_OF_LISTED_SESSION("traffic_event_id");
constexpr std::string_view kListConnections =
    "SELECT wc.* FROM websocket_connections wc JOIN traffic_events te ON te.id = wc.traffic_event_id "
    "WHERE te.session_id" NORVANTA_OF_LISTED_SESSION " ORDER BY wc.handshake_at DESC LIMIT ?1";
constexpr std::string_view kListSessionConnections =
    "SELECT wc.* FROM websocket_connections wc JOIN traffic_events te ON te.id = wc.traffic_event_id "
    "WHERE te.session_id = ?1 AND te.session_id" NORVANTA_OF_LISTED_SESSION "\n    ORDER BY wc.handshake_at DESC LIMIT ?2";
constexpr std::string_view kListHandshakeConnections =
    "SELECT wc.* FROM websocket_connections wc JOIN traffic_events te ON te.id = wc.traffic_event_id "
    "WHERE wc.traffic_event_id = ?1 AND (?2 IS NULL OR te.session_id = ?2) AND te.session_id" NORVANTA_OF_LISTED_SESSION
    "\n    ORDER BY wc.handshake_at DESC LIMIT ?3";
constexpr std::string_view kInsertMessage =
    "INSERT INTO websocket_messages (id, connection_id, direction, timestamp, frame_type, body_kind, body_bytes, "
    "body_size, body_unavailable_reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kListMessages =
    "SELECT id, connection_id, direction, timestamp, frame_type, body_kind, body_size, body_unavailable_reason "
    "FROM websocket_messages WHERE connection_id = ?1\n"
    "    AND " NORVANTA_EVENT_OF_LISTED_SESSION("(SELECT traffic_event_id FROM websocket_connections WHERE id = ?1)")
    "\n    ORDER BY timestamp ASC LIMIT ?2 OFFSET ?3";
constexpr std::string_view kMessageBody =
    "SELECT body_kind, body_bytes, body_size, body_unavailable_reason FROM websocket_messages wm WHERE wm.id = ?1\n"
    "    AND " NORVANTA_EVENT_OF_LISTED_SESSION("(SELECT wc.traffic_event_id FROM websocket_connections wc "
                                              "WHERE wc.id = wm.connection_id)");

std::optional<Timestamp> optional_time_or_now(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_timestamp_or_now(*text);
}

std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

WsConnectionStatus status_from_text(std::string_view text) {
  const auto status = parse_ws_connection_status(text);
  return status.value_or(WsConnectionStatus::Connecting);
}

WsCloseInitiator initiator_from_text(std::string_view text) {
  const auto initiator = parse_ws_close_initiator(text);
  return initiator.value_or(WsCloseInitiator::Unknown);
}

WsDirection direction_from_text(std::string_view text) {
  return text == "SERVER_TO_CLIENT" ? WsDirection::ServerToClient : WsDirection::ClientToServer;
}

WsFrameType frame_type_from_text(std::string_view text) {
  return parse_ws_frame_type(text).value_or(WsFrameType::Text);
}

StorageResult<WsConnection> ws_connection_from_row(const Statement& row) {
  auto column = [&](std::string_view name) { return row.column_index(name); };
  WsConnection connection;
  NV_READ(id, read_required_text(row, column("id")));
  NV_READ(traffic_event_id, read_required_text(row, column("traffic_event_id")));
  NV_READ(url, read_required_text(row, column("url")));
  NV_READ(host, read_required_text(row, column("host")));
  NV_READ(port, read_required_integer(row, column("port")));
  NV_READ(scheme, read_required_text(row, column("scheme")));
  NV_READ(protocol, read_optional_text(row, column("protocol")));
  NV_READ(handshake_at, read_required_text(row, column("handshake_at")));
  NV_READ(connected_at, read_optional_text(row, column("connected_at")));
  NV_READ(disconnected_at, read_optional_text(row, column("disconnected_at")));
  NV_READ(status, read_required_text(row, column("status")));
  NV_READ(close_code, read_optional_integer(row, column("close_code")));
  NV_READ(close_reason, read_optional_text(row, column("close_reason")));
  NV_READ(close_initiator, read_optional_text(row, column("close_initiator")));
  NV_READ(message_count, read_required_integer(row, column("message_count")));
  NV_READ(bytes_sent, read_required_integer(row, column("bytes_sent")));
  NV_READ(bytes_received, read_required_integer(row, column("bytes_received")));
  NV_READ(error, read_optional_text(row, column("error")));
  connection.id = uuid_or_nil(id);
  connection.traffic_event_id = uuid_or_nil(traffic_event_id);
  connection.url = std::move(url);
  connection.host = std::move(host);
  connection.port = static_cast<std::uint16_t>(port);
  connection.scheme = std::move(scheme);
  connection.protocol = std::move(protocol);
  connection.handshake_at = parse_timestamp_or_now(handshake_at);
  connection.connected_at = optional_time_or_now(connected_at);
  connection.disconnected_at = optional_time_or_now(disconnected_at);
  connection.status = status_from_text(status);
  if (close_initiator) {
    WsCloseInfo info;
    if (close_code) info.code = static_cast<std::uint16_t>(*close_code);
    info.reason = std::move(close_reason);
    info.initiator = initiator_from_text(*close_initiator);
    connection.close_info = std::move(info);
  }
  connection.message_count = non_negative(message_count);
  connection.bytes_sent = non_negative(bytes_sent);
  connection.bytes_received = non_negative(bytes_received);
  connection.error = std::move(error);
  return connection;
}

StorageResult<WsMessage> next_ws_message_row(const Statement& row) {
  WsMessage message;
  NV_READ(id, read_required_text(row, 0));
  NV_READ(connection_id, read_required_text(row, 1));
  NV_READ(direction, read_required_text(row, 2));
  NV_READ(timestamp, read_required_text(row, 3));
  NV_READ(frame_type, read_required_text(row, 4));
  NV_READ(body_kind, read_required_text(row, 5));
  NV_READ(body_size, read_required_integer(row, 6));
  NV_READ(reason, read_optional_text(row, 7));
  message.id = uuid_or_nil(id);
  message.connection_id = uuid_or_nil(connection_id);
  message.direction = direction_from_text(direction);
  message.timestamp = parse_timestamp_or_now(timestamp);
  message.frame_type = frame_type_from_text(frame_type);
  message.size_bytes = static_cast<std::uint64_t>(body_size);
  // A kept body has no unavailability to explain, so its reason column says why the bytes are not
  // the message as sent (compressed bytes that could not be inflated).
  if (body_kind == "LOADED") message.error = reason;
  message.body = ws_body_from_columns(body_kind, std::nullopt, body_size, std::move(reason));
  return message;
}

StorageResult<WsConnection> load_connection_row(Connection& connection, std::string_view sql, const Uuid& id) {
  NV_READ(s, connection.prepare(sql));
  s.bind(1, id.to_string());
  NV_READ(has_row, s.step());
  if (!has_row) return std::unexpected(StorageError::not_found());
  return ws_connection_from_row(s);
}

void bind_close_columns(Statement& s, int first_index, const std::optional<WsCloseInfo>& info) {
  if (info && info->code) s.bind(first_index, static_cast<std::int64_t>(*info->code)); else s.bind_null(first_index);
  if (info) bind_optional_text(s, first_index + 1, info->reason); else s.bind_null(first_index + 1);
  if (info) s.bind(first_index + 2, ws_close_initiator_name(info->initiator)); else s.bind_null(first_index + 2);
}

}  // namespace

Body ws_body_from_columns(std::string_view kind, std::optional<Bytes> bytes, std::int64_t size,
                          std::optional<std::string> reason) {
  const auto size_bytes = static_cast<std::uint64_t>(size);
  if (kind == "DEFERRED") return Body::deferred(size_bytes);
  if (kind == "LOADED") {
    if (bytes && size_bytes <= kMaxWsBodyBytesReturned) return {LoadedBody{std::move(*bytes), size_bytes}};
    return Body::deferred(size_bytes);
  }
  if (kind == "UNAVAILABLE") return Body::unavailable(reason ? std::move(*reason) : std::string("Unknown"));
  return Body::empty();
}

StorageResult<void> insert_ws_connection(const SharedDatabase& database, const WsConnection& c) {
  return insert_ws_connection(*database.lock(), c);
}

StorageResult<void> insert_ws_connection(Connection& connection, const WsConnection& c) {
  NV_READ(s, connection.prepare(kInsertConnection));
  s.bind(1, c.id.to_string());
  s.bind(2, c.traffic_event_id.to_string());
  s.bind(3, c.url);
  s.bind(4, c.host);
  s.bind(5, static_cast<std::int64_t>(c.port));
  s.bind(6, c.scheme);
  bind_optional_text(s, 7, c.protocol);
  s.bind(8, format_time_column(c.handshake_at));
  bind_optional_time(s, 9, c.connected_at);
  bind_optional_time(s, 10, c.disconnected_at);
  s.bind(11, ws_connection_status_name(c.status));
  bind_close_columns(s, 12, c.close_info);
  s.bind(15, sql_integer(c.message_count));
  s.bind(16, sql_integer(c.bytes_sent));
  s.bind(17, sql_integer(c.bytes_received));
  bind_optional_text(s, 18, c.error);
  return s.run();
}

StorageResult<void> update_ws_connection(const SharedDatabase& database, const WsConnection& c) {
  return update_ws_connection(*database.lock(), c);
}

StorageResult<void> update_ws_connection(Connection& connection, const WsConnection& c) {
  NV_READ(s, connection.prepare(kUpdateConnection));
  bind_optional_text(s, 1, c.protocol);
  bind_optional_time(s, 2, c.connected_at);
  bind_optional_time(s, 3, c.disconnected_at);
  s.bind(4, ws_connection_status_name(c.status));
  bind_close_columns(s, 5, c.close_info);
  s.bind(8, sql_integer(c.message_count));
  s.bind(9, sql_integer(c.bytes_sent));
  s.bind(10, sql_integer(c.bytes_received));
  bind_optional_text(s, 11, c.error);
  s.bind(12, c.id.to_string());
  return s.run();
}

StorageResult<WsConnection> load_ws_connection(const SharedDatabase& database, const Uuid& id) {
  return load_connection_row(*database.read(), kLoadListedConnection, id);
}

StorageResult<WsConnection> load_ws_connection(Connection& connection, const Uuid& id) {
  return load_connection_row(connection, kLoadConnection, id);
}

StorageResult<std::vector<WsConnection>> list_ws_connection_rows(const SharedDatabase& database,
                                                                 const std::optional<Uuid>& session_id,
                                                                 std::uint32_t limit) {
  const auto bounded = static_cast<std::int64_t>(clamp_list_limit(limit));
  auto connection = database.read();
  NV_READ(s, connection->prepare(session_id ? kListSessionConnections : kListConnections));
  if (session_id) {
    s.bind(1, session_id->to_string());
    s.bind(2, bounded);
  } else {
    s.bind(1, bounded);
  }
  return read_all_rows<WsConnection>(s, ws_connection_from_row);
}

StorageResult<std::vector<WsConnection>> list_ws_connection_rows(const SharedDatabase& database,
                                                                 const std::optional<Uuid>& session_id,
                                                                 const Uuid& handshake_event_id, std::uint32_t limit) {
  auto connection = database.read();
  NV_READ(s, connection->prepare(kListHandshakeConnections));
  s.bind(1, handshake_event_id.to_string());
  bind_optional_text(s, 2, session_id ? std::optional<std::string>(session_id->to_string()) : std::nullopt);
  s.bind(3, static_cast<std::int64_t>(clamp_list_limit(limit)));
  return read_all_rows<WsConnection>(s, ws_connection_from_row);
}

StorageResult<void> insert_ws_message(const SharedDatabase& database, const WsMessage& m) {
  return insert_ws_message(*database.lock(), m);
}

StorageResult<void> insert_ws_message(Connection& connection, const WsMessage& m) {
  NV_READ(s, connection.prepare(kInsertMessage));
  s.bind(1, m.id.to_string());
  s.bind(2, m.connection_id.to_string());
  s.bind(3, ws_direction_name(m.direction));
  s.bind(4, format_time_column(m.timestamp));
  s.bind(5, ws_frame_type_name(m.frame_type));
  bind_body_columns(s, 6, m.body);
  // A message past the capture limit keeps no bytes but still has its size.
  s.bind(8, sql_integer(m.size_bytes));
  if (std::holds_alternative<LoadedBody>(m.body.value)) bind_optional_text(s, 9, m.error);
  return s.run();
}

StorageResult<std::vector<WsMessage>> list_ws_message_rows(const SharedDatabase& database, const Uuid& connection_id,
                                                           std::uint32_t limit, std::uint32_t offset) {
  auto connection = database.read();
  NV_READ(s, connection->prepare(kListMessages));
  s.bind(1, connection_id.to_string());
  s.bind(2, static_cast<std::int64_t>(clamp_list_limit(limit)));
  s.bind(3, std::int64_t{offset});
  return read_all_rows<WsMessage>(s, next_ws_message_row);
}

StorageResult<Body> load_ws_message_body_row(const SharedDatabase& database, const Uuid& message_id) {
  auto connection = database.read();
  NV_READ(s, connection->prepare(kMessageBody));
  s.bind(1, message_id.to_string());
  NV_READ(has_row, s.step());
  if (!has_row) return std::unexpected(StorageError::not_found());
  NV_READ(kind, read_required_text(s, 0));
  NV_READ(bytes, read_optional_blob(s, 1));
  NV_READ(size, read_required_integer(s, 2));
  NV_READ(reason, read_optional_text(s, 3));
  return ws_body_from_columns(kind, std::move(bytes), size, std::move(reason));
}

}  // namespace norvanta::storage
