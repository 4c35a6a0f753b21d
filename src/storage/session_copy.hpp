#pragma once
// Duplicating a capture session: a new session that holds the same stored traffic as the original,
// row for row (requests and responses with their bodies, headers, cookies, query parameters,
// errors, error states, tags, notes, bookmarks, rule lists, timings, WebSocket connections and
// messages, gRPC records), so that every counter and every figure read from it equals the
// original's. Only ids are new, and the session's name and times.

#include "core/uuid.hpp"
#include "storage/database.hpp"
#include "storage/session_model.hpp"
#include "storage/stepped_writes.hpp"

#include <expected>
#include <optional>
#include <string_view>
#include <variant>

namespace norvanta::storage {

// The source was deleted, or every session cleared, before its copy was whole.
struct SourceDeleted {};

// Why a copy failed: the store's error, or its source going.
using CopyError = std::variant<StorageError, SourceDeleted>;

// Copies the session `source` under a new id with `name`, in steps (stepped_writes.hpp); the copy
// is listed only once whole. NotFound when no listed session has that id; SourceDeleted when the
// source stops being listed before the copy is whole. A copy that fails is marked as being deleted
// (session_removal.hpp), for its removal to delete; one stopped by `stop` stays marked as a copy
// being written, for the next start. Every write, the first included, waits its turn while another
// connection holds the write lock: a busy database never fails a copy. Returns the copy as `find_session` reads it. `steps` sizes
// the steps (by default, by their time).
std::expected<NetworkSession, CopyError> duplicate_session(const SharedDatabase& db, const Uuid& source,
                                                           std::string_view name, const StopEarly& stop = {},
                                                           std::optional<StepSize> steps = std::nullopt);

// Lists a session written in steps under the mark of a copy being written (an import's new session,
// session_repository.hpp), once whole. Waits its turn for the write lock as a copy's steps do.
StorageResult<void> list_session_written(const SharedDatabase& db, const Uuid& id);

}  // namespace norvanta::storage
