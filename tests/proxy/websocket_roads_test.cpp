// WebSockets on the proxy's three roads (absolute form, a CONNECT tunnel of plain HTTP, a
// decrypted tunnel): the scheme each records, the handshake recorded as a WebSocket exchange that
// the protocol filter finds and the connection points at, and messages larger than the capture
// limit, which are relayed whole and recorded by their size.

#include "storage/traffic_query.hpp"
#include "storage/traffic_search.hpp"
#include "support/digest.hpp"
#include "websocket_client.hpp"

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

namespace norvanta::proxy {
namespace {

using namespace testing;
using norvanta::testing::client_frame;
using norvanta::testing::server_frame;
using norvanta::testing::sha256_hex;

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kSwitched = "HTTP/1.1 101 Switching Protocols\r\n";

// A short conversation after the handshake: a text and the close, each echoed.
template <class Stream>
void converse(Stream& stream, const std::string& target, const std::string& host) {
  write(stream, upgrade_request(target, host));
  EXPECT_TRUE(read_head(stream).starts_with(kSwitched));
  EXPECT_EQ(round_trip(stream, client_frame(0x81, "hi"), 4), server_frame(0x81, "hi"));
  EXPECT_EQ(round_trip(stream, client_frame(0x88, "\x03\xe8"), 4), server_frame(0x88, "\x03\xe8"));
}

enum class Road { AbsoluteForm, PlainTunnel, DecryptedTunnel };

// The events of the proxy's session that a traffic search finds.
std::vector<Uuid> found_by_search(ProxyHarness& proxy, std::string_view search) {
  proxy.sink->flush();
  auto page = storage::query_traffic_events(proxy.store.db, proxy.store.session_id, storage::parse_traffic_search(search),
                                            storage::TrafficSortField::Timestamp, false, 0, 100);
  if (!page) throw std::runtime_error(page.error().display());
  std::vector<Uuid> ids;
  for (const auto& event : page->events) ids.push_back(event.id);
  return ids;
}

TEST(WebSocketRoads, EveryRoadRecordsTheHandshakeAndTheWebSocketScheme) {
  ThrowawayCertificate certificate;
  InspectionSetup setup;
  LocalOrigin plain([](const OriginRequest& request, bool&) { return websocket_upgrade_reply(request); });
  LocalOrigin secure(certificate, [](const OriginRequest& request, bool&) { return websocket_upgrade_reply(request); });
  const auto plain_authority = plain.authority();
  struct Case {
    std::string name;
    Road road;
    std::string handshake_url;
    std::string url;
    std::string scheme;
  } cases[] = {
      {"absolute form", Road::AbsoluteForm, "http://" + plain_authority + "/chat?a=1",
       "ws://" + plain_authority + "/chat?a=1", "ws"},
      {"plain HTTP through CONNECT", Road::PlainTunnel, "http://" + plain_authority + "/chat?a=1",
       "ws://" + plain_authority + "/chat?a=1", "ws"},
      {"decrypted tunnel", Road::DecryptedTunnel, "https://" + secure.authority() + "/chat?a=1",
       "wss://" + secure.authority() + "/chat?a=1", "wss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Inspection is on throughout: a tunnel of plain HTTP is read as such whatever it is.
    ProxyHarness proxy(nullptr, setup.inspection(certificate.cert));
    RawClient client(proxy.port());
    switch (c.road) {
      case Road::AbsoluteForm:
        converse(client.socket(), "http://" + plain_authority + "/chat?a=1", plain_authority);
        break;
      case Road::PlainTunnel:
        client.send("CONNECT " + plain_authority + " HTTP/1.1\r\nHost: " + plain_authority + "\r\n\r\n");
        EXPECT_EQ(client.read_exactly(kEstablished.size()), kEstablished);
        converse(client.socket(), "/chat?a=1", plain_authority);
        break;
      case Road::DecryptedTunnel: {
        client.send("CONNECT " + secure.authority() + " HTTP/1.1\r\nHost: " + secure.authority() + "\r\n\r\n");
        EXPECT_EQ(client.read_exactly(kEstablished.size()), kEstablished);
        asio::ssl::context trust(asio::ssl::context::tls_client);
        trust.load_verify_file(setup.ca_file());
        asio::ssl::stream<tcp::socket&> tls(client.socket(), trust);
        tls.set_verify_mode(asio::ssl::verify_peer);
        SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
        tls.handshake(asio::ssl::stream_base::client);
        converse(tls, "/chat?a=1", secure.authority());
        break;
      }
    }
    auto connection = ended_connection(proxy);
    EXPECT_EQ(connection.url, c.url);
    EXPECT_EQ(connection.scheme, c.scheme);
    EXPECT_EQ(connection.status, storage::WsConnectionStatus::Closed);
    auto handshake = proxy.sink->finished_exchange(c.handshake_url);
    ASSERT_TRUE(handshake);
    EXPECT_EQ(connection.traffic_event_id, *handshake);
    EXPECT_EQ(proxy.stored(*handshake).protocol, storage::Protocol::WebSocket);
    EXPECT_EQ(found_by_search(proxy, "protocol:websocket"), std::vector<Uuid>{*handshake});
  }
}

// A message one byte over the capture limit, each way, in one frame and in fragments: relayed
// unchanged (same SHA-256), the relay goes on (a small message after it), and each big message is
// recorded with its size and an unavailable body.
TEST(WebSocketRoads, MessagesOverTheCaptureLimitPassWholeAndAreRecordedBySize) {
  LocalOrigin origin([](const OriginRequest& request, bool&) { return websocket_upgrade_reply(request); });
  ProxyHarness proxy;
  constexpr std::size_t kLimit = 10485760;
  const auto big = patterned_bytes(kLimit + 1, 7);
  RawClient client(proxy.port());
  const auto authority = origin.authority();
  write(client.socket(), upgrade_request("http://" + authority + "/big", authority));
  ASSERT_TRUE(read_head(client.socket()).starts_with(kSwitched));

  // One frame: the origin echoes it in one frame too.
  const auto echo = server_frame(0x82, big);
  EXPECT_EQ(sha256_hex(round_trip(client.socket(), client_frame(0x82, big), echo.size())), sha256_hex(echo));
  EXPECT_EQ(round_trip(client.socket(), client_frame(0x81, "small"), 7), server_frame(0x81, "small"));
  // Three fragments of which the last passes the limit: each is echoed as it comes.
  const auto half = big.substr(0, kLimit / 2);
  for (std::uint8_t first : {0x02, 0x00}) {
    EXPECT_EQ(sha256_hex(round_trip(client.socket(), client_frame(first, half), server_frame(first, half).size())),
              sha256_hex(server_frame(first, half)));
  }
  EXPECT_EQ(round_trip(client.socket(), client_frame(0x80, "!"), 3), server_frame(0x80, "!"));
  EXPECT_EQ(round_trip(client.socket(), client_frame(0x88, "\x03\xe8"), 4), server_frame(0x88, "\x03\xe8"));

  auto connection = ended_connection(proxy);
  EXPECT_EQ(connection.status, storage::WsConnectionStatus::Closed);
  EXPECT_EQ(connection.error, std::nullopt);
  auto messages = storage::list_ws_message_rows(proxy.store.db, connection.id, 100, 0);
  ASSERT_TRUE(messages);
  const auto over_limit = storage::Body::unavailable("Message exceeds capture limit (10485760 bytes).");
  struct Seen {
    storage::WsDirection direction;
    storage::WsFrameType type;
    std::uint64_t size;
    bool over_limit;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> client_side, server_side;
  for (const auto& m : *messages) {
    (m.direction == storage::WsDirection::ClientToServer ? client_side : server_side)
        .push_back({m.direction, m.frame_type, m.size_bytes, m.body == over_limit});
  }
  using enum storage::WsFrameType;
  for (auto direction : {storage::WsDirection::ClientToServer, storage::WsDirection::ServerToClient}) {
    const auto& seen = direction == storage::WsDirection::ClientToServer ? client_side : server_side;
    EXPECT_EQ(seen, (std::vector<Seen>{{direction, Binary, kLimit + 1, true},
                                       {direction, Text, 5, false},
                                       {direction, Binary, 2 * (kLimit / 2) + 1, true},
                                       {direction, Close, 2, false}}));
  }
  EXPECT_EQ(connection.bytes_sent, (kLimit + 1) + 5 + (kLimit + 1) + 2);
}

}  // namespace
}  // namespace norvanta::proxy
