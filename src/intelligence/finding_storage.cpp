#include "intelligence/finding_storage.hpp"

#include "core/json_text.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>

namespace norvanta::intelligence {

namespace {

using storage::StorageError;
using storage::StorageResult;

constexpr std::string_view kColumns =
    "id, category, severity, title, summary, facts_json, inferences_json, recommendations_json,\n"
    "     confidence_level, confidence_score, confidence_reason, session_id, request_id,\n"
    "     related_request_ids_json, created_at, occurrence_count, dismissed, marked_not_an_issue";

constexpr std::string_view kFindExisting = "\n                     WHERE category = ?1 AND title = ?2 AND session_id IS ?3";

constexpr std::string_view kUpsert =
    "INSERT INTO intelligence_findings (\n"
    "                    id, category, severity, title, summary, facts_json, inferences_json, recommendations_json,\n"
    "                    confidence_level, confidence_score, confidence_reason, session_id, request_id,\n"
    "                    related_request_ids_json, created_at, occurrence_count, dismissed, marked_not_an_issue\n"
    "                 ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)\n"
    "                 ON CONFLICT(id) DO UPDATE SET\n"
    "                    category = excluded.category, severity = excluded.severity, title = excluded.title,\n"
    "                    summary = excluded.summary, facts_json = excluded.facts_json, inferences_json = "
    "excluded.inferences_json,\n"
    "                    recommendations_json = excluded.recommendations_json, confidence_level = "
    "excluded.confidence_level,\n"
    "                    confidence_score = excluded.confidence_score, confidence_reason = excluded.confidence_reason,\n"
    "                    session_id = excluded.session_id, request_id = excluded.request_id,\n"
    "                    related_request_ids_json = excluded.related_request_ids_json, created_at = "
    "excluded.created_at,\n"
    "                    occurrence_count = excluded.occurrence_count";

std::string select_sql(std::string_view rest) { return "SELECT " + std::string(kColumns) + " FROM intelligence_findings" + std::string(rest); }

std::string text_list_json(const std::vector<std::string>& texts) { return to_json_text(Json(texts)); }

std::string id_list_json(const std::vector<Uuid>& ids) { return to_json_text(uuid_list_json<Json>(ids)); }

std::optional<std::string> optional_id_text(const std::optional<Uuid>& id) {
  return id ? std::optional<std::string>(id->to_string()) : std::nullopt;
}

FindingCategory parse_category(std::string_view text) {
  for (auto c : {FindingCategory::Auth, FindingCategory::Performance, FindingCategory::Privacy, FindingCategory::Security,
                 FindingCategory::Network, FindingCategory::Protocol}) {
    if (text == category_name(c)) return c;
  }
  return FindingCategory::Api;
}

FindingSeverity parse_severity(std::string_view text) {
  for (auto s : {FindingSeverity::Low, FindingSeverity::Medium, FindingSeverity::High, FindingSeverity::Critical}) {
    if (text == severity_name(s)) return s;
  }
  return FindingSeverity::Info;
}

std::vector<std::string> parse_text_list(std::string_view text) {
  Json parsed = Json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<Uuid> parse_id_list(std::string_view text) {
  std::vector<Uuid> out;
  for (const auto& item : parse_text_list(text)) {
    auto id = Uuid::parse(item);
    if (!id) return {};
    out.push_back(*id);
  }
  // An element that is not text empties parse_text_list; a non-array too.
  return out;
}

bool readable_text(const storage::Statement& row, int index) { return row.column_type(index) == SQLITE_TEXT; }
bool readable_integer(const storage::Statement& row, int index) { return row.column_type(index) == SQLITE_INTEGER; }

// None when a column read as text or integer is NULL or of another kind.
std::optional<Finding> finding_from_row(const storage::Statement& row) {
  for (int text_column : {0, 1, 2, 3, 4, 5, 6, 7, 13, 14}) {
    if (!readable_text(row, text_column)) return std::nullopt;
  }
  for (int integer_column : {15, 16, 17}) {
    if (!readable_integer(row, integer_column)) return std::nullopt;
  }
  for (int optional_text_column : {8, 10, 11, 12}) {
    if (!row.column_is_null(optional_text_column) && !readable_text(row, optional_text_column)) return std::nullopt;
  }
  Finding f;
  f.id = uuid_or_nil(row.column_text(0));
  f.category = parse_category(row.column_text(1));
  f.severity = parse_severity(row.column_text(2));
  f.title = row.column_text(3);
  f.summary = row.column_text(4);
  f.facts = parse_text_list(row.column_text(5));
  f.inferences = parse_text_list(row.column_text(6));
  f.recommendations = parse_text_list(row.column_text(7));
  if (auto level = row.column_optional_text(8)) {
    Confidence c;
    c.level = *level == "HIGH" ? ConfidenceLevel::High : *level == "MEDIUM" ? ConfidenceLevel::Medium : ConfidenceLevel::Low;
    c.score = row.column_is_null(9) ? 0.0F : static_cast<float>(row.column_double(9));
    c.reason = row.column_optional_text(10).value_or("");
    f.confidence = std::move(c);
  }
  auto optional_uuid = [&](int index) -> std::optional<Uuid> {
    auto text = row.column_optional_text(index);
    return text ? Uuid::parse(*text) : std::nullopt;
  };
  f.session_id = optional_uuid(11);
  f.request_id = optional_uuid(12);
  f.related_request_ids = parse_id_list(row.column_text(13));
  f.created_at = parse_timestamp_or_now(row.column_text(14));
  const std::int64_t count = row.column_int64(15);
  f.occurrence_count = count < 1 ? 1 : static_cast<std::uint32_t>(std::min<std::int64_t>(count, 0xFFFFFFFF));
  f.dismissed = row.column_int64(16) != 0;
  f.marked_not_an_issue = row.column_int64(17) != 0;
  return f;
}

// Unreadable rows are skipped; a stepping failure fails the list rather than shortening it.
StorageResult<std::vector<Finding>> read_list(storage::Statement& statement) {
  std::vector<Finding> out;
  while (true) {
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return out;
    if (auto f = finding_from_row(statement)) out.push_back(std::move(*f));
  }
}

// The stored row a finding meets: its id text, its flags and, when its columns read, its content.
struct StoredMatch {
  std::string id;
  bool dismissed = false;
  bool not_an_issue = false;
  std::optional<Finding> content;
};

StorageResult<std::optional<StoredMatch>> find_stored(storage::Connection& connection, const Finding& f) {
  auto find = connection.prepare(select_sql(kFindExisting));
  if (!find) return std::unexpected(find.error());
  find->bind(1, category_name(f.category));
  find->bind(2, f.title);
  find->bind(3, optional_id_text(f.session_id));
  auto found = find->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<StoredMatch>{};
  return StoredMatch{find->column_text(0), find->column_int64(16) != 0, find->column_int64(17) != 0,
                     finding_from_row(*find)};
}

// What a request pass writes over a stored finding: never less than what was stored.
Finding never_lower(Finding stored, Finding found) {
  const bool stored_wins = stored.occurrence_count >= found.occurrence_count;
  Finding kept = stored_wins ? std::move(stored) : std::move(found);
  const Finding& other = stored_wins ? found : stored;
  std::vector<Uuid> related = stored_wins ? std::move(kept.related_request_ids) : other.related_request_ids;
  for (const auto& id : stored_wins ? other.related_request_ids : kept.related_request_ids) push_unique(related, id);
  kept.related_request_ids = std::move(related);
  kept.severity = std::max(kept.severity, other.severity);
  return kept;
}

StorageResult<void> upsert_one(storage::Connection& connection, const Finding& found, FindingUpdate update) {
  auto stored = find_stored(connection, found);
  if (!stored) return std::unexpected(stored.error());
  std::string id = found.id.to_string();
  bool dismissed = false;
  bool not_an_issue = false;
  std::optional<Finding> merged;
  if (*stored) {
    id = (*stored)->id;
    dismissed = (*stored)->dismissed;
    not_an_issue = (*stored)->not_an_issue;
    if (update == FindingUpdate::NeverLower && (*stored)->content) {
      merged = never_lower(std::move(*(*stored)->content), found);
    }
  }
  const Finding& f = merged ? *merged : found;
  const auto category = category_name(f.category);
  const auto session = optional_id_text(f.session_id);
  auto write = connection.prepare(kUpsert);
  if (!write) return std::unexpected(write.error());
  write->bind(1, id);
  write->bind(2, category);
  write->bind(3, severity_name(f.severity));
  write->bind(4, f.title);
  write->bind(5, f.summary);
  write->bind(6, text_list_json(f.facts));
  write->bind(7, text_list_json(f.inferences));
  write->bind(8, text_list_json(f.recommendations));
  if (f.confidence) {
    write->bind(9, confidence_level_name(f.confidence->level));
    write->bind(10, static_cast<double>(f.confidence->score));
    write->bind(11, f.confidence->reason);
  } else {
    write->bind_null(9);
    write->bind_null(10);
    write->bind_null(11);
  }
  write->bind(12, session);
  write->bind(13, optional_id_text(f.request_id));
  write->bind(14, id_list_json(f.related_request_ids));
  write->bind(15, format_time_column(f.created_at));
  write->bind(16, std::int64_t{f.occurrence_count});
  write->bind(17, dismissed);
  write->bind(18, not_an_issue);
  return write->run();
}

StorageResult<void> update_flags(const storage::SharedDatabase& db, std::string_view sql, const Uuid& id) {
  auto connection = db.lock();
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, id.to_string());
  auto ran = statement->run();
  if (!ran) return ran;
  if (connection->changes() == 0) return std::unexpected(StorageError::not_found());
  return {};
}

}  // namespace

StorageResult<void> upsert_findings(const storage::SharedDatabase& db, const std::vector<Finding>& findings,
                                    FindingUpdate update) {
  auto connection = db.lock();
  return connection->in_write_transaction([&]() -> StorageResult<void> {
    for (const auto& f : findings) {
      auto written = upsert_one(*connection, f, update);
      if (!written) return written;
    }
    return {};
  });
}

StorageResult<Finding> load_finding_row(const storage::SharedDatabase& db, const Uuid& id) {
  auto connection = db.read();
  auto statement = connection->prepare(select_sql(" WHERE id = ?1"));
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, id.to_string());
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return std::unexpected(StorageError::not_found());
  auto finding = finding_from_row(*statement);
  if (!finding) return std::unexpected(StorageError::database("Invalid column type in a stored finding"));
  return std::move(*finding);
}

