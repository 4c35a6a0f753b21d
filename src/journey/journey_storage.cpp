#include "journey/journey_storage.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace norvanta::journey {
namespace {

using storage::Connection;
using storage::Statement;
using storage::StorageError;
using storage::StorageResult;

constexpr std::string_view kInsertJourney =
    "INSERT INTO journeys (id, name, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kSelectJourney = "SELECT name, created_at, updated_at FROM journeys WHERE id = ?1";
constexpr std::string_view kSelectSteps =
    "SELECT id, traffic_event_id, label, note, position FROM journey_steps WHERE journey_id = ?1 "
    "ORDER BY position ASC";
constexpr std::string_view kSelectJourneyIds = "SELECT id FROM journeys ORDER BY created_at ASC";
constexpr std::string_view kRenameJourney = "UPDATE journeys SET name = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kDeleteJourney = "DELETE FROM journeys WHERE id = ?1";
constexpr std::string_view kTouchJourney = "UPDATE journeys SET updated_at = ?1 WHERE id = ?2";
constexpr std::string_view kJourneyExists = "SELECT 1 FROM journeys WHERE id = ?1";
constexpr std::string_view kNextPosition =
    "SELECT COALESCE(MAX(position), -1) + 1 FROM journey_steps WHERE journey_id = ?1";
constexpr std::string_view kInsertStep =
    "INSERT INTO journey_steps (id, journey_id, traffic_event_id, label, note, position) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kDeleteStep = "DELETE FROM journey_steps WHERE id = ?1 AND journey_id = ?2";
constexpr std::string_view kUpdateLabel = "UPDATE journey_steps SET label = ?1 WHERE id = ?2 AND journey_id = ?3";
constexpr std::string_view kUpdateNote = "UPDATE journey_steps SET note = ?1 WHERE id = ?2 AND journey_id = ?3";
constexpr std::string_view kSetPosition =
    "UPDATE journey_steps SET position = ?1 WHERE id = ?2 AND journey_id = ?3";
constexpr std::string_view kSelectStepIds =
    "SELECT id FROM journey_steps WHERE journey_id = ?1 ORDER BY position ASC, rowid ASC";

bool is_text(const Statement& row, int index) { return row.column_type(index) == SQLITE_TEXT; }

std::optional<std::string> optional_text(const Statement& row, int index, bool& readable) {
  const int type = row.column_type(index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) readable = false;
  return row.column_text(index);
}

// A step row, or none when a column has the wrong type or the position leaves 32 bits.
std::optional<JourneyStep> journey_step_from_row(const Statement& row) {
  if (!is_text(row, 0) || !is_text(row, 1) || row.column_type(4) != SQLITE_INTEGER) return std::nullopt;
  bool readable = true;
  JourneyStep step;
  step.id = uuid_or_nil(row.column_text(0));
  step.traffic_event_id = uuid_or_nil(row.column_text(1));
  step.label = optional_text(row, 2, readable);
  step.note = optional_text(row, 3, readable);
  const std::int64_t position = row.column_int64(4);
  if (!readable || position < std::numeric_limits<std::int32_t>::min() ||
      position > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  step.position = static_cast<std::int32_t>(position);
  return step;
}

// Unreadable rows are left out; a stepping failure fails the read.
StorageResult<std::vector<JourneyStep>> collect_journey_steps(Connection& connection, const Uuid& journey_id) {
  auto statement = connection.prepare(kSelectSteps);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, journey_id.to_string());
  std::vector<JourneyStep> steps;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return steps;
    if (auto step = journey_step_from_row(*statement)) steps.push_back(std::move(*step));
  }
}

StorageResult<std::vector<std::string>> collect_texts(Statement& statement) {
  std::vector<std::string> texts;
  while (true) {
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return texts;
    if (is_text(statement, 0)) texts.push_back(statement.column_text(0));
  }
}

