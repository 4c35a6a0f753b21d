// The proxy's commands: start, stop, pause, resume and report the loopback proxy, and the HTTPS
// inspection preference and exclusion list that a start takes along.

#include "commands/app_state.hpp"
#include "commands/blocking_work.hpp"
#include "commands/command_table.hpp"
#include "proxy/server.hpp"
#include "rules/proxy_rules.hpp"
#include "storage/session_repository.hpp"
#include "storage/settings.hpp"
#include "tls/ca.hpp"
#include "tls/upstream.hpp"

namespace norvanta::commands {
namespace {

constexpr std::string_view kCouldNotStart = "Could not start the proxy.";
constexpr std::string_view kInspectionSetting = "https_inspection_enabled";

CommandError proxy_error(std::string_view message, const proxy::ProxyServerError& error) {
  return CommandError{std::string(message), proxy::display_proxy_server_error(error)};
}

CommandOutcome null_or_error(std::expected<void, proxy::ProxyServerError> done, std::string_view message) {
  if (!done) return std::unexpected(proxy_error(message, done.error()));
  return OrderedJson(nullptr);
}

// The session must exist: capture never writes into a missing session.
std::optional<CommandError> check_session_exists(const AppState& state, const Uuid& session_id) {
  auto session = storage::find_session(state.db, session_id);
  if (session) return std::nullopt;
  return CommandError{std::string(kCouldNotStart), session.error().display()};
}

CommandOutcome start(AppState& state, std::uint16_t port, const std::string& session_text, bool inspect) {
  auto session_id = parse_uuid_arg(session_text);
  if (!session_id) return std::unexpected(session_id.error());
  // Held until the proxy is stored: the session cannot be deleted between the check and the start.
  auto sessions_lock = state.proxy_controller->lock_sessions();
  if (auto missing = check_session_exists(state, *session_id)) return std::unexpected(*missing);

  std::optional<proxy::HttpsInspection> inspection;
  if (inspect && state.ca_manager->ca_files_exist()) {
    if (auto loaded = state.ca_manager->load_ca(); !loaded) {
      return std::unexpected(CommandError{"HTTPS inspection is not configured.", tls::display_tls_error(loaded.error())});
    }
    if (const auto ca = state.ca_manager->read_ca_info(); ca.expired) {
      return std::unexpected(CommandError{"The Norvanta certificate has expired.",
                                          tls::display_tls_error(tls::expired_authority_error(ca.not_after.value_or("")))});
    }
    // Origins are verified against the system's roots (and NORVANTA_EXTRA_CA_FILE's) for this run.
    auto upstream_tls = tls::upstream_client_config();
    if (!upstream_tls) {
      return std::unexpected(
          CommandError{"HTTPS inspection is not configured.", tls::display_tls_error(upstream_tls.error())});
    }
    inspection = proxy::HttpsInspection{state.https_exclusions->copy(), state.ca_manager, state.leaf_cache,
                                        std::move(*upstream_tls)};
  }
  auto started = proxy::start_proxy(
      *state.proxy_controller, state.runtime,
      proxy::ProxyStartOptions{port, *session_id, state.session_manager,
                               std::make_shared<rules::EngineRuleHook>(state.rule_engine), std::move(inspection),
                               state.connection_threads, proxy::UploadHolding{state.spool_room}});
  if (!started) return std::unexpected(proxy_error(kCouldNotStart, started.error()));
  return proxy::proxy_status_json<OrderedJson>(proxy::ProxyRunning{*started});
}

}  // namespace

void register_proxy_commands(CommandTable& table) {
  table.add_async("start_proxy", {"port", "sessionId", "enableHttpsInspection"},
                  [](AppState& state, std::uint16_t port, std::string session_id, bool inspect) -> AsyncCommandOutcome {
                    // Reads the session and the authority's files and binds: none of it on the runtime.
                    co_return co_await run_blocking(
                        state, [&state, port, &session_id, inspect] { return start(state, port, session_id, inspect); });
                  });

  table.add("stop_proxy", [](AppState& state) -> CommandOutcome {
    return null_or_error(state.proxy_controller->stop_running_proxy(), "Could not stop the proxy.");
  });

  table.add("pause_proxy", [](AppState& state) -> CommandOutcome {
    return null_or_error(state.proxy_controller->pause_running_proxy(), "Could not pause the proxy.");
  });

  table.add("resume_proxy", [](AppState& state) -> CommandOutcome {
    return null_or_error(state.proxy_controller->resume_running_proxy(), "Could not resume the proxy.");
  });

  table.add("get_proxy_status", [](AppState& state) -> CommandOutcome {
    return proxy::proxy_status_json<OrderedJson>(state.proxy_controller->running_proxy_status());
  });

  table.add("set_https_inspection_enabled", {"enabled"}, [](AppState& state, bool enabled) -> CommandOutcome {
    auto stored = storage::set_bool_setting(state.db, kInspectionSetting, enabled);
    if (!stored) return std::unexpected(traffic_history_error(stored.error()));
    return OrderedJson(nullptr);
  }, kQuickWrite);

  table.add("is_https_inspection_enabled", [](AppState& state) -> CommandOutcome {
    auto enabled = storage::get_bool_setting(state.db, kInspectionSetting);
    if (!enabled) return std::unexpected(traffic_history_error(enabled.error()));
    return OrderedJson(*enabled);
  });

  table.add("set_https_exclusions", {"patterns"},
            [](AppState& state, std::vector<std::string> patterns) -> CommandOutcome {
              state.https_exclusions->replace(std::move(patterns));
              return OrderedJson(nullptr);
            });

  table.add("get_https_exclusions", [](AppState& state) -> CommandOutcome {
    return OrderedJson(state.https_exclusions->copy());
  });
}

}  // namespace norvanta::commands
