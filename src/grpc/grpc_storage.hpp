#pragma once
// The read side of stored gRPC calls: one call with its metadata, recent calls (all or of one
// capture session), a search by service, method and status, a page of a call's messages without
// their bytes, and one message's body.
//
// Read-only: nothing here writes these tables; rows leave them only by the cascade from a deleted
// traffic event. Each operation holds the database lock from its first statement to its last, and a
// list is all or nothing. Stored texts that are not a UUID, a time or an enumeration value never
// fail: they read as the nil UUID, the current time, or the enumeration's fallback. A call whose
// traffic event belongs to a session being deleted or to a copy not yet whole is not read, nor
// are its messages: not found, or left out of the lists (storage/session_removal.hpp).

#include "core/uuid.hpp"
#include "grpc/grpc_model.hpp"
#include "storage/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvanta::grpc {

using storage::SharedDatabase;
using storage::StorageResult;

// NotFound when no row has the id.
StorageResult<GrpcSession> load_grpc_session(const SharedDatabase& database, const Uuid& id);
// Newest stored `started_at` first. With a capture session, only the calls whose traffic event
// belongs to it (a call without a traffic event never does). The limit is clamped to 1..5000.
StorageResult<std::vector<GrpcSession>> list_grpc_session_rows(const SharedDatabase& database,
                                                               const std::optional<Uuid>& capture_session_id,
                                                               std::uint32_t limit);
// Service and method are LIKE patterns "%{text}%" (their own "%" and "_" stay wildcards, ASCII case
// ignored); the status matches the stored name exactly. Newest first; limit clamped to 1..5000.
StorageResult<std::vector<GrpcSession>> search_grpc_session_rows(const SharedDatabase& database,
                                                                 const std::optional<std::string>& service,
                                                                 const std::optional<std::string>& method,
                                                                 std::optional<GrpcStatusCode> status,
                                                                 std::uint32_t limit);
// Ascending `sequence`; bodies without bytes (a LOADED body lists as DEFERRED with its size).
StorageResult<std::vector<GrpcMessage>> list_grpc_message_rows(const SharedDatabase& database, const Uuid& call_id,
                                                               std::uint32_t limit, std::uint32_t offset);
// The whole stored body, bytes included whatever their size; NotFound when no row has the id.
StorageResult<storage::Body> load_grpc_message_body_row(const SharedDatabase& database, const Uuid& message_id);

}  // namespace norvanta::grpc
