// The local certificate authority's commands: generate, describe, export and delete it, and trust
// it in (or remove it from) the current user's trust store.

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "tls/ca.hpp"

namespace norvanta::commands {

void register_certificate_commands(CommandTable& table) {
  table.add("generate_certificate", [](AppState& state) -> CommandOutcome {
    auto info = state.ca_manager->generate_ca();
    if (!info) {
      return std::unexpected(
          CommandError{"Could not generate the Norvanta certificate.", tls::display_tls_error(info.error())});
    }
    return tls::ca_info_to_json<OrderedJson>(*info);
  });

  table.add("get_certificate_status", [](AppState& state) -> CommandOutcome {
    return tls::ca_info_to_json<OrderedJson>(state.ca_manager->read_ca_info());
  });

  table.add("export_certificate", [](AppState& state) -> CommandOutcome {
    auto pem = state.ca_manager->export_ca_certificate();
    if (!pem) {
      return std::unexpected(
          CommandError{"No certificate is available to export yet.", tls::display_tls_error(pem.error())});
    }
    return OrderedJson(std::move(*pem));
  });

  table.add("delete_certificate", [](AppState& state) -> CommandOutcome {
    auto deleted = state.ca_manager->delete_ca_files();
    if (!deleted) {
      return std::unexpected(
          CommandError{"Could not delete the Norvanta certificate.", tls::display_tls_error(deleted.error())});
    }
    return OrderedJson(nullptr);
  });

  // The trust store's own error is the message here, its debug form the detail.
  const auto trust_outcome = [](std::expected<void, tls::TlsError> done) -> CommandOutcome {
    if (!done) return std::unexpected(CommandError{tls::display_tls_error(done.error()), tls::debug_tls_error(done.error())});
    return OrderedJson(nullptr);
  };

  table.add("install_certificate_trust", [trust_outcome](AppState& state) -> CommandOutcome {
    return trust_outcome(state.platform.trust_store->trust_ca(state.ca_manager->ca_cert_path()));
  });

  table.add("remove_certificate_trust", [trust_outcome](AppState& state) -> CommandOutcome {
    return trust_outcome(state.platform.trust_store->remove_ca());
  });
}

}  // namespace norvanta::commands
