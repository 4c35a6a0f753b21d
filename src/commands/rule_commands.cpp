// The rule commands: list, get, create, update, delete, enable one or all,
// reorder, reset hit statistics, export, import and test. Every change of the
// stored rule set reloads the engine that the proxy consults; a failed reload
// is dropped and the engine keeps its previous list.

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "rules/rule_json.hpp"
#include "rules/rule_set_file.hpp"
#include "rules/rule_test.hpp"
#include "rules/storage.hpp"
#include "rules/validation.hpp"

namespace norvanta::commands {

namespace {
// The rules file as the page read it. Its content is read in the command's body, so that a file
// that cannot be imported is refused with its reason, as every other import refusal is.
struct RuleSetFile {
  Json value;
};
}  // namespace

namespace args {
template <>
struct Reader<RuleSetFile> {
  static ReadResult<RuleSetFile> read(const Json& value) { return RuleSetFile{value}; }
  // Read against the rule set's shape, but its faults are the import's to answer, placed in the file.
  static JsonShape shape() {
    JsonShape shape = rules::rule_set_export_shape();
    shape.defer_refusals = true;
    return shape;
  }
};
template <>
struct Reader<rules::Rule> {
  static ReadResult<rules::Rule> read(const Json& value) { return rules::read_rule(value); }
  static JsonShape shape() { return rules::rule_shape(); }
};
template <>
struct Reader<rules::RuleTestSample> {
  static ReadResult<rules::RuleTestSample> read(const Json& value) { return rules::read_rule_test_sample(value); }
  static JsonShape shape() { return rules::rule_test_sample_shape(); }
};
}  // namespace args

namespace {

constexpr std::string_view kInvalidRule = "That rule isn't valid.";
constexpr std::string_view kImportFailed = "Some rules in that file could not be imported.";

CommandError invalid_rule_error(const rules::RuleValidationError& fault) {
  return CommandError{std::string(kInvalidRule), rules::fmt_rule_validation_error(fault)};
}

void refresh_engine(AppState& state) {
  if (auto stored = rules::load_rules(state.db)) state.rule_engine->set_rules(std::move(*stored));
}

// A change of the rule set: its failure answers "Unable to {action}."; success
// reloads the engine.
CommandOutcome changed(AppState& state, storage::StorageResult<void> done, std::string_view action) {
  if (!done) return std::unexpected(unable_to_error(action, done.error()));
  refresh_engine(state);
  return OrderedJson(nullptr);
}

CommandOutcome create_rule(AppState& state, rules::Rule rule) {
  const auto now = now_utc();
  rule.id = Uuid::random_v4();
  rule.created_at = now;
  rule.updated_at = now;
  rule.hit_count = 0;
  rule.last_matched_at.reset();
  rule.version = 1;
  if (auto fault = rules::validate_rule(rule)) return std::unexpected(invalid_rule_error(*fault));
  if (auto inserted = rules::insert_rule(state.db, rule); !inserted) {
    return std::unexpected(unable_to_error("save the rule", inserted.error()));
  }
  refresh_engine(state);
  return rules::rule_json<OrderedJson>(rule);
}

CommandOutcome update_rule(AppState& state, const rules::Rule& rule) {
  if (auto fault = rules::validate_rule(rule)) return std::unexpected(invalid_rule_error(*fault));
  if (auto updated = rules::update_rule_row(state.db, rule); !updated) {
    return std::unexpected(unable_to_error("save the rule", updated.error()));
  }
  refresh_engine(state);
  auto stored = rules::load_rule(state.db, rule.id);
  if (!stored) return std::unexpected(unable_to_error("reload the rule", stored.error()));
  return rules::rule_json<OrderedJson>(*stored);
}

}  // namespace

void register_rule_commands(CommandTable& table) {
  table.add("list_rules", [](AppState& state) -> CommandOutcome {
    auto stored = rules::load_rules(state.db);
    if (!stored) return std::unexpected(unable_to_error("load rules", stored.error()));
    return rules::rules_json<OrderedJson>(*stored);
  });

  table.add("get_rule", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    auto uuid = parse_uuid_arg(id);
    if (!uuid) return std::unexpected(uuid.error());
    auto stored = rules::load_rule(state.db, *uuid);
    if (!stored) return std::unexpected(unable_to_error("load that rule", stored.error()));
    return rules::rule_json<OrderedJson>(*stored);
  });

