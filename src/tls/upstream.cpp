#include "tls/upstream.hpp"

#include "tls/server_name.hpp"

#include <openssl/x509v3.h>

#include <cstdlib>

namespace norvanta::tls {

namespace {

std::expected<void, TlsError> load_roots(SSL_CTX* context, const std::filesystem::path& file) {
  if (SSL_CTX_load_verify_file(context, file.c_str()) != 1) {
    return std::unexpected(TlsError::io_failure(
        take_openssl_errors("could not load root certificates") + " (" + file.string() + ")"));
  }
  return {};
}

}  // namespace

std::expected<SharedTlsContext, TlsError> upstream_client_config() {
  std::optional<std::filesystem::path> extra;
  if (const char* value = std::getenv(std::string(kExtraCaFileVariable).c_str()); value != nullptr && *value != 0) {
    extra = value;
  }
  return upstream_client_config(std::filesystem::path(kSystemRootsFile), extra);
}

std::expected<SharedTlsContext, TlsError> upstream_client_config(const std::filesystem::path& system_roots,
                                                                 const std::optional<std::filesystem::path>& extra_roots) {
  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) return std::unexpected(TlsError::generation_failed(take_openssl_errors("no TLS context")));
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  if (auto loaded = load_roots(context.get(), system_roots); !loaded) return std::unexpected(loaded.error());
  if (extra_roots) {
    if (auto loaded = load_roots(context.get(), *extra_roots); !loaded) return std::unexpected(loaded.error());
  }
  return std::make_shared<boost::asio::ssl::context>(context.release());
}

std::expected<void, std::string> prepare_upstream_session(SSL* ssl, std::string_view host) {
  const auto name = server_name_for_host(host);
  if (!name) return std::unexpected("invalid hostname for TLS SNI");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool prepared = false;
  if (name->kind == ServerName::Kind::IpAddress) {
    prepared = X509_VERIFY_PARAM_set1_ip_asc(param, name->text.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    prepared = SSL_set_tlsext_host_name(ssl, name->text.c_str()) == 1 && SSL_set1_host(ssl, name->text.c_str()) == 1;
  }
  if (!prepared) return std::unexpected(take_openssl_errors("invalid hostname for TLS SNI"));
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return {};
}

std::optional<std::string> negotiated_protocol_name(const SSL* ssl) {
  switch (SSL_version(ssl)) {
    case TLS1_3_VERSION: return "TLSv1_3";
    case TLS1_2_VERSION: return "TLSv1_2";
    default:
      if (const char* name = SSL_get_version(ssl)) return name;
      return std::nullopt;
  }
}

std::optional<std::string> negotiated_cipher_suite_name(const SSL* ssl) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) return std::nullopt;
  const char* standard = SSL_CIPHER_standard_name(cipher);
  if (standard == nullptr) return std::nullopt;
  std::string name = standard;
  if (SSL_version(ssl) == TLS1_3_VERSION && name.starts_with("TLS_")) name.replace(0, 4, "TLS13_");
  return name;
}

std::optional<DerBytes> peer_certificate_der(const SSL* ssl) {
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (certificate == nullptr) return std::nullopt;
  return certificate_der(certificate);
}

}  // namespace norvanta::tls
