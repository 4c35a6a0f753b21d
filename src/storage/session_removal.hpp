#pragma once
// Deleting capture sessions in steps. A session row's column `format` says what the row is: a
// listed session ("NATIVE"), a copy still being written ("COPYING") or a session being deleted
// ("DELETING"). Only listed sessions are read by the session repository and the listings; the
// others are unseen. A deletion first marks the row, in one short transaction, so that the session
// is gone from every listing at once; its events go a chunk at a time (with their header and
// cookie rows, which carry no foreign key, and by cascade their other rows), and the row itself
// last. A row left marked by a program that stopped meanwhile, or a copy it did not finish, is
// deleted the same way after the next start.

#include "core/uuid.hpp"
#include "storage/database.hpp"
#include "storage/stepped_writes.hpp"

#include <optional>

#include <string_view>
#include <vector>

namespace norvanta::storage {

inline constexpr std::string_view kListedSession = "NATIVE";
inline constexpr std::string_view kSessionBeingCopied = "COPYING";
inline constexpr std::string_view kSessionBeingDeleted = "DELETING";

// Which rows a read sees. Once a session is marked, every read leaves out everything of it (its
// events, their bodies, WebSocket and gRPC records, and the events journey steps name), whatever
// its removal has deleted so far: each read that can reach its rows carries one of these tests.

// The sessions no read sees: those being deleted and copies not yet whole.
#define NORVANTA_UNLISTED_SESSIONS "(SELECT id FROM sessions WHERE format != 'NATIVE')"

// Follows a session id column in SQL: true for the rows of listed sessions (and of none). Cheap
// while no session is unseen.
#define NORVANTA_OF_LISTED_SESSION " NOT IN " NORVANTA_UNLISTED_SESSIONS
inline constexpr std::string_view kOfListedSession = NORVANTA_OF_LISTED_SESSION;

// A test on a row that names its traffic event by `event_id` (an SQL expression given as a string
// literal): true unless that event belongs to an unseen session. A row whose event is not stored
// (none named, or already removed) passes. One lookup by primary key per row tested.
#define NORVANTA_EVENT_OF_LISTED_SESSION(event_id)                                   \
  "NOT EXISTS (SELECT 1 FROM traffic_events unseen_event WHERE unseen_event.id = " \
  event_id " AND unseen_event.session_id IN " NORVANTA_UNLISTED_SESSIONS ")"

// The marks wait for another program's write lock within the busy timeout, the shared connection
// free meanwhile (stepped_writes.hpp).

// Marks the listed session as being deleted; NotFound when no listed session has that id.
StorageResult<void> mark_session_deleted(const SharedDatabase& database, const Uuid& id);

// Marks every session, listed or being copied, as being deleted.
StorageResult<void> mark_all_sessions_deleted(const SharedDatabase& database);

// Marks the copies being written as being deleted: at start, those a stopped program left.
StorageResult<void> mark_unfinished_copies_deleted(const SharedDatabase& database);

// Deletes a session that is not listed (being deleted, or a copy given up) with its traffic, in
// steps; false when `stop` ended it first (the row stays marked for the next start).
StorageResult<bool> remove_session_in_steps(const SharedDatabase& database, const Uuid& id,
                                            const StopEarly& stop = {}, std::optional<StepSize> steps = std::nullopt);

// The sessions marked as being deleted.
StorageResult<std::vector<Uuid>> unlisted_sessions(const SharedDatabase& database);

// Deletes each of `ids` in steps; false when `stop` ended it first.
StorageResult<bool> remove_sessions_in_steps(const SharedDatabase& database, const std::vector<Uuid>& ids,
                                             const StopEarly& stop = {});

}  // namespace norvanta::storage
