#pragma once
// The TLS client side towards origin servers: a context that verifies the origin's chain against
// Debian's public roots (/etc/ssl/certs/ca-certificates.crt) plus the roots of the file named by
// NORVANTA_EXTRA_CA_FILE, and the per-connection server name and host check. Also the names of a
// negotiated session as the TLS details record them.

#include "tls/certificate.hpp"
#include "tls/pem.hpp"
#include "tls/tls_error.hpp"

#include <openssl/ssl.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta::tls {

inline constexpr std::string_view kSystemRootsFile = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr std::string_view kExtraCaFileVariable = "NORVANTA_EXTRA_CA_FILE";

// A client context: TLS 1.2 and 1.3, OpenSSL's default suites and groups, peer verification on,
// no client certificate, no ALPN; roots from the system file and, when the variable is set and
// not empty, from that file too. IoFailure when a root file cannot be loaded. Safe to share
// between connections; build it once per running proxy.
std::expected<SharedTlsContext, TlsError> upstream_client_config();

// The same with explicit root files (the variable is not read).
std::expected<SharedTlsContext, TlsError> upstream_client_config(const std::filesystem::path& system_roots,
                                                                 const std::optional<std::filesystem::path>& extra_roots);

// Prepares one client session for `host` before its handshake: sends the name as SNI when it is
// a DNS name (never for an IP literal) and makes the handshake fail unless the origin's
// certificate matches that name or address. Fails with "invalid hostname for TLS SNI" when the
// host is neither an IP literal nor a valid DNS name.
std::expected<void, std::string> prepare_upstream_session(SSL* ssl, std::string_view host);

// "TLSv1_3" or "TLSv1_2" (other versions by OpenSSL's name).
std::optional<std::string> negotiated_protocol_name(const SSL* ssl);
// The IANA name of the negotiated suite; TLS 1.3 suites with "TLS13_" in place of "TLS_".
std::optional<std::string> negotiated_cipher_suite_name(const SSL* ssl);
// DER bytes of the first certificate the peer presented, if any.
std::optional<DerBytes> peer_certificate_der(const SSL* ssl);

}  // namespace norvanta::tls
