// The journey commands: journeys and their steps (create, rename, delete, read, list, add,
// remove, label, annotate, reorder), a journey's summary and the estimated journey. Ids are
// converted first, in key order; every command that changes a step answers with the journey read
// back afterwards.

#include "commands/analysis_commands.hpp"
#include "commands/analysis_readers.hpp"
#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "journey/journey_storage.hpp"
#include "journey/journey_summary.hpp"
#include "journey/reconstruction.hpp"

namespace norvanta::commands {

namespace {

// The estimated journey reads at most this many requests.
constexpr std::uint32_t kReconstructionLimit = 5000;

CommandOutcome journey_result(const storage::StorageResult<journey::Journey>& loaded, std::string_view action) {
  if (!loaded) return std::unexpected(unable_to_error(action, loaded.error()));
  return journey::journey_json<OrderedJson>(*loaded);
}

// A change of one journey's steps: `change` runs with the parsed journey id, then the journey is
// read back.
template <class Change>
CommandOutcome change_then_reload(AppState& state, const std::string& journey_id, std::string_view action,
                                  Change change) {
  auto journey = parse_uuid_arg(journey_id);
  if (!journey) return std::unexpected(journey.error());
  CommandResult<storage::StorageResult<void>> changed = change(*journey);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return std::unexpected(unable_to_error(action, changed->error()));
  return journey_result(journey::load_journey(state.db, *journey), "reload the journey");
}

// A change of one step named by `step_id`.
template <class Change>
CommandOutcome change_step(AppState& state, const std::string& journey_id, const std::string& step_id,
                           std::string_view action, Change change) {
  auto journey = parse_uuid_arg(journey_id);
  if (!journey) return std::unexpected(journey.error());
  auto step = parse_uuid_arg(step_id);
  if (!step) return std::unexpected(step.error());
  return change_then_reload(state, journey_id, action,
                            [&](const Uuid& id) -> CommandResult<storage::StorageResult<void>> { return change(id, *step); });
}

CommandOutcome get_journey_summary(AppState& state, std::string id) {
  auto journey_id = parse_uuid_arg(id);
  if (!journey_id) return std::unexpected(journey_id.error());
  auto journey = journey::load_journey(state.db, *journey_id);
  if (!journey) return std::unexpected(unable_to_error("load that journey", journey.error()));
  auto thresholds = storage::load_metric_thresholds(state.db);
  if (!thresholds) return std::unexpected(unable_to_error("load metric thresholds", thresholds.error()));
  auto summary = journey::compute_journey_summary(state.db, *journey, *thresholds);
  if (!summary) return std::unexpected(unable_to_error("compute the journey summary", summary.error()));
  return journey::journey_summary_json<OrderedJson>(*summary);
}

CommandOutcome reconstruct_estimated_journey(AppState& state, analysis::PerformanceQueryDto dto,
                                             std::uint32_t max_gap_seconds) {
  auto query = parse_performance_query(dto);
  if (!query) return std::unexpected(query.error());
  auto rows = journey::reconstruction_rows(state.db, *query, kReconstructionLimit);
  if (!rows) return std::unexpected(unable_to_error("load traffic for reconstruction", rows.error()));
  return journey::estimated_journey_json<OrderedJson>(journey::estimate_journey(std::move(*rows), max_gap_seconds));
}

}  // namespace

void register_journey_commands(CommandTable& table) {
  table.add("create_journey", {"name"}, [](AppState& state, std::string name) -> CommandOutcome {
    return journey_result(journey::insert_journey(state.db, name), "create the journey");
  }, kQuickWrite);
  table.add("rename_journey", {"id", "name"}, [](AppState& state, std::string id, std::string name) -> CommandOutcome {
    auto journey_id = parse_uuid_arg(id);
    if (!journey_id) return std::unexpected(journey_id.error());
    return journey_result(journey::rename_journey_row(state.db, *journey_id, name), "rename the journey");
  }, kQuickWrite);
  table.add("delete_journey", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    auto journey_id = parse_uuid_arg(id);
    if (!journey_id) return std::unexpected(journey_id.error());
    auto deleted = journey::delete_journey_row(state.db, *journey_id);
    if (!deleted) return std::unexpected(unable_to_error("delete the journey", deleted.error()));
    return OrderedJson(nullptr);
  }, kQuickWrite);
  table.add("get_journey", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    auto journey_id = parse_uuid_arg(id);
    if (!journey_id) return std::unexpected(journey_id.error());
    return journey_result(journey::load_journey(state.db, *journey_id), "load that journey");
  });
  table.add("list_journeys", [](AppState& state) -> CommandOutcome {
    auto journeys = journey::load_all_journeys(state.db);
    if (!journeys) return std::unexpected(unable_to_error("load journeys", journeys.error()));
    OrderedJson out = OrderedJson::array();
    for (const auto& j : *journeys) out.push_back(journey::journey_json<OrderedJson>(j));
    return out;
  });
  table.add("add_journey_step", {"journeyId", "trafficEventId", "label"},
            [](AppState& state, std::string journey_id, std::string traffic_event_id,
               std::optional<std::string> label) -> CommandOutcome {
              auto journey = parse_uuid_arg(journey_id);
              if (!journey) return std::unexpected(journey.error());
              auto event = parse_uuid_arg(traffic_event_id);
              if (!event) return std::unexpected(event.error());
              return change_then_reload(state, journey_id, "add that step",
                                        [&](const Uuid& id) -> CommandResult<storage::StorageResult<void>> {
                                          auto added = journey::append_journey_step(state.db, id, *event, label);
                                          if (!added) return storage::StorageResult<void>(std::unexpected(added.error()));
                                          return storage::StorageResult<void>();
                                        });
            }, kQuickWrite);
  table.add("remove_journey_step", {"journeyId", "stepId"},
            [](AppState& state, std::string journey_id, std::string step_id) -> CommandOutcome {
              return change_step(state, journey_id, step_id, "remove that step", [&](const Uuid& id, const Uuid& step) {
                return CommandResult<storage::StorageResult<void>>(journey::delete_journey_step(state.db, id, step));
              });
            }, kQuickWrite);
  table.add("rename_journey_step", {"journeyId", "stepId", "label"},
            [](AppState& state, std::string journey_id, std::string step_id,
               std::optional<std::string> label) -> CommandOutcome {
              return change_step(state, journey_id, step_id, "rename that step", [&](const Uuid& id, const Uuid& step) {
                return CommandResult<storage::StorageResult<void>>(
                    journey::update_journey_step_label(state.db, id, step, label));
              });
            }, kQuickWrite);
  table.add("set_journey_step_note", {"journeyId", "stepId", "note"},
            [](AppState& state, std::string journey_id, std::string step_id,
               std::optional<std::string> note) -> CommandOutcome {
              return change_step(state, journey_id, step_id, "update that step's note",
                                 [&](const Uuid& id, const Uuid& step) {
                                   return CommandResult<storage::StorageResult<void>>(
                                       journey::update_journey_step_note(state.db, id, step, note));
                                 });
            }, kQuickWrite);
  table.add("reorder_journey_steps", {"journeyId", "orderedStepIds"},
            [](AppState& state, std::string journey_id, std::vector<std::string> ordered) -> CommandOutcome {
              return change_then_reload(
                  state, journey_id, "reorder the steps", [&](const Uuid& id) -> CommandResult<storage::StorageResult<void>> {
                    auto steps = parse_uuid_list(ordered);
                    if (!steps) return std::unexpected(steps.error());
                    return journey::reorder_journey_step_positions(state.db, id, *steps);
                  });
            }, kQuickWrite);
  table.add("get_journey_summary", {"id"}, get_journey_summary);
  table.add("reconstruct_estimated_journey", {"query", "maxGapSeconds"}, reconstruct_estimated_journey, kHeavyRead);
}

}  // namespace norvanta::commands
