#pragma once
// The stored WebSocket records: connection rows that the capture sink creates and updates, message
// rows with their bodies in the same four columns as HTTP bodies, and the lists the commands read.
// Every operation is one statement under the database lock. Message bodies are never returned
// with more than 65,536 bytes: larger ones come back DEFERRED.

#include "core/uuid.hpp"
#include "storage/database.hpp"
#include "storage/websocket_model.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace norvanta::storage {

inline constexpr std::uint64_t kMaxWsBodyBytesReturned = 65536;

// Fails (foreign key) when the traffic event is not stored, or on a duplicate id.
StorageResult<void> insert_ws_connection(const SharedDatabase& database, const WsConnection& connection);
// Sets everything but the identity and handshake columns; an unknown id changes nothing.
StorageResult<void> update_ws_connection(const SharedDatabase& database, const WsConnection& connection);
// NotFound when no row has the id, or its session is being deleted or is a copy not yet whole (as
// for every read below: session_removal.hpp).
StorageResult<WsConnection> load_ws_connection(const SharedDatabase& database, const Uuid& id);
// Newest handshake first; of one session (through the handshake's traffic event) or of all.
// The limit is clamped to 1..5000.
StorageResult<std::vector<WsConnection>> list_ws_connection_rows(const SharedDatabase& database,
                                                                 const std::optional<Uuid>& session_id,
                                                                 std::uint32_t limit);
// The connections whose handshake is that traffic event (of that session too, when one is given),
// whatever their age; the limit is clamped as above.
StorageResult<std::vector<WsConnection>> list_ws_connection_rows(const SharedDatabase& database,
                                                                 const std::optional<Uuid>& session_id,
                                                                 const Uuid& handshake_event_id, std::uint32_t limit);

// Fails (foreign key) when the connection is not stored. The message's size_bytes is not stored
// separately: a message reads back with its body's size.
StorageResult<void> insert_ws_message(const SharedDatabase& database, const WsMessage& message);
// Oldest first, bodies without bytes (LOADED reads as DEFERRED); limit clamped to 1..5000.
StorageResult<std::vector<WsMessage>> list_ws_message_rows(const SharedDatabase& database, const Uuid& connection_id,
                                                           std::uint32_t limit, std::uint32_t offset);
// NotFound when no message has the id.
StorageResult<Body> load_ws_message_body_row(const SharedDatabase& database, const Uuid& message_id);

// The connection and message writes and the connection load above, on a connection the caller
// has locked (inside the caller's transaction, if any), for writers that group many records into
// one commit; the load finds the connection whatever its session.
StorageResult<void> insert_ws_connection(Connection& connection, const WsConnection& record);
StorageResult<void> update_ws_connection(Connection& connection, const WsConnection& record);
StorageResult<WsConnection> load_ws_connection(Connection& connection, const Uuid& id);
StorageResult<void> insert_ws_message(Connection& connection, const WsMessage& message);

// The four body columns as WebSocket messages read them (bytes only up to 65,536).
Body ws_body_from_columns(std::string_view kind, std::optional<Bytes> bytes, std::int64_t size,
                          std::optional<std::string> reason);

}  // namespace norvanta::storage