StorageResult<Journey> load_journey_locked(Connection& connection, const Uuid& id) {
  Journey journey;
  journey.id = id;
  std::string created;
  std::string updated;
  {
    auto statement = connection.prepare(kSelectJourney);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, id.to_string());
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return std::unexpected(StorageError::not_found());
    if (!is_text(*statement, 0) || !is_text(*statement, 1) || !is_text(*statement, 2)) {
      return std::unexpected(StorageError::database("Invalid column type at index: 0"));
    }
    journey.name = statement->column_text(0);
    created = statement->column_text(1);
    updated = statement->column_text(2);
  }
  auto steps = collect_journey_steps(connection, id);
  if (!steps) return std::unexpected(steps.error());
  journey.steps = std::move(*steps);
  journey.created_at = parse_timestamp_or_now(created);
  journey.updated_at = parse_timestamp_or_now(updated);
  return journey;
}

StorageResult<void> touch(Connection& connection, const Uuid& journey_id) {
  auto statement = connection.prepare(kTouchJourney);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, format_time_column(now_utc()));
  statement->bind(2, journey_id.to_string());
  return statement->run();
}

// Runs a change of one row; NotFound when it changed none.
template <class Bind>
StorageResult<void> change_one_row(Connection& connection, std::string_view sql, Bind bind) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  bind(*statement);
  auto ran = statement->run();
  if (!ran) return ran;
  if (connection.changes() == 0) return std::unexpected(StorageError::not_found());
  return {};
}

StorageResult<void> update_step_column(const storage::SharedDatabase& db, std::string_view sql, const Uuid& journey_id,
                                       const Uuid& step_id, const std::optional<std::string>& value) {
  auto connection = db.lock();
  return change_one_row(*connection, sql, [&](Statement& s) {
    s.bind(1, value);
    s.bind(2, step_id.to_string());
    s.bind(3, journey_id.to_string());
  });
}

}  // namespace

StorageResult<Journey> insert_journey(const storage::SharedDatabase& db, const std::string& name) {
  const Timestamp now = now_utc();
  Journey journey{Uuid::random_v4(), name, {}, now, now};
  auto connection = db.lock();
  auto statement = connection->prepare(kInsertJourney);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, journey.id.to_string());
  statement->bind(2, name);
  statement->bind(3, format_time_column(now));
  statement->bind(4, format_time_column(now));
  auto ran = statement->run();
  if (!ran) return std::unexpected(ran.error());
  return journey;
}

StorageResult<Journey> load_journey(const storage::SharedDatabase& db, const Uuid& id) {
  auto connection = db.read();
  return load_journey_locked(*connection, id);
}

StorageResult<std::vector<Journey>> load_all_journeys(const storage::SharedDatabase& db) {
  std::vector<std::string> ids;
  {
    auto connection = db.read();
    auto statement = connection->prepare(kSelectJourneyIds);
    if (!statement) return std::unexpected(statement.error());
    auto texts = collect_texts(*statement);
    if (!texts) return std::unexpected(texts.error());
    ids = std::move(*texts);
  }
  std::vector<Journey> journeys;
  for (const auto& text : ids) {
    auto id = Uuid::parse(text);
    if (!id) continue;
    auto journey = load_journey(db, *id);
    if (!journey) return std::unexpected(journey.error());
    journeys.push_back(std::move(*journey));
  }
  return journeys;
}

StorageResult<Journey> rename_journey_row(const storage::SharedDatabase& db, const Uuid& id, const std::string& name) {
  {
    auto connection = db.lock();
    auto renamed = change_one_row(*connection, kRenameJourney, [&](Statement& s) {
      s.bind(1, name);
      s.bind(2, format_time_column(now_utc()));
      s.bind(3, id.to_string());
    });
    if (!renamed) return std::unexpected(renamed.error());
  }
  return load_journey(db, id);
}

StorageResult<void> delete_journey_row(const storage::SharedDatabase& db, const Uuid& id) {
  auto connection = db.lock();
  return change_one_row(*connection, kDeleteJourney, [&](Statement& s) { s.bind(1, id.to_string()); });
}

