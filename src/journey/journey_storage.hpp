#pragma once
// Journeys: named, ordered lists of recorded traffic events that the user assembles by hand, each
// step with an optional label and note, stored in the tables `journeys` and `journey_steps`.
//
// A step names its traffic event without a reference, so it outlives the event. `updated_at`
// moves on a rename, an added or removed step and a reorder; a label or note change leaves it.
// Stored data that does not read back cleanly never fails a read (times read as now, ids as the
// nil UUID, an unreadable step row is left out); a database failure always fails the call.

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "storage/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvanta::journey {

struct JourneyStep {
  Uuid id;
  Uuid traffic_event_id;
  std::optional<std::string> label;
  std::optional<std::string> note;
  std::int32_t position = 0;
};

struct Journey {
  Uuid id;
  std::string name;
  std::vector<JourneyStep> steps;  // ascending position
  Timestamp created_at;
  Timestamp updated_at;
};

storage::StorageResult<Journey> insert_journey(const storage::SharedDatabase& db, const std::string& name);
// NotFound when no journey has the id.
storage::StorageResult<Journey> load_journey(const storage::SharedDatabase& db, const Uuid& id);
// Every journey, oldest created_at first.
storage::StorageResult<std::vector<Journey>> load_all_journeys(const storage::SharedDatabase& db);
// Sets the name and updated_at; answers the journey read back. NotFound when no journey has the id.
storage::StorageResult<Journey> rename_journey_row(const storage::SharedDatabase& db, const Uuid& id,
                                                   const std::string& name);
// The steps go with the journey. NotFound when no journey has the id.
storage::StorageResult<void> delete_journey_row(const storage::SharedDatabase& db, const Uuid& id);

// Appends at one above the highest position (0 for the first) with no note, and moves
// updated_at, in one transaction. NotFound when no journey has the id.
storage::StorageResult<JourneyStep> append_journey_step(const storage::SharedDatabase& db, const Uuid& journey_id,
                                                        const Uuid& traffic_event_id,
                                                        const std::optional<std::string>& label);
// Removes the step and moves updated_at in one transaction; the other positions stay.
// NotFound when no step has that id within the journey.
storage::StorageResult<void> delete_journey_step(const storage::SharedDatabase& db, const Uuid& journey_id,
                                                 const Uuid& step_id);
// NotFound when no step has that id within the journey; updated_at stays.
storage::StorageResult<void> update_journey_step_label(const storage::SharedDatabase& db, const Uuid& journey_id,
                                                       const Uuid& step_id, const std::optional<std::string>& label);
storage::StorageResult<void> update_journey_step_note(const storage::SharedDatabase& db, const Uuid& journey_id,
                                                      const Uuid& step_id, const std::optional<std::string>& note);
// In one transaction: a listed step takes its index in the list (an id listed twice its later
// index), the journey's other steps follow after the list in their earlier order, so no two
// steps share a position; ids of no step of the journey change nothing. Moves updated_at.
storage::StorageResult<void> reorder_journey_step_positions(const storage::SharedDatabase& db,
                                                            const Uuid& journey_id,
                                                            const std::vector<Uuid>& ordered_step_ids);

template <class J>
J journey_step_json(const JourneyStep& step) {
  auto text = [](const std::optional<std::string>& value) { return value ? J(*value) : J(nullptr); };
  J out = J::object();
  out["id"] = step.id.to_string();
  out["traffic_event_id"] = step.traffic_event_id.to_string();
  out["label"] = text(step.label);
  out["note"] = text(step.note);
  out["position"] = step.position;
  return out;
}

template <class J>
J journey_json(const Journey& journey) {
  J steps = J::array();
  for (const auto& step : journey.steps) steps.push_back(journey_step_json<J>(step));
  J out = J::object();
  out["id"] = journey.id.to_string();
  out["name"] = journey.name;
  out["steps"] = std::move(steps);
  out["created_at"] = format_time_json(journey.created_at);
  out["updated_at"] = format_time_json(journey.updated_at);
  return out;
}

}  // namespace norvanta::journey
