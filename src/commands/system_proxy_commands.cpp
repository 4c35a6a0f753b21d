// The system-proxy commands that this platform can answer: the proxy-safety marker.

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "platform/proxy_marker.hpp"

namespace norvanta::commands {

void register_system_proxy_commands(CommandTable& table) {
  table.add("get_proxy_safety_status", [](AppState& state) -> CommandOutcome {
    const auto marker = platform::read_proxy_marker(state.app_data_dir);
    return marker ? platform::proxy_marker_json<OrderedJson>(*marker) : OrderedJson(nullptr);
  });
}

}  // namespace norvanta::commands
