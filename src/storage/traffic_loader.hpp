#pragma once
// The read side of the traffic store for single events: one whole event with its bodies and child
// rows, one side's body on demand, the bookmarked events, and whether given events are stored.

#include "core/uuid.hpp"
#include "storage/body_decoding.hpp"
#include "storage/database.hpp"
#include "storage/traffic_model.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvanta::storage {

// An event of a session being deleted or of a copy not yet whole reads as not stored, here and in
// every read below (session_removal.hpp).
//
// The complete event (bodies as stored). NotFound when there is no event row or no request row;
// a column that does not fit its reading in the event, request or response row is a Database
// error; child rows that do not fit are left out.
StorageResult<TrafficEvent> load_traffic_event(const SharedDatabase& database, const Uuid& id);

// NotFound when the event (or, for the response, its response) is not stored.
StorageResult<Body> load_request_body(const SharedDatabase& database, const Uuid& id);
StorageResult<Body> load_response_body(const SharedDatabase& database, const Uuid& id);

// One side's stored body with its decoded view for the viewers (see body_decoding.hpp): the
// side's headers and the event's source are read with the body, the decoding runs after the
// database is let go. NotFound as for the body alone.
StorageResult<ShownBody> load_shown_body(const SharedDatabase& database, const Uuid& id, bool response);

// Bookmarked events, newest first, of one session or of all; each loaded in full. An event that
// disappears between reading the ids and loading it (its session was deleted) is left out.
StorageResult<std::vector<TrafficEvent>> list_bookmarked_events(const SharedDatabase& database,
                                                                const std::optional<Uuid>& session_id);
StorageResult<std::vector<TrafficEvent>> collect_bookmarked_events(const SharedDatabase& database,
                                                                   const std::vector<std::string>& ids);

// How many of the ids name a stored event: what a sender that cannot see the writer's failures
// reads back to learn whether its records were kept.
StorageResult<std::uint64_t> count_stored_traffic_events(const SharedDatabase& database, std::span<const Uuid> ids);

}  // namespace norvanta::storage