  table.add("create_rule", {"rule"},
            [](AppState& state, rules::Rule rule) -> CommandOutcome { return create_rule(state, std::move(rule)); }, kQuickWrite);

  table.add("update_rule", {"rule"},
            [](AppState& state, rules::Rule rule) -> CommandOutcome { return update_rule(state, rule); }, kQuickWrite);

  table.add("delete_rule", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    auto uuid = parse_uuid_arg(id);
    if (!uuid) return std::unexpected(uuid.error());
    return changed(state, rules::delete_rule_row(state.db, *uuid), "delete the rule");
  }, kQuickWrite);

  table.add("set_rule_enabled", {"id", "enabled"}, [](AppState& state, std::string id, bool enabled) -> CommandOutcome {
    auto uuid = parse_uuid_arg(id);
    if (!uuid) return std::unexpected(uuid.error());
    return changed(state, rules::update_rule_enabled(state.db, *uuid, enabled), "update the rule");
  }, kQuickWrite);

  table.add("set_all_rules_enabled", {"enabled"}, [](AppState& state, bool enabled) -> CommandOutcome {
    return changed(state, rules::update_all_rules_enabled(state.db, enabled), "update the rules");
  }, kQuickWrite);

  table.add("reorder_rules", {"orderedIds"},
            [](AppState& state, std::vector<std::string> ordered_ids) -> CommandOutcome {
              auto ids = parse_uuid_list(ordered_ids);
              if (!ids) return std::unexpected(ids.error());
              return changed(state, rules::reorder_rule_priorities(state.db, *ids), "reorder the rules");
            }, kQuickWrite);

  table.add("reset_rule_statistics", {"id"}, [](AppState& state, std::optional<std::string> id) -> CommandOutcome {
    std::optional<Uuid> uuid;
    if (id) {
      auto parsed = parse_uuid_arg(*id);
      if (!parsed) return std::unexpected(parsed.error());
      uuid = *parsed;
    }
    auto reset = rules::reset_rule_hit_counts(state.db, uuid);
    if (!reset) return std::unexpected(unable_to_error("reset rule statistics", reset.error()));
    return OrderedJson(nullptr);
  }, kQuickWrite);

  table.add("export_rules", [](AppState& state) -> CommandOutcome {
    auto stored = rules::load_rules(state.db);
    if (!stored) return std::unexpected(unable_to_error("export rules", stored.error()));
    return rules::rule_set_export_json<OrderedJson>(rules::RuleSetExport{1, std::move(*stored)});
  });

  table.add("import_rules", {"export"}, [](AppState& state, RuleSetFile file) -> CommandOutcome {
    auto set = rules::read_rule_set_file(file.value);
    if (!set) return std::unexpected(CommandError{std::string(kImportFailed), std::move(set.error())});
    if (auto fault = rules::rule_set_fault(*set)) return std::unexpected(CommandError{std::string(kImportFailed), *fault});
    auto imported = rules::import_rule_set(state.db, std::move(*set));
    if (!imported) return std::unexpected(CommandError{std::string(kImportFailed), imported.error().display()});
    refresh_engine(state);
    return OrderedJson(*imported);
  }, kQuickWrite);

  table.add("test_rule", {"rule", "sample"}, [](rules::Rule rule, rules::RuleTestSample sample) -> CommandOutcome {
    auto tested = rules::test_rule(rule, sample);
    if (!tested) return std::unexpected(invalid_rule_error(tested.error()));
    return rules::rule_test_result_json<OrderedJson>(*tested);
  });
}

}  // namespace norvanta::commands
