#pragma once
// Per-host leaf certificates signed by the local authority, their bounded cache, the TLS server
// configuration for one intercepted client connection, and the description of certificates
// (subject, issuer, validity, SHA-256 fingerprint) for the TLS details of captured exchanges.
//
// Lock order: CaManager's authority lock is taken by minting alone, never while a cache mutex is
// held; of the cache's two mutexes `leaves_mutex_` is always taken before `order_mutex_`.

#include "core/time.hpp"
#include "tls/ca.hpp"
#include "tls/pem.hpp"
#include "tls/tls_error.hpp"

#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace norvanta::tls {

// One leaf: the certificate as one PEM block, its key as one unencrypted PKCS#8 PEM block.
struct LeafCertificate {
  std::string certificate_pem;
  std::string key_pem;
  bool operator==(const LeafCertificate&) const = default;
};

// Mints a leaf for `host` signed by the loaded authority: subject CN=host, one subject
// alternative name (an IP address when the host is an IPv4/IPv6 literal, bracketed or not, else
// a DNS name), key usage digitalSignature + keyEncipherment, no CA flag, validity from 00:00 UTC
// of the day of `now` to 00:00 UTC of the day 90 days after `now`, a fresh P-256 key, the issuer
// name copied from the authority's certificate. NotInitialized when no authority is loaded.
std::expected<LeafCertificate, TlsError> mint_leaf_certificate(const CaManager& ca, std::string_view host,
                                                               Timestamp now);

// An OpenSSL context wrapped for Asio; `->native_handle()` gives the SSL_CTX* for raw SSL use.
// Contexts are safe to share between threads once built.
using SharedTlsContext = std::shared_ptr<boost::asio::ssl::context>;

// The leaves minted so far, per host text exactly as received (case-sensitive, no port), at most
// 256, evicted oldest-inserted first. The cache drops everything whenever the authority changes
// (generated, loaded or deleted), and a leaf past its end of validity is minted again.
class LeafCertificateCache {
 public:
  using Clock = std::function<Timestamp()>;
  static constexpr std::size_t kCapacity = 256;

  explicit LeafCertificateCache(std::shared_ptr<CaManager> ca, Clock clock = now_utc);

  const std::shared_ptr<CaManager>& ca() const { return ca_; }

  // The host's cached leaf, or a freshly minted one that is then cached. Minting errors are
  // returned unchanged and nothing is stored. Once the authority has expired every host gets
  // AuthorityExpired, cached or not.
  std::expected<LeafCertificate, TlsError> leaf_for_host(std::string_view host);

  // A TLS server context for the host's leaf (the leaf alone as chain, its key), TLS 1.2 and 1.3,
  // OpenSSL's default suites and groups, no client authentication, no ALPN. Built once per cached
  // leaf and shared by every tunnel to the host, so that a client may resume its TLS session.
  std::expected<SharedTlsContext, TlsError> server_config_for_host(std::string_view host);

  // Number of cached hosts (after dropping leaves of an earlier authority).
  std::size_t size();

 private:
  struct Entry {
    LeafCertificate leaf;
    Timestamp not_after;
    SharedTlsContext server_context;  // built at the first tunnel to the host
    std::optional<Timestamp> authority_not_after;  // the signing authority's, checked at every hit
  };

  void forget_leaves_of_earlier_authorities(std::uint64_t generation);  // needs both mutexes held

  std::shared_ptr<CaManager> ca_;
  Clock clock_;

  std::mutex leaves_mutex_;
  std::unordered_map<std::string, Entry> leaves_;  // guarded by leaves_mutex_
  std::uint64_t authority_generation_ = 0;         // guarded by leaves_mutex_ (written with both held)

  std::mutex order_mutex_;
  std::deque<std::string> insertion_order_;  // guarded by order_mutex_; one entry per insertion
};

// A TLS server context from a certificate chain PEM and a PKCS#8 key PEM. IoFailure when the
// texts cannot be read ("no private key found" without a PKCS#8 key), GenerationFailed when
// OpenSSL refuses them.
std::expected<SharedTlsContext, TlsError> server_context_from_pem(std::string_view certificate_pem,
                                                                  std::string_view key_pem);

// What `describe_certificate` tells of one certificate.
struct CertificateDescription {
  std::optional<std::string> subject;  // e.g. "CN=Norvanta Local CA, O=Norvanta Desktop (locally generated)"
  std::optional<std::string> issuer;
  std::optional<Timestamp> not_before;  // whole seconds, UTC
  std::optional<Timestamp> not_after;
  std::string sha256_fingerprint;  // always present
  bool operator==(const CertificateDescription&) const = default;
};

// Describes DER bytes; bytes that are no certificate give the fingerprint alone. Never fails.
CertificateDescription describe_certificate(std::span<const unsigned char> der);

// A distinguished name as text: "SN=value" per attribute in certificate order, " + " within a
// relative distinguished name, ", " between them; "<X509Error: Invalid X.509 name>" when it
// cannot be rendered.
std::string name_to_text(const X509_NAME* name);

// The DER bytes of the first certificate of a PEM text, if any.
std::optional<DerBytes> first_certificate_der(std::string_view pem);

}  // namespace norvanta::tls
