// The system-proxy commands: point the user's system proxy at a host and port, put the user's own
// setting back, read its status, and read the marker that records an enable.
//
// Enable keeps the values it overwrites in the marker (the first enable's values, when the marker
// is already there); disable and restore put those back, or switch the proxy off when the marker
// holds none. A failure is reported and keeps the marker, so nothing is forgotten.

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "commands/platform_readers.hpp"
#include "core/time.hpp"
#include "platform/proxy_marker.hpp"

namespace norvanta::commands {
namespace {

CommandError system_proxy_error(const platform::SystemProxyError& error) {
  return CommandError{platform::display_system_proxy_error(error), platform::debug_system_proxy_error(error)};
}

CommandOutcome enable(AppState& state, const std::string& host, std::uint16_t port) {
  auto& controller = *state.platform.system_proxy;
  std::optional<platform::SavedProxySettings> previous;
  if (auto marker = platform::read_proxy_marker(state.app_data_dir); marker && marker->previous_settings) {
    previous = std::move(marker->previous_settings);
  } else {
    auto saved = controller.saved_settings();
    if (!saved) return std::unexpected(system_proxy_error(saved.error()));
    previous = std::move(*saved);
  }
  if (auto applied = controller.apply_system_proxy(host, port); !applied) {
    return std::unexpected(system_proxy_error(applied.error()));
  }
  // The proxy is on either way; a marker that cannot be written only costs the restart warning.
  (void)platform::write_proxy_marker(state.app_data_dir, platform::ProxyMarker{host, port, now_utc(), previous});
  return OrderedJson(nullptr);
}

// disable_system_proxy and restore_previous_proxy: the user's earlier values back, or off.
CommandOutcome put_back(AppState& state) {
  auto& controller = *state.platform.system_proxy;
  const auto marker = platform::read_proxy_marker(state.app_data_dir);
  const auto done = marker && marker->previous_settings ? controller.restore_system_proxy(*marker->previous_settings)
                                                        : controller.clear_system_proxy();
  if (!done) return std::unexpected(system_proxy_error(done.error()));
  (void)platform::remove_proxy_marker(state.app_data_dir);
  return OrderedJson(nullptr);
}

}  // namespace

void register_system_proxy_commands(CommandTable& table) {
  table.add("get_proxy_safety_status", [](AppState& state) -> CommandOutcome {
    const auto marker = platform::read_proxy_marker(state.app_data_dir);
    return marker ? platform::proxy_marker_json<OrderedJson>(*marker) : OrderedJson(nullptr);
  });

  table.add("enable_system_proxy", {"host", "port"},
            [](AppState& state, ProxyHostArg host, ProxyPortArg port) -> CommandOutcome {
              return enable(state, host.text, port.value);
            });

  table.add("disable_system_proxy", [](AppState& state) -> CommandOutcome { return put_back(state); });

  table.add("restore_previous_proxy", [](AppState& state) -> CommandOutcome { return put_back(state); });

  table.add("get_system_proxy_status", [](AppState& state) -> CommandOutcome {
    return OrderedJson(std::string(platform::system_proxy_status_name(state.platform.system_proxy->read_system_proxy_status())));
  });
}

}  // namespace norvanta::commands