StorageResult<JourneyStep> append_journey_step(const storage::SharedDatabase& db, const Uuid& journey_id,
                                               const Uuid& traffic_event_id, const std::optional<std::string>& label) {
  JourneyStep step{Uuid::random_v4(), traffic_event_id, label, std::nullopt, 0};
  auto connection = db.lock();
  auto written = connection->in_write_transaction([&]() -> StorageResult<void> {
    {
      auto exists = connection->prepare(kJourneyExists);
      if (!exists) return std::unexpected(exists.error());
      exists->bind(1, journey_id.to_string());
      auto found = exists->step();
      if (!found) return std::unexpected(found.error());
      if (!*found) return std::unexpected(StorageError::not_found());
    }
    {
      auto next = connection->prepare(kNextPosition);
      if (!next) return std::unexpected(next.error());
      next->bind(1, journey_id.to_string());
      auto stepped = next->step();
      if (!stepped) return std::unexpected(stepped.error());
      const std::int64_t position = *stepped ? next->column_int64(0) : 0;
      if (position > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(StorageError::database("step position out of range"));
      }
      step.position = static_cast<std::int32_t>(position);
    }
    auto insert = connection->prepare(kInsertStep);
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, step.id.to_string());
    insert->bind(2, journey_id.to_string());
    insert->bind(3, traffic_event_id.to_string());
    insert->bind(4, label);
    insert->bind_null(5);
    insert->bind(6, static_cast<std::int64_t>(step.position));
    auto inserted = insert->run();
    if (!inserted) return inserted;
    return touch(*connection, journey_id);
  });
  if (!written) return std::unexpected(written.error());
  return step;
}

StorageResult<void> delete_journey_step(const storage::SharedDatabase& db, const Uuid& journey_id,
                                        const Uuid& step_id) {
  auto connection = db.lock();
  return connection->in_write_transaction([&]() -> StorageResult<void> {
    auto removed = change_one_row(*connection, kDeleteStep, [&](Statement& s) {
      s.bind(1, step_id.to_string());
      s.bind(2, journey_id.to_string());
    });
    if (!removed) return removed;
    return touch(*connection, journey_id);
  });
}

StorageResult<void> update_journey_step_label(const storage::SharedDatabase& db, const Uuid& journey_id,
                                              const Uuid& step_id, const std::optional<std::string>& label) {
  return update_step_column(db, kUpdateLabel, journey_id, step_id, label);
}

StorageResult<void> update_journey_step_note(const storage::SharedDatabase& db, const Uuid& journey_id,
                                             const Uuid& step_id, const std::optional<std::string>& note) {
  return update_step_column(db, kUpdateNote, journey_id, step_id, note);
}

StorageResult<void> reorder_journey_step_positions(const storage::SharedDatabase& db, const Uuid& journey_id,
                                                   const std::vector<Uuid>& ordered_step_ids) {
  const std::string journey_text = journey_id.to_string();
  auto connection = db.lock();
  return connection->in_write_transaction([&]() -> StorageResult<void> {
    std::vector<std::string> current;
    {
      auto statement = connection->prepare(kSelectStepIds);
      if (!statement) return std::unexpected(statement.error());
      statement->bind(1, journey_text);
      auto texts = collect_texts(*statement);
      if (!texts) return std::unexpected(texts.error());
      current = std::move(*texts);
    }
    // The final index of every listed id: its last place in the list.
    std::unordered_map<std::string, std::int64_t> listed;
    for (std::size_t i = 0; i < ordered_step_ids.size(); ++i) {
      listed[ordered_step_ids[i].to_string()] = static_cast<std::int64_t>(i);
    }
    auto set_position = [&](const std::string& step_id, std::int64_t position) -> StorageResult<void> {
      auto statement = connection->prepare(kSetPosition);
      if (!statement) return std::unexpected(statement.error());
      statement->bind(1, position);
      statement->bind(2, step_id);
      statement->bind(3, journey_text);
      return statement->run();
    };
    for (const auto& [step_id, position] : listed) {
      auto set = set_position(step_id, position);
      if (!set) return set;
    }
    auto next = static_cast<std::int64_t>(ordered_step_ids.size());
    for (const auto& step_id : current) {
      if (listed.contains(step_id)) continue;
      auto set = set_position(step_id, next++);
      if (!set) return set;
    }
    return touch(*connection, journey_id);
  });
}

}  // namespace norvanta::journey
