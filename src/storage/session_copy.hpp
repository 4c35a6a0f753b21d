#pragma once
// Duplicating a capture session: a new session that holds the same stored traffic as the original,
// row for row (requests and responses with their bodies, headers, cookies, query parameters,
// errors, error states, tags, notes, bookmarks, rule lists, timings, WebSocket connections and
// messages, gRPC records), so that every counter and every figure read from it equals the
// original's. Only ids are new, and the session's name and times.

#include "core/uuid.hpp"
#include "storage/database.hpp"
#include "storage/session_model.hpp"

#include <string_view>

namespace norvanta::storage {

// Copies the session `source` under a new id with `name`, in steps (stepped_writes.hpp); the copy
// is listed only once whole, and one that fails is deleted. NotFound when no listed session has
// that id. Stopped by `stop`, it fails and is deleted after the next start. Returns the copy as
// `find_session` reads it.
StorageResult<NetworkSession> duplicate_session(const SharedDatabase& db, const Uuid& source, std::string_view name,
                                                const StopEarly& stop = {});

}  // namespace norvanta::storage
