// The interface's stored layouts: opaque texts under the settings key "ui_layout:{key}".

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "storage/settings.hpp"

namespace norvanta::commands {

void register_layout_commands(CommandTable& table) {
  table.add("get_ui_layout", {"key"}, [](AppState& state, std::string key) -> CommandOutcome {
    auto stored = storage::get_setting(state.db, storage::ui_layout_key(key));
    if (!stored) return std::unexpected(traffic_history_error(stored.error()));
    return *stored ? OrderedJson(**stored) : OrderedJson(nullptr);
  });

  table.add("set_ui_layout", {"key", "value"}, [](AppState& state, std::string key, std::string value) -> CommandOutcome {
    auto stored = storage::set_setting(state.db, storage::ui_layout_key(key), value);
    if (!stored) return std::unexpected(traffic_history_error(stored.error()));
    return OrderedJson(nullptr);
  }, kQuickWrite);
}

}  // namespace norvanta::commands
