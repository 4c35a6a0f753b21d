#pragma once
// The session repository: capture sessions in the table `sessions`, read back as `NetworkSession`.
// Each call takes the database lock for its whole duration, except the deletions, which work in
// steps (session_removal.hpp). Ids are bound as lower-case hyphenated text. Only listed sessions
// are read, renamed or deleted: a copy still being written and a session being deleted are unseen.
// Deleting sessions also deletes their traffic events (cascade) and the header and cookie rows of
// those events, which carry no foreign key.

#include "core/uuid.hpp"
#include "storage/database.hpp"
#include "storage/session_model.hpp"

#include <string_view>
#include <vector>

namespace norvanta::storage {

// A new session under a fresh random id: created = updated = now, zero counters, NONE.
StorageResult<NetworkSession> insert_session(const SharedDatabase& db, std::string_view name);

// The same, marked as being written: unseen, as a copy being written is, until
// `list_session_written` (session_copy.hpp); one a stop or a kill leaves so is removed after the
// next start.
StorageResult<NetworkSession> insert_session_being_written(const SharedDatabase& db, std::string_view name);

// The session with its traffic event ids (oldest request first) and its tags; NotFound when none.
StorageResult<NetworkSession> find_session(const SharedDatabase& db, const Uuid& id);

// Every session, most recently updated first; unreadable rows are left out.
StorageResult<std::vector<NetworkSession>> list_all_sessions(const SharedDatabase& db);

// Sessions whose name contains `query` (ASCII letters without case; "%" and "_" match only
// themselves), most recently updated first; the empty query finds every session.
StorageResult<std::vector<NetworkSession>> search_sessions_by_name(const SharedDatabase& db, std::string_view query);

// Sets the name and the updated time; NotFound when no row has that id.
StorageResult<void> update_session_name(const SharedDatabase& db, const Uuid& id, std::string_view new_name);

// Sets only the updated time (counters and name stay as other writers left them); NotFound when
// no row has that id.
StorageResult<void> touch_session(const SharedDatabase& db, const Uuid& id, Timestamp updated);

// Writes name, updated, the three counters and the error state of `session` under `id`;
// NotFound when no row has that id.
StorageResult<void> update_session_metadata(const SharedDatabase& db, const Uuid& id, const NetworkSession& session);

// Deletes the session with its traffic: unseen at once, its rows in steps; NotFound when no listed
// session has that id. Stopped by `stop`, the rest is done after the next start.
StorageResult<void> delete_session_by_id(const SharedDatabase& db, const Uuid& id, const StopEarly& stop = {});

// Deletes every session with its traffic, and every copy being written, in the same way; the tags
// table stays.
StorageResult<void> delete_all_sessions(const SharedDatabase& db, const StopEarly& stop = {});

}  // namespace norvanta::storage
