#pragma once
// The composer's HTTP client: one libcurl transfer per send, on its own multi handle, driven by
// the Asio runtime (socket readiness and timers), so that a send that hangs holds no thread.
//
// HTTP/1.1 only; no content decoding; no User-Agent, Accept-Encoding or Expect of its own (curl
// adds Accept "*/*" when the request has none, Host, and the body's length); DIRECT ignores the
// proxy environment variables; NORVANTA_PROXY sends everything, loopback targets included, through
// the local listener. Server certificates are checked against the root store of a client set-up
// built once (Debian's roots plus NORVANTA_EXTRA_CA_FILE's, `tls::upstream_client_config`), never
// the local certificate authority; no send reads a root file. A redirect to another host or port
// drops Authorization and Cookie.

#include "composer/execution_types.hpp"
#include "composer/in_flight.hpp"
#include "composer/preparation.hpp"
#include "tls/certificate.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvanta::composer {

// The most of a response body a send reads; a longer body ends the send with
// `kResponseTooLargeText`, so that one server cannot make the program hold unbounded memory.
inline constexpr std::size_t kResponseBodyLimit = 64 * 1024 * 1024;
inline constexpr std::string_view kResponseTooLargeText = "Response body is larger than 64 MiB.";

struct ClientConfig {
  std::uint64_t timeout_ms = 30000;  // total; 0 expires at once
  bool follow_redirects = true;      // at most 10
  std::optional<std::uint16_t> proxy_port;  // the local listener, for NORVANTA_PROXY
  // Whose root store verifies https origins; shared by every send. None trusts no origin.
  tls::SharedTlsContext origin_tls;
  // The most of a response body this send reads (a test sets a small one).
  std::size_t body_limit = kResponseBodyLimit;
};

// The final response as received.
struct RawResponse {
  std::uint16_t status = 0;
  std::vector<storage::Header> headers;  // in received order, names lower-cased, values as received
  storage::Bytes body;
  double total_ms = 0;
};

using TransferOutcome = std::expected<RawResponse, SendFailureKind>;

// Sends `request` once. A body past the config's `body_limit` ends it as Other(kResponseTooLargeText)
// and closes its connection. A change of `cancel` before the body is complete ends it as Cancelled and
// closes its connection. Header names that are not tokens and names or values with control
// characters end it with Other("builder error") before connecting.
boost::asio::awaitable<TransferOutcome> perform_http_request(ClientConfig config, PreparedRequest request,
                                                            std::shared_ptr<CancelChannel> cancel);

// The request's headers as curl receives them: lower-case names, grouped by first appearance,
// values of one name in order.
std::vector<storage::Header> grouped_request_headers(const std::vector<storage::Header>& headers);

// Response headers grouped the same way; a value with a byte outside tab and 0x20..0x7E becomes "".
std::vector<storage::Header> collect_header_pairs(const std::vector<storage::Header>& received);

}  // namespace norvanta::composer