StorageResult<std::vector<Finding>> list_findings_rows(const storage::SharedDatabase& db,
                                                       const std::optional<Uuid>& session, std::uint32_t limit) {
  const std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, kFindingListMax);
  auto connection = db.read();
  if (session) {
    auto statement = connection->prepare(select_sql(" WHERE session_id = ?1 ORDER BY created_at DESC LIMIT ?2"));
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, session->to_string());
    statement->bind(2, clamped);
    return read_list(*statement);
  }
  auto statement = connection->prepare(select_sql(" ORDER BY created_at DESC LIMIT ?1"));
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, clamped);
  return read_list(*statement);
}

StorageResult<std::uint64_t> count_session_findings(const storage::SharedDatabase& db, const Uuid& session,
                                                     const std::vector<FindingCategory>& categories) {
  auto connection = db.read();
  auto statement = connection->prepare(
      "SELECT category, COUNT(*) FROM intelligence_findings WHERE session_id = ?1 GROUP BY category");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, session.to_string());
  std::uint64_t count = 0;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return count;
    const std::string category = statement->column_text(0);
    const bool wanted = std::any_of(categories.begin(), categories.end(),
                                    [&](FindingCategory c) { return category == category_name(c); });
    if (wanted) count += static_cast<std::uint64_t>(statement->column_int64(1));
  }
}

