#include "proxy/plain_tunnel.hpp"

#include "proxy_harness.hpp"
#include "storage/websocket_storage.hpp"
#include "support/descriptors.hpp"
#include "support/eventually.hpp"

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>

namespace norvanta::proxy {
namespace {

using namespace testing;
using norvanta::testing::descriptors_back_to;
using norvanta::testing::open_descriptors;
using norvanta::testing::client_frame;
using norvanta::testing::server_frame;

TEST(TunnelOpening, TheClientsFirstBytesTellWhatATunnelCarries) {
  const std::optional<TunnelOpening> undecided;
  struct Case {
    std::string bytes;
    std::optional<TunnelOpening> opening;
  } cases[] = {
      {"", undecided},
      {"\x16\x03\x01\x02\x00", TunnelOpening::Tls},
      {"\x16", TunnelOpening::Tls},
      {"GET /chat HTTP/1.1\r\nHost: a\r\n", TunnelOpening::Http},
      {"\r\nOPTIONS * HTTP/1.0\n", TunnelOpening::Http},
      {"G", undecided},
      {"GET /chat HTTP/1.", undecided},
      {"GET /chat HTTP/1.1\r", undecided},
      {"\r\n", undecided},
      {"SSH-2.0-OpenSSH_9.2\r\n", TunnelOpening::Other},
      {"PRI * HTTP/2.0\r\n", TunnelOpening::Other},
      {"GET  / HTTP/1.1\r\n", TunnelOpening::Other},
      {"GET / HTTP/1.1 \r\n", TunnelOpening::Other},
      {"GET /\x01 HTTP/1.1\r\n", TunnelOpening::Other},
      {"220 ready\r\n", TunnelOpening::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_tunnel_opening(c.bytes), c.opening) << c.bytes;
}

// A raw TCP origin for one connection: sends `banner` first, then echoes what it receives.
class EchoOrigin {
 public:
  explicit EchoOrigin(std::string banner) : acceptor_(io_) {
    port_ = listen_on_loopback(acceptor_);
    thread_ = std::thread([this, banner = std::move(banner)] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      boost::system::error_code error;
      if (!banner.empty()) asio::write(socket, asio::buffer(banner), error);
      char buffer[4096];
      while (!error) {
        auto n = socket.read_some(asio::buffer(buffer), error);
        if (n > 0) asio::write(socket, asio::buffer(buffer, n), error);
      }
    });
  }
  ~EchoOrigin() { thread_.join(); }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

std::string connect_head(std::uint16_t port) {
  return "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\n\r\n";
}

class PlainTunnel : public ::testing::Test {
 protected:
  ThrowawayCertificate origin_certificate;
  InspectionSetup setup;

  std::unique_ptr<ProxyHarness> start_proxy(bool inspect) {
    if (!inspect) return std::make_unique<ProxyHarness>();
    return std::make_unique<ProxyHarness>(nullptr, setup.inspection(origin_certificate.cert));
  }
};

// What a browser does with ws:// through a proxy: CONNECT, then plain HTTP inside the tunnel. The
// tunnel's requests and its WebSocket are relayed and recorded as on the plain road, whether HTTPS
// inspection is on or off.
TEST_F(PlainTunnel, RequestsAndAWebSocketInsideAreRelayedAndRecorded) {
  LocalOrigin origin([](const OriginRequest& request, bool&) {
    if (request.parsed.target == "/chat") return websocket_upgrade_reply(request);
    return ok_reply("plain:" + request.parsed.target, "Content-Type: text/plain\r\n");
  });
  const auto base = "http://127.0.0.1:" + std::to_string(origin.port());
  for (bool inspect : {false, true}) {
    SCOPED_TRACE(inspect ? "inspection on" : "inspection off");
    auto proxy = start_proxy(inspect);
    RawClient client(proxy->port());
    client.send(connect_head(origin.port()));
    EXPECT_EQ(client.read_exactly(kEstablished.size()), kEstablished);

    // Two requests on the tunnel's one connection; the host the requests name is not the tunnel's.
    for (std::string target : {"/first?x=1", "/second"}) {
      client.send("GET " + target + " HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n");
      const auto reply = ok_reply("plain:" + target, "Content-Type: text/plain\r\n");
      EXPECT_EQ(client.read_exactly(reply.size()), reply);
    }
    client.send("GET /chat HTTP/1.1\r\nHost: elsewhere.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: echo\r\n\r\n";
    EXPECT_EQ(client.read_exactly(switched.size()), switched);
    client.send(client_frame(0x81, "hello"));
    EXPECT_EQ(client.read_exactly(7), server_frame(0x81, "hello"));
    client.send(client_frame(0x88, "\x03\xe8"));
    EXPECT_EQ(client.read_to_end(), server_frame(0x88, "\x03\xe8"));

    auto first = proxy->sink->finished_exchange(base + "/first?x=1");
    ASSERT_TRUE(first);
    auto event = proxy->stored(*first);
    EXPECT_EQ(event.request.method, "GET");
    EXPECT_EQ(event.request.scheme, "http");
    EXPECT_EQ(event.request.host, "127.0.0.1");
    EXPECT_EQ(event.request.port, origin.port());
    EXPECT_EQ(event.request.query_params, (std::vector<storage::QueryParameter>{{"x", "1"}}));
    ASSERT_TRUE(event.response);
    EXPECT_EQ(event.response->status_code, 200);
    EXPECT_EQ(event.response->body, storage::Body::loaded(std::string_view("plain:/first?x=1")));
    EXPECT_FALSE(event.response->tls_info);
    EXPECT_TRUE(proxy->sink->finished_exchange(base + "/second"));

    auto handshake = proxy->sink->finished_exchange(base + "/chat");
    ASSERT_TRUE(handshake);
    EXPECT_EQ(proxy->stored(*handshake).protocol, storage::Protocol::WebSocket);
    ASSERT_TRUE(proxy->sink->wait_until([](const std::vector<engine::CaptureEvent>& events) {
      return std::any_of(events.begin(), events.end(),
                         [](const auto& e) { return std::holds_alternative<engine::WebSocketClosed>(e); });
    }));
    auto opened = proxy->sink->of_kind<engine::WebSocketOpened>().at(0);
    proxy->sink->flush();
    auto connection = storage::load_ws_connection(proxy->store.db, opened.connection_id);
    ASSERT_TRUE(connection) << connection.error().display();
    EXPECT_EQ(connection->traffic_event_id, *handshake);
    EXPECT_EQ(connection->url, "ws://127.0.0.1:" + std::to_string(origin.port()) + "/chat");
    EXPECT_EQ(connection->scheme, "ws");
    EXPECT_EQ(connection->status, storage::WsConnectionStatus::Closed);
    auto messages = storage::list_ws_message_rows(proxy->store.db, opened.connection_id, 100, 0);
    ASSERT_TRUE(messages);
    EXPECT_EQ(messages->size(), 4u);  // the text and the close, each way

    // The CONNECT record is the tunnel's own, completed once its content has ended, with a note
    // that its requests are recorded on their own (a record without a response reads as in flight).
    auto tunnel = proxy->sink->finished_exchange("https://127.0.0.1:" + std::to_string(origin.port()));
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(proxy->sink->kinds_of(*tunnel), (std::vector<std::string>{"RequestStarted", "RequestDetails",
                                                                        "ResponseStarted", "ResponseBody", "Completed"}));
    auto record = proxy->stored(*tunnel);
    ASSERT_TRUE(record.response);
    EXPECT_EQ(record.response->status_text, "HTTPS tunnel");
    EXPECT_EQ(record.response->body, storage::Body::unavailable("The tunnel carried plain HTTP; its requests are "
                                                                "recorded as exchanges of their own."));
    EXPECT_EQ(record.error_state, storage::ErrorState::None);
  }
  auto received = origin.requests();
  ASSERT_EQ(received.size(), 6u);
  EXPECT_TRUE(received[0].head.starts_with("GET /first?x=1 HTTP/1.1\r\nHost: elsewhere.test\r\n")) << received[0].head;
}

// Tunnels that carry neither TLS nor HTTP, with inspection on: a server that speaks first and a
// client protocol of its own. Each is relayed blind, byte for byte, as a tunnel without inspection
// would be.
TEST_F(PlainTunnel, OtherProtocolsPassBlindWithInspectionOn) {
  struct Case {
    std::string name;
    std::string banner;
    std::string client_sends;
  } cases[] = {
      {"server speaks first", "220 ready\r\n", "QUIT\r\n"},
      {"client protocol", "", "SSH-2.0-test\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoOrigin origin(c.banner);
    auto proxy = start_proxy(true);
    {
      RawClient client(proxy->port());
      client.send(connect_head(origin.port()));
      EXPECT_EQ(client.read_exactly(kEstablished.size() + c.banner.size()), std::string(kEstablished) + c.banner);
      client.send(c.client_sends);
      EXPECT_EQ(client.read_exactly(c.client_sends.size()), c.client_sends);
    }
    auto id = proxy->sink->finished_exchange("https://127.0.0.1:" + std::to_string(origin.port()));
    ASSERT_TRUE(id);
    auto event = proxy->stored(*id);
    ASSERT_TRUE(event.response);
    EXPECT_EQ(event.response->status_text, "HTTPS tunnel");
    EXPECT_EQ(event.response->body,
              storage::Body::unavailable("The client did not begin the tunnel with a TLS handshake."));
    EXPECT_EQ(proxy->sink->events().size(), 5u);  // the CONNECT record alone
  }
}

// Heads the plain road refuses get the same answer inside a tunnel read as plain HTTP: the
// connection is closed without a reply and nothing reaches the destination. The plain road records
// nothing; the tunnel's record fails with the reason.
TEST_F(PlainTunnel, HeadsThePlainRoadRefusesAreRefusedInsideTheTunnel) {
  LocalOrigin origin([](const OriginRequest&, bool&) { return ok_reply("should not be asked"); });
  std::string many_lines = "GET /many HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 64; ++i) many_lines += "X-Line-" + std::to_string(i) + ": v\r\n";
  many_lines += "\r\n";  // 65 header lines
  const std::string huge = "GET /huge HTTP/1.1\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string refusal;
  } cases[] = {
      {"65 header lines", many_lines, "malformed request: could not parse request line/headers"},
      {"a 70,000-byte head", huge, "malformed request: request headers exceeded the size limit"},
  };
  for (const auto& c : cases) {
    for (bool inspect : {false, true}) {
      SCOPED_TRACE(c.name + (inspect ? ", inspection on" : ", inspection off"));
      auto proxy = start_proxy(inspect);
      {
        RawClient plain(proxy->port());
        plain.send(c.head);
        EXPECT_EQ(plain.read_to_end(), "");
      }
      RawClient client(proxy->port());
      client.send(connect_head(origin.port()));
      EXPECT_EQ(client.read_exactly(kEstablished.size()), kEstablished);
      client.send(c.head);
      EXPECT_EQ(client.read_to_end(), "");
      auto id = proxy->sink->finished_exchange("https://127.0.0.1:" + std::to_string(origin.port()));
      ASSERT_TRUE(id);
      auto event = proxy->stored(*id);
      EXPECT_EQ(event.errors, std::vector<std::string>{c.refusal});
      EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
      EXPECT_EQ(proxy->sink->events().size(), 3u);  // the CONNECT record alone: started, details, failed
    }
  }
  EXPECT_TRUE(origin.requests().empty());
}

// A destination that never speaks and never closes on its own: it reads until the proxy ends its
// side, then closes, and keeps what it received from each connection.
class QuietDestination {
 public:
  QuietDestination() : acceptor_(io_) {
    port_ = listen_on_loopback(acceptor_);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~QuietDestination() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  // What each connection received before the proxy ended it, in the order they ended.
  std::vector<std::string> ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [error, socket] = co_await acceptor_.async_accept(use_nothrow);
      if (error) co_return;
      ++accepted_;
      asio::co_spawn(io_, read_until_end(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> read_until_end(tcp::socket socket) {
    std::string received;
    char buffer[4096];
    while (true) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), use_nothrow);
      received.append(buffer, n);
      if (error) break;
    }
    std::lock_guard lock(mutex_);
    ended_.push_back(std::move(received));
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_ = 0;
  mutable std::mutex mutex_;  // guards ended_
  std::vector<std::string> ended_;
  std::thread thread_;
};

// The first flight of a TLS client, its ClientHello, as a TLS library sends it.
std::string client_hello() {
  asio::ssl::context context(asio::ssl::context::tls_client);
  std::unique_ptr<SSL, decltype(&SSL_free)> session(SSL_new(context.native_handle()), SSL_free);
  BIO* sent = BIO_new(BIO_s_mem());
  SSL_set_bio(session.get(), BIO_new(BIO_s_mem()), sent);  // the session owns both
  SSL_set_connect_state(session.get());
  SSL_do_handshake(session.get());  // wants the server's answer: the hello is all there is
  std::string hello(static_cast<std::size_t>(BIO_pending(sent)), '\0');
  BIO_read(sent, hello.data(), static_cast<int>(hello.size()));
  return hello;
}

// How a client abandons a tunnel before it carries anything.
enum class Abandon { NothingSent, PartialHead, HalfClose, CloseAtOnce, WholeClientHello, PartialClientHello };
constexpr int kAbandonWays = 6;

bool is_client_hello(Abandon how) { return how == Abandon::WholeClientHello || how == Abandon::PartialClientHello; }

// Opens a tunnel to `port` and abandons it as `how` says; returns what the client sent in it.
std::string abandon_tunnel(std::uint16_t proxy_port, std::uint16_t port, Abandon how) {
  RawClient client(proxy_port);
  client.send(connect_head(port));
  if (how == Abandon::CloseAtOnce) return "";
  EXPECT_EQ(client.read_exactly(kEstablished.size()), kEstablished);
  std::string sent;
  switch (how) {
    case Abandon::PartialHead: sent = "GET /x HTT"; break;
    case Abandon::WholeClientHello: sent = client_hello(); break;
    case Abandon::PartialClientHello: sent = client_hello().substr(0, 20); break;
    case Abandon::HalfClose:
      client.socket().shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(client.read_to_end(), "");  // the proxy ends the tunnel: the client reads its end
      break;
    case Abandon::NothingSent:
    case Abandon::CloseAtOnce: break;
  }
  if (!sent.empty()) client.send(sent);
  return sent;
}

// The tunnel to `destination` has ended: the destination saw its end, the proxy gave back every
// descriptor, and the tunnel's record is completed with the pseudo-response and `reason`.
void expect_tunnel_ended(const ProxyHarness& proxy, const QuietDestination& destination, std::size_t baseline,
                         const std::string& reason) {
  ASSERT_TRUE(norvanta::testing::eventually([&] { return destination.ended().size() == 1; }))
      << "the destination never saw the end";
  EXPECT_TRUE(descriptors_back_to(baseline));
  auto id = proxy.sink->finished_exchange("https://127.0.0.1:" + std::to_string(destination.port()));
  ASSERT_TRUE(id) << "the tunnel's record was not completed";
  auto event = proxy.stored(*id);
  ASSERT_TRUE(event.response);
  EXPECT_EQ(event.response->status_text, "HTTPS tunnel");
  EXPECT_EQ(event.error_state, storage::ErrorState::None);
  EXPECT_EQ(event.response->body, storage::Body::unavailable(reason));
}

// Clients that leave a tunnel before it carries anything: the destination sees the end (and what
// the client sent, unless the proxy took it as the start of its own TLS handshake), the proxy
// gives every socket back, and each tunnel's record is completed, inspection on or off.
TEST_F(PlainTunnel, TunnelsLeftBeforeTheirFirstHeadEndAtOnce) {
  struct Case {
    std::string name;
    Abandon how;
  } cases[] = {
      {"nothing sent", Abandon::NothingSent},
      {"a partial head", Abandon::PartialHead},
      {"a half-close", Abandon::HalfClose},
      {"a close at once", Abandon::CloseAtOnce},
      {"a whole ClientHello", Abandon::WholeClientHello},
      {"part of a ClientHello", Abandon::PartialClientHello},
  };
  for (bool inspect : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (inspect ? ", inspection on" : ", inspection off"));
      QuietDestination destination;
      auto proxy = start_proxy(inspect);
      const auto baseline = open_descriptors();
      const auto sent = abandon_tunnel(proxy->port(), destination.port(), c.how);
      const bool decrypting = inspect && is_client_hello(c.how);
      const std::string reason = !inspect     ? "HTTPS inspection requires certificate setup."
                                 : decrypting ? "The client closed the tunnel during its TLS handshake."
                                 : sent.empty() ? "The client closed the tunnel before sending anything."
                                                : "The client did not begin the tunnel with a TLS handshake.";
      expect_tunnel_ended(*proxy, destination, baseline, reason);
      const auto ended = destination.ended();
      EXPECT_EQ(ended, std::vector<std::string>{decrypting ? "" : sent}) << "what reached the destination";
    }
  }
}

// Many abandoned tunnels in a row, every way in turn, leave no descriptor behind.
TEST_F(PlainTunnel, AHundredAbandonedTunnelsLeaveNoDescriptorBehind) {
  QuietDestination destination;
  for (bool inspect : {false, true}) {
    SCOPED_TRACE(inspect ? "inspection on" : "inspection off");
    auto proxy = start_proxy(inspect);
    const auto baseline = open_descriptors();
    const auto already_ended = destination.ended().size();
    constexpr std::size_t kTunnels = 100;
    for (std::size_t i = 0; i < kTunnels; ++i) {
      abandon_tunnel(proxy->port(), destination.port(), static_cast<Abandon>(i % kAbandonWays));
    }
    EXPECT_TRUE(norvanta::testing::eventually([&] { return destination.ended().size() == already_ended + kTunnels; }))
        << destination.ended().size() - already_ended << " of " << kTunnels << " ends reached the destination";
    EXPECT_TRUE(descriptors_back_to(baseline));
  }
}

// Tunnels still being set up when the proxy stops, and one whose client leaves while the origin
// has not answered the proxy's handshake: each ends at once, the destination and the client see
// the end, every socket is given back and the record says why.
TEST_F(PlainTunnel, TunnelsBeingSetUpEndWhenTheProxyStopsOrTheirClientLeaves) {
  enum class Stage { FirstBytes, ClientHandshake, OriginHandshake };
  const std::string stopped = "The proxy stopped before the tunnel was set up.";
  struct Case {
    std::string name;
    bool inspect;
    Stage stage;
    bool proxy_stops;  // else the client leaves
    std::string reason;
  } cases[] = {
      {"waiting for the first bytes", false, Stage::FirstBytes, true, stopped},
      {"waiting for the first bytes, inspection on", true, Stage::FirstBytes, true, stopped},
      {"in the client's handshake", true, Stage::ClientHandshake, true, stopped},
      {"in the origin's handshake", true, Stage::OriginHandshake, true, stopped},
      {"the client leaves in the origin's handshake", true, Stage::OriginHandshake, false,
       "The client closed the tunnel during its TLS handshake."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuietDestination destination;  // it answers no handshake
    auto proxy = start_proxy(c.inspect);
    const auto baseline = open_descriptors();
    {
      RawClient client(proxy->port());
      client.send(connect_head(destination.port()));
      ASSERT_EQ(client.read_exactly(kEstablished.size()), kEstablished);
      if (c.stage == Stage::ClientHandshake) client.send(client_hello().substr(0, 20));
      if (c.stage == Stage::OriginHandshake) {
        asio::ssl::context trusting(asio::ssl::context::tls_client);
        trusting.load_verify_file(setup.ca_file());
        asio::ssl::stream<tcp::socket&> tls(client.socket(), trusting);
        tls.set_verify_mode(asio::ssl::verify_peer);
        tls.handshake(asio::ssl::stream_base::client);  // with the proxy's leaf; the origin is next
      }
      ASSERT_TRUE(norvanta::testing::eventually([&] { return destination.accepted() == 1; }));
      if (c.proxy_stops) {
        ASSERT_TRUE(proxy->controller.stop_running_proxy());
        client.read_to_end();  // returns at the proxy's end of the connection
      }
    }
    expect_tunnel_ended(*proxy, destination, baseline, c.reason);
  }
}

}  // namespace
}  // namespace norvanta::proxy
