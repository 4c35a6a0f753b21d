// get_diagnostics: a snapshot of the installation for the interface. It never fails: a part that
// cannot be read takes its neutral value (null size, false, 0).

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "core/time.hpp"
#include "core/version.hpp"
#include "engine/session_manager.hpp"
#include "proxy/controller.hpp"
#include "storage/rules_table.hpp"
#include "storage/session_repository.hpp"

#include <filesystem>
#include <system_error>

namespace norvanta::commands {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kOsArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kOsArch = "aarch64";
#else
constexpr std::string_view kOsArch = "unknown";
#endif

struct Diagnostics {
  std::string os;                     // the running platform's name
  OrderedJson proxy_status;           // the tagged proxy status object
  std::string system_proxy_status;    // ENABLED | DISABLED | ERROR | UNKNOWN
  std::string certificate_status;     // NOT_CONFIGURED | GENERATED | ERROR
  bool certificate_expired = false;   // a GENERATED authority past its not-after: interception refuses it
  bool certificate_trusted = false;
  std::string database_path;
  std::optional<std::uint64_t> database_size_bytes;
  bool database_reachable = false;
  std::uint64_t session_count = 0;
  std::uint64_t rules_count = 0;
  std::uint64_t rules_enabled_count = 0;
  engine::CaptureFailures capture_failures;
  Timestamp generated_at{};
};

OrderedJson diagnostics_json(const Diagnostics& d) {
  OrderedJson out = OrderedJson::object();
  out["app_version"] = std::string(kAppVersion);
  out["os"] = d.os;
  out["os_arch"] = std::string(kOsArch);
  out["proxy_status"] = d.proxy_status;
  out["system_proxy_status"] = d.system_proxy_status;
  out["certificate_status"] = d.certificate_status;
  out["certificate_expired"] = d.certificate_expired;
  out["certificate_trusted"] = d.certificate_trusted;
  out["database_path"] = d.database_path;
  out["database_size_bytes"] = d.database_size_bytes ? OrderedJson(*d.database_size_bytes) : OrderedJson(nullptr);
  out["database_reachable"] = d.database_reachable;
  out["session_count"] = d.session_count;
  out["rules_count"] = d.rules_count;
  out["rules_enabled_count"] = d.rules_enabled_count;
  out["capture_failure_count"] = d.capture_failures.count;
  out["capture_last_error"] =
      d.capture_failures.last_error ? OrderedJson(*d.capture_failures.last_error) : OrderedJson(nullptr);
  out["generated_at"] = format_time_json(d.generated_at);
  return out;
}

Diagnostics get_diagnostics(AppState& state) {
  Diagnostics d;
  const auto ca = state.ca_manager ? state.ca_manager->read_ca_info() : tls::CaInfo{};
  d.certificate_status = std::string(tls::ca_status_name(ca.status));
  d.certificate_expired = ca.expired;
  d.certificate_trusted = state.platform.trust_store->is_ca_trusted(state.ca_manager->ca_cert_path());
  d.os = state.platform.os_name;
  d.proxy_status = proxy::proxy_status_json<OrderedJson>(state.proxy_controller->running_proxy_status());
  d.system_proxy_status =
      std::string(platform::system_proxy_status_name(state.platform.system_proxy->read_system_proxy_status()));

  const std::filesystem::path path = database_path(state.app_data_dir);
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (!error) d.database_size_bytes = static_cast<std::uint64_t>(size);
  d.database_reachable = storage::list_all_sessions(state.db).has_value();
  if (auto sessions = storage::list_all_sessions(state.db)) d.session_count = sessions->size();
  if (auto rules = storage::count_rules(state.db)) {
    d.rules_count = rules->total;
    d.rules_enabled_count = rules->enabled;
  }
  if (state.session_manager) d.capture_failures = state.session_manager->capture_failures();
  d.database_path = path.string();
  d.generated_at = now_utc();
  return d;
}

}  // namespace

void register_diagnostics_commands(CommandTable& table) {
  table.add("get_diagnostics", [](AppState& state) -> CommandOutcome { return diagnostics_json(get_diagnostics(state)); });
}

}  // namespace norvanta::commands