StorageResult<std::vector<Finding>> list_findings_for_request_rows(const storage::SharedDatabase& db,
                                                                   const Uuid& request_id) {
  auto connection = db.read();
  auto statement = connection->prepare(
      select_sql("\n             WHERE request_id = ?1 OR related_request_ids_json LIKE ?2\n             ORDER BY "
                 "created_at DESC"));
  if (!statement) return std::unexpected(statement.error());
  const std::string id = request_id.to_string();
  statement->bind(1, id);
  statement->bind(2, "%" + id + "%");
  return read_list(*statement);
}

StorageResult<void> set_finding_dismissed(const storage::SharedDatabase& db, const Uuid& id) {
  return update_flags(db, "UPDATE intelligence_findings SET dismissed = 1 WHERE id = ?1", id);
}

StorageResult<void> set_finding_not_an_issue(const storage::SharedDatabase& db, const Uuid& id) {
  return update_flags(db, "UPDATE intelligence_findings SET marked_not_an_issue = 1 WHERE id = ?1", id);
}

StorageResult<void> reset_finding_state(const storage::SharedDatabase& db, const Uuid& id) {
  return update_flags(db, "UPDATE intelligence_findings SET dismissed = 0, marked_not_an_issue = 0 WHERE id = ?1", id);
}

}  // namespace norvanta::intelligence
