// The HAR interchange commands: export a session or chosen events as a HAR document text
// (optionally sanitised) and import a HAR document text into a new or an existing session.
// import_har carries whole documents, so the bridge admits bodies far above its usual limit; the
// import's own limit applies to the decoded text.

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "core/spilled_text.hpp"
#include "core/utf8.hpp"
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
constexpr std::size_t kEscapeSlice = 256 * 1024;

// A piece of the document on its way out: held while it is short, set aside in a file when it is
// longer than a slice, so that an export whose reader is slow or has stopped holds at most a slice
// of it in memory, whatever the size of its entries.
class PendingText {
 public:
  // Takes the next piece. Where no file can be made, a long piece is held as a short one is.
  void take(std::string text, const std::filesystem::path& spill_directory) {
    release();
    held_ = std::move(text);
    if (held_.size() <= kEscapeSlice) return;
    if (auto spilled = SpilledText::create(spill_directory, held_)) {
      spilled_.emplace(std::move(*spilled));
      forget(held_);
    }
  }

  bool empty() const { return offset_ == size(); }

  // The next slice of at most `kEscapeSlice` bytes, ended on a whole UTF-8 character where one ends.
  std::expected<std::string, std::error_code> next_slice() {
    std::string slice;
    if (spilled_) {
      auto read = spilled_->read(offset_, kEscapeSlice);
      if (!read) return std::unexpected(read.error());
      slice = std::move(*read);
    } else {
      slice = held_.substr(offset_, kEscapeSlice);
    }
    if (offset_ + slice.size() < size()) {
      if (const std::size_t whole = utf8_boundary_before(slice, slice.size()); whole > 0) slice.resize(whole);
    }
    offset_ += slice.size();
    if (empty()) release();
    return slice;
  }

 private:
  std::size_t size() const { return spilled_ ? spilled_->size() : held_.size(); }
  // Gives a text's memory back (assigning an empty one would keep it for reuse).
  static void forget(std::string& text) { std::string().swap(text); }
  void release() {
    forget(held_);
    spilled_.reset();
    offset_ = 0;
  }

  std::string held_;
  std::optional<SpilledText> spilled_;
  std::size_t offset_ = 0;  // how much of the piece went out
};

// The document as the command's result, a JSON string given out a slice at a time on demand, so
// that only the event being written is held, and that only while its piece is made.
CommandValue document_result(AppState& state, har::ExportEventSource next_event, bool sanitize, std::string failure) {
  struct Progress {
    Progress(har::ExportEventSource source, bool sanitize, std::filesystem::path directory)
        : document(std::move(source), sanitize), spill_directory(std::move(directory)) {}
    har::HarDocumentPieces document;
    std::filesystem::path spill_directory;
    PendingText pending;
    bool opened = false;
    bool closed = false;
  };
  auto progress = std::make_shared<Progress>(std::move(next_event), sanitize, state.app_data_dir);
  return CommandValue::in_pieces([progress, failure = std::move(failure)]() -> NextPiece {
    Progress& p = *progress;
    if (p.closed) return std::nullopt;
    std::string out;
    if (!p.opened) {
      out = "\"";
      p.opened = true;
    }
    while (p.pending.empty()) {
      auto piece = p.document.next();
      if (!piece) {
        p.closed = true;
        if (const auto* storage_error = std::get_if<storage::StorageError>(&piece.error()))
          return std::unexpected(traffic_history_error(*storage_error));
        return std::unexpected(har_io_error(failure, std::get<har::HarError>(piece.error())));
      }
      if (!*piece) {
        p.closed = true;
        out += '"';
        return out;
      }
      p.pending.take(std::move(**piece), p.spill_directory);
    }
    auto slice = p.pending.next_slice();
    if (!slice) {
      p.closed = true;
      return std::unexpected(har_io_error(failure, {har::HarError::Kind::WriteFailed, slice.error().message()}));
    }
    append_json_string_content(out, *slice);
    return out;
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

// The session named by id, which must exist.
CommandResult<Uuid> existing_target(AppState& state, const std::string& target_id) {
  auto id = parse_uuid_arg(target_id);
  if (!id) return std::unexpected(id.error());
  auto session = storage::find_session(state.db, *id);
  if (!session) return std::unexpected(traffic_history_error(session.error()));
  return session->id;
}

// The document read into events, and only then the session they go to: the one named by id, or a
// new one named `name` ("Imported HAR" when none). A refused document leaves no session behind.
CommandOutcome import_har(AppState& state, std::string har_json, const std::optional<std::string>& target_id,
                          const std::optional<std::string>& name) {
  std::optional<Uuid> target;
  if (target_id) {
    auto found = existing_target(state, *target_id);
    if (!found) return std::unexpected(found.error());
    target = *found;
  }
  auto events = har::parse_har_import(har_json, target.value_or(Uuid{}));
  if (!events) return std::unexpected(har_io_error("That doesn't look like a valid HAR file.", events.error()));
  har_json = std::string();  // the text is no longer needed while the events are stored
  // A new session is unseen until its import ends, so that one cut by a stop or a kill is never
  // listed as if whole.
  const auto into = target ? har::ImportInto::listed_session : har::ImportInto::session_being_written;
  if (!target) {
    auto created = storage::insert_session_being_written(state.db, name.value_or("Imported HAR"));
    if (!created) return std::unexpected(traffic_history_error(created.error()));
    target = created->id;
    for (auto& event : *events) event.session_id = *target;
  }
  const auto writing = state.traffic_figures->writing();  // told once the import ends
  auto imported = har::store_har_import(state.db, *target, *events, into, state.stopping.stop_early());
  state.traffic_figures->count_session(*target);  // also what an import cut short stored
  if (!imported) return std::unexpected(traffic_history_error(imported.error()));
  return har::har_import_result_json<OrderedJson>(*imported);
}

}  // namespace

void register_har_commands(CommandTable& table) {
  table.add("export_session_har", {"sessionId", "sanitize"},
            [](AppState& state, std::string session_id, bool sanitize) -> CommandOutcome {
              auto id = parse_uuid_arg(session_id);
              if (!id) return std::unexpected(id.error());
              return document_result(state, har::session_export_events(state.db, *id), sanitize,
                                     "Could not export this session to HAR.");
            },
            kHeavyRead);

  table.add("export_traffic_events_har", {"ids", "sanitize"},
            [](AppState& state, std::vector<std::string> ids, bool sanitize) -> CommandOutcome {
              auto events = events_by_ids(state, ids);
              if (!events) return std::unexpected(events.error());
              return document_result(state, std::move(*events), sanitize,
                                     "Could not export the selected requests to HAR.");
            },
            kHeavyRead);

  table.add(
      "import_har", {"harJson", "targetSessionId", "sessionName"},
      [](AppState& state, std::string har_json, std::optional<std::string> target_session_id,
         std::optional<std::string> session_name) -> CommandOutcome {
        return import_har(state, std::move(har_json), target_session_id, session_name);
      },
      CommandOptions{.max_body_bytes = kImportBodyLimit, .threads = CommandThreads::long_work});
}

}  // namespace norvanta::commands
