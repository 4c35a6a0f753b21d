// Telling a tunnel's contents from its first bytes, and serving a tunnel of plain HTTP requests.

#include "proxy/plain_tunnel.hpp"

#include "core/http_token.hpp"
#include "proxy/client_presence.hpp"
#include "proxy/forwarding_error.hpp"
#include "proxy/http_exchange.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace norvanta::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The first byte of a TLS record that carries a handshake message (a ClientHello).
constexpr unsigned char kTlsHandshakeRecord = 0x16;

// How a request line's prefix reads so far: a request line, not one, or too short to tell.
enum class LineVerdict { Yes, No, Undecided };

bool is_target_char(unsigned char c) { return c > 0x20 && c != 0x7F; }

// method SP target SP "HTTP/1." digit, then CR LF or a bare LF.
LineVerdict read_request_line(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() && is_http_token_char(static_cast<unsigned char>(line[pos]))) ++pos;
  if (pos == line.size()) return LineVerdict::Undecided;
  if (pos == 0 || line[pos] != ' ') return LineVerdict::No;
  const std::size_t target_start = ++pos;
  while (pos < line.size() && is_target_char(static_cast<unsigned char>(line[pos]))) ++pos;
  if (pos == line.size()) return LineVerdict::Undecided;
  if (pos == target_start || line[pos] != ' ') return LineVerdict::No;
  ++pos;
  constexpr std::string_view kVersionPrefix = "HTTP/1.";
  for (std::size_t i = 0; i <= kVersionPrefix.size(); ++i, ++pos) {
    if (pos == line.size()) return LineVerdict::Undecided;
    const char c = line[pos];
    const bool fits = i < kVersionPrefix.size() ? c == kVersionPrefix[i] : (c >= '0' && c <= '9');
    if (!fits) return LineVerdict::No;
  }
  if (pos == line.size()) return LineVerdict::Undecided;
  if (line[pos] == '\n') return LineVerdict::Yes;
  if (line[pos] != '\r') return LineVerdict::No;
  if (pos + 1 == line.size()) return LineVerdict::Undecided;
  return line[pos + 1] == '\n' ? LineVerdict::Yes : LineVerdict::No;
}

}  // namespace

std::optional<TunnelOpening> classify_tunnel_opening(std::string_view first_bytes) {
  if (first_bytes.empty()) return std::nullopt;
  if (static_cast<unsigned char>(first_bytes.front()) == kTlsHandshakeRecord) return TunnelOpening::Tls;
  // Empty lines before a request line are skipped, as the head reader does.
  auto line_start = first_bytes.find_first_not_of("\r\n");
  if (line_start == std::string_view::npos) return std::nullopt;
  switch (read_request_line(first_bytes.substr(line_start))) {
    case LineVerdict::Yes: return TunnelOpening::Http;
    case LineVerdict::No: return TunnelOpening::Other;
    case LineVerdict::Undecided: break;
  }
  return std::nullopt;
}

asio::awaitable<TunnelOpening> await_tunnel_opening(ClientConnection& client, tcp::socket& upstream) {
  using namespace asio::experimental::awaitable_operators;
  bool destination_closed = false;
  while (true) {
    if (auto opening = classify_tunnel_opening(client.buffered())) co_return *opening;
    // A line that long is no request line a head could hold.
    if (client.buffered_size() >= kHeadSizeLimit) co_return TunnelOpening::Other;
    if (destination_closed) {
      co_await until_readable(client.stream());
    } else {
      // Nothing is read from the destination: its bytes stay for the relay.
      auto ready = co_await (until_readable(client.stream()) || until_readable(upstream));
      if (ready.index() == 1) {
        // A destination that closed without a word has not spoken: the client's bytes still
        // decide how the tunnel is read (a TLS client then meets the closed origin as before).
        boost::system::error_code error;
        if (upstream.available(error) > 0) co_return TunnelOpening::ServerFirst;
        destination_closed = true;
        continue;
      }
    }
    auto [error, n] = co_await client.read_more();
    if (n == 0) co_return TunnelOpening::ClientEnded;
  }
}

namespace {

// Why the plain road refuses a head, in the words of its forwarding errors.
std::string head_refusal(std::string reason) {
  return forwarding_error_to_string({ForwardingErrorKind::MalformedRequest, std::move(reason)});
}

}  // namespace

asio::awaitable<PlainTunnelEnd> serve_plain_http_tunnel(ClientConnection& client, tcp::socket& upstream,
                                                        const RequestTarget& destination,
                                                        const ProxyContext& context) {
  using Kind = PlainTunnelEnd::Kind;
  bool first = true;
  while (true) {
    auto head_bytes = co_await client.read_head();
    if (!head_bytes) {
      if (head_bytes.error().failure == HeadReadFailure::TooLarge) {
        co_return PlainTunnelEnd{Kind::HeadRefused, head_refusal("request headers exceeded the size limit")};
      }
      // The client ended or failed its side: before a first complete head the tunnel is
      // abandoned; after served requests it is simply over, as a keep-alive connection would be.
      co_return PlainTunnelEnd{first ? Kind::ClientEnded : Kind::Served, {}};
    }
    const auto head_arrived = std::chrono::steady_clock::now();
    auto head = parse_request_head(*head_bytes);
    if (!head) co_return PlainTunnelEnd{Kind::HeadRefused, forwarding_error_to_string(head.error())};
    if (first) {
      // The destination was reached to answer the CONNECT; every request connects anew.
      boost::system::error_code ignored;
      upstream.close(ignored);
      first = false;
    }
    if (context.draining->load() || !co_await wait_for_room_to_serve(context)) break;
    if (!co_await handle_tunnelled_http_request(client, std::move(*head), head_arrived, destination, context)) break;
  }
  co_return PlainTunnelEnd{};
}

}  // namespace norvanta::proxy
