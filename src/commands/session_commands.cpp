// The capture-session commands: list, search, get, create, rename, delete one, delete all.
// Every storage failure answers "Unable to load traffic history." with the storage error's text.

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "storage/session_repository.hpp"

namespace norvanta::commands {
namespace {

using storage::NetworkSession;

CommandOutcome sessions_result(storage::StorageResult<std::vector<NetworkSession>> sessions) {
  if (!sessions) return std::unexpected(traffic_history_error(sessions.error()));
  return storage::network_sessions_json<OrderedJson>(*sessions);
}

CommandOutcome session_result(storage::StorageResult<NetworkSession> session) {
  if (!session) return std::unexpected(traffic_history_error(session.error()));
  return storage::network_session_json<OrderedJson>(*session);
}

CommandOutcome null_result(storage::StorageResult<void> done) {
  if (!done) return std::unexpected(traffic_history_error(done.error()));
  return OrderedJson(nullptr);
}

}  // namespace

void register_session_commands(CommandTable& table) {
  table.add("list_sessions",
            [](AppState& state) -> CommandOutcome { return sessions_result(storage::list_all_sessions(state.db)); });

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
  });

  table.add("rename_session", {"id", "newName"},
            [](AppState& state, std::string id, std::string new_name) -> CommandOutcome {
              auto uuid = parse_uuid_arg(id);
              if (!uuid) return std::unexpected(uuid.error());
              return null_result(storage::update_session_name(state.db, *uuid, new_name));
            });

  table.add("delete_session", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    auto uuid = parse_uuid_arg(id);
    if (!uuid) return std::unexpected(uuid.error());
    return null_result(storage::delete_session_by_id(state.db, *uuid));
  });

  table.add("clear_sessions",
            [](AppState& state) -> CommandOutcome { return null_result(storage::delete_all_sessions(state.db)); });
}

}  // namespace norvanta::commands
