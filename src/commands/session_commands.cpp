// The capture-session commands: list, search, get, create, duplicate, rename, delete one, delete all.
// Every storage failure answers "Unable to load traffic history." with the storage error's text;
// the session the running proxy records into is not deleted. Copies work in steps; deletions
// answer once their sessions are unseen, their rows going in the background.
//
// `list_sessions` gives each row, beside the session's fields, `duplicating`: true while a
// Duplicate of that session runs (from its command's start to its answer), so that a page opened
// or reloaded meanwhile shows the copy under way. A session whose `duplicating` has turned false
// has its finished copy listed in the same answer. A second Duplicate of a session being copied
// runs as well, beside the first.
//
// Duplicate runs on the long-work threads (app_state.hpp), so that a copy never holds a thread the
// other commands need; the marks of delete and Clear All are quick writes, on the ordered write
// queue like every other write.

#include "commands/app_state.hpp"
#include "commands/blocking_work.hpp"
#include "commands/command_table.hpp"
#include "proxy/controller.hpp"
#include "storage/session_copy.hpp"
#include "storage/session_removal.hpp"
#include "storage/session_repository.hpp"

#include <functional>
#include <set>
#include <string_view>

namespace norvanta::commands {
namespace {

using storage::NetworkSession;

CommandOutcome sessions_result(storage::StorageResult<std::vector<NetworkSession>> sessions) {
  if (!sessions) return std::unexpected(traffic_history_error(sessions.error()));
  return storage::network_sessions_json<OrderedJson>(*sessions);
}

// Every listed session with `duplicating`. The running copies are read before the list: a copy
// that ends in between is listed already, so no answer shows neither the copy nor its run.
CommandOutcome listed_sessions(AppState& state) {
  const std::set<Uuid> copying = state.running_copies.sources();
  auto sessions = storage::list_all_sessions(state.db);
  if (!sessions) return std::unexpected(traffic_history_error(sessions.error()));
  OrderedJson rows = OrderedJson::array();
  for (const auto& session : *sessions) {
    OrderedJson row = storage::network_session_json<OrderedJson>(session);
    row["duplicating"] = copying.contains(session.id);
    rows.push_back(std::move(row));
  }
  return rows;
}

CommandOutcome session_result(storage::StorageResult<NetworkSession> session) {
  if (!session) return std::unexpected(traffic_history_error(session.error()));
  return storage::network_session_json<OrderedJson>(*session);
}

CommandOutcome null_result(storage::StorageResult<void> done) {
  if (!done) return std::unexpected(traffic_history_error(done.error()));
  return OrderedJson(nullptr);
}

constexpr std::string_view kStopProxyFirst = "Stop the proxy before deleting the session it records into.";

// Deleting the session the running proxy records into would make every later exchange vanish.
// `affected` tells whether the deletion takes the given session. `mark` (one short write that
// takes the sessions out of every listing) runs under the controller's session lock, so that no
// proxy starts into them meanwhile; the command answers then, and the session upkeep deletes
// their rows in steps afterwards (stopped with the program, after the next start).
CommandOutcome delete_unless_recording(AppState& state, const std::function<bool(const Uuid&)>& affected,
                                       const std::function<storage::StorageResult<void>()>& mark) {
  {
    auto sessions_lock = state.proxy_controller->lock_sessions();
    if (auto recording = state.proxy_controller->recording_session(); recording && affected(*recording)) {
      return std::unexpected(
          CommandError{std::string(kStopProxyFirst), "the proxy records into session " + recording->to_string()});
    }
    if (auto marked = mark(); !marked) return null_result(marked);
  }
  state.session_upkeep->remove_marked();
  return OrderedJson(nullptr);
}

constexpr std::string_view kSourceDeleted = "The session was deleted while it was being copied.";

// The copy (listed and indexed by its own steps), or why there is none: a copy that failed is
// marked as being deleted, and its rows go in the background.
CommandOutcome copy_result(AppState& state, const Uuid& source,
                           std::expected<NetworkSession, storage::CopyError> copied) {
  if (copied) {
    state.traffic_figures->count_session(copied->id);
    return storage::network_session_json<OrderedJson>(*copied);
  }
  state.session_upkeep->remove_marked();
  if (const auto* error = std::get_if<storage::StorageError>(&copied.error())) {
    return std::unexpected(traffic_history_error(*error));
  }
  return std::unexpected(CommandError{std::string(kSourceDeleted),
                                      "session " + source.to_string() + " was deleted before its copy was whole"});
}

}  // namespace

void register_session_commands(CommandTable& table) {
  table.add("list_sessions", [](AppState& state) -> CommandOutcome { return listed_sessions(state); });

  table.add("search_sessions", {"query"}, [](AppState& state, std::string query) -> CommandOutcome {
    return sessions_result(storage::search_sessions_by_name(state.db, query));
  });

  table.add("get_session", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    auto uuid = parse_uuid_arg(id);
    if (!uuid) return std::unexpected(uuid.error());
    return session_result(storage::find_session(state.db, *uuid));
  });

  table.add("create_session", {"name"}, [](AppState& state, std::string name) -> CommandOutcome {
    return session_result(storage::insert_session(state.db, name));
  }, kQuickWrite);

  table.add_async("duplicate_session", {"id", "name"},
                  [](AppState& state, std::string id, std::string name) -> AsyncCommandOutcome {
                    auto uuid = parse_uuid_arg(id);
                    if (!uuid) co_return std::unexpected(uuid.error());
                    // Running from here, also while it waits for a long-work thread, so that a page
                    // opened meanwhile shows the copy under way.
                    const auto running = state.running_copies.hold(*uuid);
                    co_return co_await run_on(*state.long_work, [&] {
                      const auto writing = state.traffic_figures->writing();  // told once the copy is whole
                      return copy_result(state, *uuid,
                                         storage::duplicate_session(state.db, *uuid, name, state.stopping.stop_early()));
                    });
                  }, kLongWork);

  table.add("rename_session", {"id", "newName"},
            [](AppState& state, std::string id, std::string new_name) -> CommandOutcome {
              auto uuid = parse_uuid_arg(id);
              if (!uuid) return std::unexpected(uuid.error());
              return null_result(storage::update_session_name(state.db, *uuid, new_name));
            }, kQuickWrite);

  table.add(
      "delete_session", {"id"},
      [](AppState& state, std::string id) -> CommandOutcome {
        auto uuid = parse_uuid_arg(id);
        if (!uuid) return std::unexpected(uuid.error());
        return delete_unless_recording(
            state, [&](const Uuid& recording) { return recording == *uuid; },
            [&] { return storage::mark_session_deleted(state.db, *uuid); });
      },
      kQuickWrite);

  table.add(
      "clear_sessions",
      [](AppState& state) -> CommandOutcome {
        return delete_unless_recording(
            state, [](const Uuid&) { return true; }, [&] { return storage::mark_all_sessions_deleted(state.db); });
      },
      kQuickWrite);
}

}  // namespace norvanta::commands
