// The HAR interchange commands: export a session or chosen events as a HAR document text
// (optionally sanitised) and import a HAR document text into a new or an existing session.
// import_har carries whole documents, so the bridge admits bodies far above its usual limit; the
// import's own limit applies to the decoded text.

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "har/har_export.hpp"
#include "har/har_import.hpp"
#include "storage/session_repository.hpp"
#include "storage/traffic_loader.hpp"

namespace norvanta::commands {
namespace {

// A JSON string escapes a byte as at most six characters (\u00xx), so this admits the body that
// carries any text the import accepts, with room for the other arguments.
constexpr std::size_t kImportBodyLimit = 6 * har::kHarImportLimitBytes + 1'048'576;

CommandError har_io_error(std::string message, const har::HarError& error) {
  return {std::move(message), "io error: " + error.message};
}

CommandOutcome document_result(std::expected<std::string, har::HarError> document, std::string_view failure) {
  if (!document) return std::unexpected(har_io_error(std::string(failure), document.error()));
  return OrderedJson(std::move(*document));
}

// The full events of the ids, in order; the first id that is not a UUID or names no stored event
// ends the loading.
CommandResult<std::vector<storage::TrafficEvent>> load_events_by_ids(AppState& state,
                                                                     const std::vector<std::string>& ids) {
  std::vector<storage::TrafficEvent> events;
  events.reserve(ids.size());
  for (const auto& text : ids) {
    auto id = parse_uuid_arg(text);
    if (!id) return std::unexpected(id.error());
    auto event = storage::load_traffic_event(state.db, *id);
    if (!event) return std::unexpected(traffic_history_error(event.error()));
    events.push_back(std::move(*event));
  }
  return events;
}

// The target session: the one named by id, or a new one named `name` ("Imported HAR" when none).
CommandResult<Uuid> import_target(AppState& state, const std::optional<std::string>& target_id,
                                  const std::optional<std::string>& name) {
  if (target_id) {
    auto id = parse_uuid_arg(*target_id);
    if (!id) return std::unexpected(id.error());
    auto session = storage::find_session(state.db, *id);
    if (!session) return std::unexpected(traffic_history_error(session.error()));
    return session->id;
  }
  auto created = storage::insert_session(state.db, name.value_or("Imported HAR"));
  if (!created) return std::unexpected(traffic_history_error(created.error()));
  return created->id;
}

}  // namespace

void register_har_commands(CommandTable& table) {
  table.add("export_session_har", {"sessionId", "sanitize"},
            [](AppState& state, std::string session_id, bool sanitize) -> CommandOutcome {
              auto id = parse_uuid_arg(session_id);
              if (!id) return std::unexpected(id.error());
              auto events = har::load_session_events_for_export(state.db, *id);
              if (!events) return std::unexpected(traffic_history_error(events.error()));
              return document_result(har::build_har_document(*events, sanitize),
                                     "Could not export this session to HAR.");
            });

  table.add("export_traffic_events_har", {"ids", "sanitize"},
            [](AppState& state, std::vector<std::string> ids, bool sanitize) -> CommandOutcome {
              auto events = load_events_by_ids(state, ids);
              if (!events) return std::unexpected(events.error());
              return document_result(har::build_har_document(*events, sanitize),
                                     "Could not export the selected requests to HAR.");
            });

  table.add(
      "import_har", {"harJson", "targetSessionId", "sessionName"},
      [](AppState& state, std::string har_json, std::optional<std::string> target_session_id,
         std::optional<std::string> session_name) -> CommandOutcome {
        auto session_id = import_target(state, target_session_id, session_name);
        if (!session_id) return std::unexpected(session_id.error());
        auto events = har::parse_har_import(har_json, *session_id);
        if (!events) return std::unexpected(har_io_error("That doesn't look like a valid HAR file.", events.error()));
        har_json = std::string();  // the text is no longer needed while the events are stored
        auto imported = har::store_har_import(state.db, *session_id, *events);
        if (!imported) return std::unexpected(traffic_history_error(imported.error()));
        return har::har_import_result_json<OrderedJson>(*imported);
      },
      CommandOptions{.max_body_bytes = kImportBodyLimit});
}

}  // namespace norvanta::commands
