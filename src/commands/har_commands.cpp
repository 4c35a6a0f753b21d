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

// The document's text is escaped this much at a time, so a large entry passes on in bounded pieces.
constexpr std::size_t kEscapeSlice = 64 * 1024;

// The document as the command's result, a JSON string given out piece by piece as the entries are
// written, so that only the event being written is held besides what the road keeps of the text.
CommandValue document_result(har::ExportEventSource next_event, bool sanitize, std::string failure) {
  return CommandValue::in_pieces([next_event = std::move(next_event), sanitize, failure = std::move(failure)](
                                     const TextPieces& out) -> std::expected<void, CommandError> {
    out("\"");
    std::string escaped;
    auto written = har::write_har_document(next_event, sanitize, [&](std::string& piece) {
      for (std::size_t at = 0; at < piece.size(); at += kEscapeSlice) {
        escaped.clear();
        append_json_string_content(escaped, std::string_view(piece).substr(at, kEscapeSlice));
        out(escaped);
      }
    });
    if (!written) {
      if (const auto* storage_error = std::get_if<storage::StorageError>(&written.error()))
        return std::unexpected(traffic_history_error(*storage_error));
      return std::unexpected(har_io_error(failure, std::get<har::HarError>(written.error())));
    }
    out("\"");
    return {};
  });
}

// The full events of the ids, one at a time and in order; every id must be a UUID, and the first
// that names no stored event ends the export.
CommandResult<har::ExportEventSource> events_by_ids(AppState& state, const std::vector<std::string>& ids) {
  std::vector<Uuid> uuids;
  uuids.reserve(ids.size());
  for (const auto& text : ids) {
    auto id = parse_uuid_arg(text);
    if (!id) return std::unexpected(id.error());
    uuids.push_back(*id);
  }
  return har::ExportEventSource(
      [db = state.db, uuids = std::move(uuids), next = std::size_t{0}]() mutable
      -> storage::StorageResult<std::optional<storage::TrafficEvent>> {
        if (next == uuids.size()) return std::nullopt;
        auto event = storage::load_traffic_event(db, uuids[next++]);
        if (!event) return std::unexpected(event.error());
        return std::optional<storage::TrafficEvent>(std::move(*event));
      });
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
              return document_result(har::session_export_events(state.db, *id), sanitize,
                                     "Could not export this session to HAR.");
            });

  table.add("export_traffic_events_har", {"ids", "sanitize"},
            [](AppState& state, std::vector<std::string> ids, bool sanitize) -> CommandOutcome {
              auto events = events_by_ids(state, ids);
              if (!events) return std::unexpected(events.error());
              return document_result(std::move(*events), sanitize, "Could not export the selected requests to HAR.");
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
