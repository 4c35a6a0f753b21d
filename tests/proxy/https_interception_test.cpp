#include "proxy/https_interception.hpp"

#include "proxy_harness.hpp"
#include "support/environment.hpp"
#include "tls/upstream.hpp"
#include "websocket/frame.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

namespace norvanta::proxy {
namespace {

using namespace testing;
namespace ssl = asio::ssl;

std::string text_of(const storage::Body& body) {
  auto* loaded = std::get_if<storage::LoadedBody>(&body.value);
  return loaded ? std::string(loaded->bytes.begin(), loaded->bytes.end()) : std::string();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string echo_reply(const OriginRequest& request, bool&) {
  return ok_reply(request.parsed.method + " " + request.parsed.target + " " + request.body,
                  "Content-Type: text/plain\r\n");
}

class HttpsInterception : public ::testing::Test {
 protected:
  ThrowawayCertificate origin_certificate;  // the origins' certificate, trusted as an extra root
  InspectionSetup setup;

  // A proxy with inspection on whose upstream side trusts `extra_roots` (default: the origins'
  // certificate).
  std::unique_ptr<ProxyHarness> start_proxy_with(std::vector<std::string> exclusions = {},
                                                 std::shared_ptr<RuleHook> rules = nullptr,
                                                 const std::string& extra_roots = "") {
    return std::make_unique<ProxyHarness>(
        std::move(rules),
        setup.inspection(extra_roots.empty() ? origin_certificate.cert : extra_roots, std::move(exclusions)));
  }
  ProcessResult curl_with_ca(const ProxyHarness& proxy, const std::string& ca_file, std::vector<std::string> args) {
    args.insert(args.begin(), {"--cacert", ca_file});
    return curl_via(proxy, std::move(args));
  }
};

TEST_F(HttpsInterception, DecryptsEveryRequestOfATunnelOverOneUpstreamSession) {
  LocalOrigin origin(origin_certificate, echo_reply);
  auto proxy = start_proxy_with();
  auto base = "https://" + origin.authority();
  // Two requests over one tunnel: curl keeps the tunnel for the second URL.
  auto result = curl_with_ca(*proxy, setup.ca_file(),
                             {base + "/a?b=1", "--next", "--cacert", setup.ca_file(), "-x", proxy->url(), "-H",
                              "Proxy-Connection: keep-alive", "-H", "X-Trace: 1", "-d", "hello", base + "/second"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "GET /a?b=1 POST /second hello");
  EXPECT_EQ(origin.connections(), 1);
  auto received = origin.requests();
  ASSERT_EQ(received.size(), 2u);
  // Proxy-Connection stays with the proxy; every other header passes as sent.
  EXPECT_TRUE(received[1].head.starts_with("POST /second HTTP/1.1\r\n")) << received[1].head;
  EXPECT_EQ(received[1].head.find("Proxy-Connection"), std::string::npos) << received[1].head;
  EXPECT_NE(received[1].head.find("\r\nX-Trace: 1\r\n"), std::string::npos) << received[1].head;

  // The urls carry the CONNECT host and the target, not the port.
  auto first_id = proxy->sink->finished_exchange("https://" + origin.authority() + "/a?b=1");
  auto second_id = proxy->sink->finished_exchange("https://" + origin.authority() + "/second");
  ASSERT_TRUE(first_id && second_id);
  const std::vector<std::string> kinds{"RequestStarted", "TlsDetails",   "RequestDetails", "RequestBody",
                                       "ResponseStarted", "ResponseBody", "Completed"};
  EXPECT_EQ(proxy->sink->kinds_of(*first_id), kinds);
  EXPECT_EQ(proxy->sink->kinds_of(*second_id), kinds);

  auto first = proxy->stored(*first_id);
  auto second = proxy->stored(*second_id);
  EXPECT_EQ(first.process_source, "proxy:127.0.0.1:" + std::to_string(proxy->port()));
  EXPECT_EQ(first.request.method, "GET");
  EXPECT_EQ(first.request.query_params, (std::vector<storage::QueryParameter>{{"b", "1"}}));
  EXPECT_EQ(second.request.method, "POST");
  EXPECT_EQ(text_of(second.request.body), "hello");
  ASSERT_TRUE(first.response && second.response);
  EXPECT_EQ(first.response->status_code, 200);
  EXPECT_EQ(text_of(first.response->body), "GET /a?b=1 ");
  EXPECT_EQ(text_of(second.response->body), "POST /second hello");

  // Only the first exchange of the tunnel reports the set-up time; nothing connects per request.
  EXPECT_TRUE(first.response->timing.tls_ms);
  EXPECT_FALSE(second.response->timing.tls_ms);
  for (const auto* event : {&first, &second}) {
    EXPECT_FALSE(event->response->timing.connect_ms);
    EXPECT_TRUE(event->response->timing.total_ms);
    EXPECT_TRUE(event->response->timing.waiting_ms);
  }

  // Both carry the tunnel's TLS details: the origin's certificate upstream, the leaf towards curl.
  ASSERT_TRUE(first.response->tls_info);
  const auto& tls_info = *first.response->tls_info;
  EXPECT_EQ(second.response->tls_info, first.response->tls_info);
  EXPECT_EQ(tls_info.protocol, "TLSv1_3");
  ASSERT_TRUE(tls_info.cipher_suite);
  EXPECT_TRUE(tls_info.cipher_suite->starts_with("TLS13_")) << *tls_info.cipher_suite;
  auto origin_der = tls::first_certificate_der(read_file(origin_certificate.cert));
  ASSERT_TRUE(origin_der);
  auto origin_description = tls::describe_certificate(*origin_der);
  EXPECT_EQ(tls_info.certificate_subject, "CN=localhost");
  EXPECT_EQ(tls_info.certificate_issuer, "CN=localhost");
  EXPECT_EQ(tls_info.certificate_not_before, origin_description.not_before);
  EXPECT_EQ(tls_info.certificate_not_after, origin_description.not_after);
  EXPECT_EQ(tls_info.certificate_fingerprint_sha256, origin_description.sha256_fingerprint);
  EXPECT_EQ(tls_info.valid, true);
  auto leaf = setup.leaves->leaf_for_host("localhost");
  ASSERT_TRUE(leaf);
  auto leaf_der = tls::first_certificate_der(leaf->certificate_pem);
  ASSERT_TRUE(leaf_der);
  EXPECT_EQ(tls_info.client_facing_subject, "CN=localhost");
  EXPECT_EQ(tls_info.client_facing_fingerprint_sha256, tls::describe_certificate(*leaf_der).sha256_fingerprint);

  // The CONNECT record is completed with the tunnel's response, which points to the exchanges.
  auto connect_id = proxy->sink->finished_exchange(base);
  ASSERT_TRUE(connect_id);
  EXPECT_EQ(proxy->sink->kinds_of(*connect_id), (std::vector<std::string>{"RequestStarted", "RequestDetails",
                                                                          "ResponseStarted", "ResponseBody",
                                                                          "Completed"}));
  auto connect = proxy->stored(*connect_id);
  EXPECT_EQ(connect.request.method, "CONNECT");
  ASSERT_TRUE(connect.response);
  EXPECT_EQ(connect.response->status_code, 0);
  EXPECT_EQ(connect.response->status_text, "HTTPS tunnel");
  EXPECT_EQ(connect.response->body, storage::Body::unavailable("The tunnel was decrypted; its requests are "
                                                               "recorded as exchanges of their own."));
  EXPECT_EQ(connect.error_state, storage::ErrorState::None);
}

// A decrypted response leaves in TLS records shaped by its size: a head and a short body joined in
// one record, a body just too long for that, bodies of many records, one at and one past the
// capture limit, and a chunked one. Over one tunnel each reaches the client byte for byte and is
// captured as the origin sent it.
TEST_F(HttpsInterception, ResponsesOfEverySizeCrossOneTunnelByteExact) {
  constexpr std::size_t kLimit = 10485760;
  const auto chunks = std::vector<std::string>{patterned_bytes(5, 1), patterned_bytes(40000, 2),
                                               patterned_bytes(17000, 3)};
  struct Case {
    std::string target;
    std::string reply;
    std::string body;  // what the client reads
    storage::Body capture;
  };
  std::vector<Case> cases;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16300}, std::size_t{16384},
                           std::size_t{200000}, std::size_t{3} << 20, kLimit, kLimit + 1}) {
    auto body = patterned_bytes(size, static_cast<std::uint32_t>(size));
    auto capture = size == 0        ? storage::Body::empty()
                   : size > kLimit ? storage::Body::unavailable("Body exceeds capture limit (10485760 bytes).")
                                   : storage::Body::loaded(std::string_view(body));
    cases.push_back({"/bytes/" + std::to_string(size), ok_reply(body), body, std::move(capture)});
  }
  std::string chunked_reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string decoded;
  for (const auto& chunk : chunks) {
    chunked_reply += fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n";
    decoded += chunk;
  }
  chunked_reply += "0\r\n\r\n";
  cases.push_back({"/chunked", chunked_reply, decoded, storage::Body::loaded(std::string_view(decoded))});

  LocalOrigin origin(origin_certificate, [&cases](const OriginRequest& request, bool&) {
    auto it = std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.target == request.parsed.target; });
    return it == cases.end() ? std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n") : it->reply;
  });
  auto proxy = start_proxy_with();
  const auto base = "https://" + origin.authority();
  std::vector<std::string> args;
  std::string expected;
  for (const auto& c : cases) {
    args.push_back(base + c.target);
    expected += c.body;
  }
  auto result = curl_with_ca(*proxy, setup.ca_file(), args);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out.size(), expected.size());
  EXPECT_TRUE(result.out == expected);
  EXPECT_EQ(origin.connections(), 1);
  for (const auto& c : cases) {
    auto id = proxy->sink->finished_exchange(base + c.target);
    ASSERT_TRUE(id) << c.target;
    auto stored = proxy->stored(*id);
    ASSERT_TRUE(stored.response) << c.target;
    EXPECT_EQ(stored.response->body, c.capture) << c.target;
    EXPECT_EQ(stored.errors, std::vector<std::string>{}) << c.target;
  }
}

TEST_F(HttpsInterception, TunnelsThatCannotBeDecryptedFallBackToABlindRelay) {
  ThrowawayCertificate untrusted;
  ThrowawayCertificate other_name("DNS:elsewhere.test");
  auto both_roots = (setup.data.path() / "roots.pem").string();
  std::ofstream(both_roots) << read_file(origin_certificate.cert) << read_file(other_name.cert);

  struct Case {
    std::string name;
    const ThrowawayCertificate* origin_uses;
    bool client_trusts_proxy_ca;  // else the client trusts only the origin's own certificate
    bool unload_ca;
    std::string reason_prefix;
    bool client_succeeds;  // through the blind relay, straight to the origin
  } cases[] = {
      {"untrusted origin", &untrusted, true, false, "upstream TLS validation failed: ", false},
      {"origin certificate for another name", &other_name, true, false, "upstream TLS validation failed: ", false},
      {"client refuses the leaf", &origin_certificate, false, false, "TLS handshake with client failed: ", false},
      {"no authority loaded", &origin_certificate, false, true, "HTTPS inspection is not configured yet.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalOrigin origin(*c.origin_uses, secure_reply);
    auto proxy = start_proxy_with({}, nullptr, both_roots);
    if (c.unload_ca) {
      ASSERT_TRUE(setup.ca->delete_ca_files());
    }
    auto base = "https://localhost:" + std::to_string(origin.port());
    // When the client already finished its handshake with the leaf, the blind relay cannot carry its
    // session: the origin drops the bytes and the client fails; the bound only guards the suite.
    auto result = curl_with_ca(*proxy, c.client_trusts_proxy_ca ? setup.ca_file() : c.origin_uses->cert,
                               {"--max-time", "5", base + "/x"});
    EXPECT_EQ(result.exit_code == 0, c.client_succeeds) << result.err;
    if (c.client_succeeds) {
      EXPECT_EQ(result.out, "secure:/x");
    }

    auto id = proxy->sink->finished_exchange(base);
    ASSERT_TRUE(id);
    EXPECT_EQ(proxy->sink->kinds_of(*id), (std::vector<std::string>{"RequestStarted", "RequestDetails",
                                                                    "ResponseStarted", "ResponseBody", "Completed"}));
    auto event = proxy->stored(*id);
    ASSERT_TRUE(event.response);
    EXPECT_EQ(event.response->status_code, 0);
    EXPECT_EQ(event.response->status_text, "HTTPS tunnel");
    auto* unavailable = std::get_if<storage::UnavailableBody>(&event.response->body.value);
    ASSERT_TRUE(unavailable);
    EXPECT_TRUE(unavailable->reason.starts_with(c.reason_prefix)) << unavailable->reason;
    EXPECT_FALSE(proxy->sink->finished_exchange(base + "/x", std::chrono::milliseconds(0)));
  }
}

// The authority expires while the proxy runs. The next interception, for a host whose leaf is
// cached as for one never seen, fails with the text start_proxy gives for an expired authority;
// no client is handed a leaf the expired authority signed, and nothing is relayed undecrypted.
TEST_F(HttpsInterception, AnAuthorityThatExpiresWhileTheProxyRunsIsNoLongerUsed) {
  LocalOrigin origin(origin_certificate, secure_reply);
  auto inspection = setup.inspection(origin_certificate.cert);
  const auto ca_info = setup.ca->read_ca_info();
  ASSERT_TRUE(ca_info.not_after);
  const Timestamp expires = parse_timestamp_or_now(*ca_info.not_after);
  std::atomic<Timestamp> clock_now = expires - std::chrono::hours(24);
  auto leaves = std::make_shared<tls::LeafCertificateCache>(setup.ca, [&] { return clock_now.load(); });
  inspection.leaf_cache = leaves;
  ProxyHarness proxy(nullptr, std::move(inspection));
  // A day before the end a leaf is minted for localhost: it is valid for 90 more days.
  ASSERT_TRUE(leaves->leaf_for_host("localhost"));

  clock_now = expires + std::chrono::seconds(1);
  const std::string expired_text = "the Norvanta certificate authority expired on " + *ca_info.not_after +
                                   "; generate a new one";
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const auto authority = host + ":" + std::to_string(origin.port());
    RawClient client(proxy.port());
    client.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    ASSERT_EQ(client.read_exactly(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    ssl::context any_server(ssl::context::tls_client);
    ssl::stream<tcp::socket&> tls(client.socket(), any_server);
    boost::system::error_code handshake_error;
    tls.handshake(ssl::stream_base::client, handshake_error);
    EXPECT_TRUE(handshake_error) << "the handshake completed";
    EXPECT_EQ(SSL_get0_peer_certificate(tls.native_handle()), nullptr) << "a leaf was presented";

    auto id = proxy.sink->finished_exchange("https://" + authority);
    ASSERT_TRUE(id);
    auto event = proxy.stored(*id);
    EXPECT_EQ(event.errors, std::vector<std::string>{expired_text});
    EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
  }
  EXPECT_TRUE(origin.requests().empty()) << "a request passed undecrypted";
}

TEST_F(HttpsInterception, ExcludedHostsStayBlindTunnels) {
  LocalOrigin origin(origin_certificate, secure_reply);
  auto proxy = start_proxy_with({"*.example.test", "LOCALHOST"});
  auto base = "https://localhost:" + std::to_string(origin.port());
  auto result = curl_with_ca(*proxy, origin_certificate.cert, {base + "/x"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "secure:/x");
  auto id = proxy->sink->finished_exchange(base);
  ASSERT_TRUE(id);
  auto event = proxy->stored(*id);
  ASSERT_TRUE(event.response);
  EXPECT_EQ(event.response->body, storage::Body::unavailable("HTTPS inspection requires certificate setup."));
  EXPECT_FALSE(proxy->sink->finished_exchange(base + "/x", std::chrono::milliseconds(0)));
}

// Opens a tunnel through the proxy, speaks TLS inside it trusting only `ca_file`, upgrades to
// WebSocket and exchanges a text message and the close handshake. Returns what came back.
asio::awaitable<std::vector<std::string>> websocket_conversation(std::uint16_t proxy_port, std::string authority,
                                                                  std::string ca_file) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::string> received;
  tcp::socket socket(executor);
  co_await socket.async_connect({asio::ip::address_v4::loopback(), proxy_port}, asio::use_awaitable);
  auto connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(connect), asio::use_awaitable);
  std::string established(39, '\0');
  co_await asio::async_read(socket, asio::buffer(established), asio::use_awaitable);
  received.push_back(established);

  ssl::context context(ssl::context::tls_client);
  context.load_verify_file(ca_file);
  context.set_verify_mode(ssl::verify_peer);
  ssl::stream<tcp::socket> stream(std::move(socket), context);
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.set_verify_callback(ssl::host_name_verification("localhost"));
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);

  std::string upgrade = "GET /chat?room=1 HTTP/1.1\r\nHost: " + authority +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                        "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(upgrade), asio::use_awaitable);
  BufferedStream<ssl::stream<tcp::socket>&> reader(stream);
  auto head = co_await reader.read_head();
  received.push_back(head ? head->substr(0, head->find("\r\n")) : "no head");

  websocket::FrameReader<ssl::stream<tcp::socket>> frames(stream, reader.take_buffered(), 1 << 20);
  for (const auto& frame : {norvanta::testing::client_frame(0x81, "hello"),
                            norvanta::testing::client_frame(0x88, std::string("\x03\xe8", 2))}) {
    co_await asio::async_write(stream, asio::buffer(frame), asio::use_awaitable);
    auto echo = co_await frames.next();
    received.push_back(echo ? std::string(echo->payload.begin(), echo->payload.end()) : "no frame");
  }
  co_return received;
}

TEST_F(HttpsInterception, WebSocketInsideATunnelIsRelayedAndRecorded) {
  LocalOrigin origin(origin_certificate, [](const OriginRequest&, bool&) {
    return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  });
  auto proxy = start_proxy_with();
  asio::io_context io;
  auto conversation = asio::co_spawn(io, websocket_conversation(proxy->port(), origin.authority(), setup.ca_file()),
                                     asio::use_future);
  io.run_for(15s);
  ASSERT_EQ(conversation.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(conversation.get(),
            (std::vector<std::string>{"HTTP/1.1 200 Connection Established\r\n\r\n",
                                      "HTTP/1.1 101 Switching Protocols", "hello", std::string("\x03\xe8", 2)}));

  // The handshake is a decrypted exchange marked as a WebSocket one; the connection is wss.
  auto handshake_id = proxy->sink->finished_exchange("https://" + origin.authority() + "/chat?room=1");
  ASSERT_TRUE(handshake_id);
  EXPECT_EQ(proxy->sink->kinds_of(*handshake_id),
            (std::vector<std::string>{"RequestStarted", "TlsDetails", "RequestDetails", "RequestBody",
                                      "ResponseStarted", "WebSocketUpgrade", "ResponseBody", "Completed"}));
  ASSERT_TRUE(proxy->sink->wait_until([](const std::vector<engine::CaptureEvent>& events) {
    return std::any_of(events.begin(), events.end(), [](const engine::CaptureEvent& event) {
      return std::holds_alternative<engine::WebSocketClosed>(event) ||
             std::holds_alternative<engine::WebSocketFailed>(event);
    });
  }));
  auto opened = proxy->sink->of_kind<engine::WebSocketOpened>();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].traffic_event_id, *handshake_id);
  EXPECT_EQ(opened[0].url, "wss://" + origin.authority() + "/chat?room=1");
  EXPECT_EQ(opened[0].scheme, "wss");
  EXPECT_EQ(opened[0].host, "localhost");
  EXPECT_EQ(opened[0].port, origin.port());
  // The two directions are relayed concurrently, so only the order within each direction is fixed.
  std::vector<storage::WsFrameType> client_to_server;
  std::vector<storage::WsFrameType> server_to_client;
  for (const auto& message : proxy->sink->of_kind<engine::WebSocketMessage>()) {
    auto& direction = message.message.direction == storage::WsDirection::ClientToServer ? client_to_server
                                                                                         : server_to_client;
    direction.push_back(message.message.frame_type);
  }
  using enum storage::WsFrameType;
  EXPECT_EQ(client_to_server, (std::vector<storage::WsFrameType>{Text, Close}));
  EXPECT_EQ(server_to_client, (std::vector<storage::WsFrameType>{Text, Close}));
  auto closed = proxy->sink->of_kind<engine::WebSocketClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].code, 1000);
  EXPECT_EQ(closed[0].initiator, storage::WsCloseInitiator::Client);
}

TEST_F(HttpsInterception, OriginEndingsAreRelayedAndEndTheTunnel) {
  // A response that lasts until the origin closes (without a TLS close alert, as many servers do)
  // is relayed whole and captured.
  {
    LocalOrigin origin(origin_certificate, [](const OriginRequest&, bool& close) {
      close = true;
      return std::string("HTTP/1.1 200 OK\r\n\r\nuntil the end");
    });
    auto proxy = start_proxy_with();
    auto result = curl_with_ca(*proxy, setup.ca_file(), {"https://" + origin.authority() + "/close"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "until the end");
    auto id = proxy->sink->finished_exchange("https://" + origin.authority() + "/close");
    ASSERT_TRUE(id);
    auto event = proxy->stored(*id);
    ASSERT_TRUE(event.response);
    EXPECT_EQ(text_of(event.response->body), "until the end");
    EXPECT_TRUE(event.errors.empty());
  }
  // An origin that closes after a response without saying so: the next request of the tunnel
  // fails and the tunnel ends; curl then retries on a tunnel of its own.
  {
    LocalOrigin origin(origin_certificate, [](const OriginRequest&, bool& close) {
      close = true;
      return ok_reply("once");
    });
    auto proxy = start_proxy_with();
    auto base = "https://" + origin.authority();
    auto result = curl_with_ca(*proxy, setup.ca_file(), {base + "/one", base + "/two"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "onceonce");
    ASSERT_TRUE(proxy->sink->finished_exchange("https://" + origin.authority() + "/two"));
    auto failures = proxy->sink->of_kind<engine::Failed>();
    ASSERT_EQ(failures.size(), 1u);
    // Whether the proxy's read sees the origin's end of stream or the reset its kernel answers the
    // unread request with depends on timing; both end the exchange and the tunnel.
    EXPECT_THAT(failures[0].message,
                ::testing::AnyOf("received an invalid response from connection closed before headers completed",
                                 "connection to " + origin.authority() + " was reset"));
    EXPECT_EQ(proxy->sink->kinds_of(failures[0].id),
              (std::vector<std::string>{"RequestStarted", "TlsDetails", "RequestDetails", "RequestBody", "Failed"}));
  }
}

TEST_F(HttpsInterception, ChunkedRequestEndsTheTunnelWithoutAReply) {
  LocalOrigin origin(origin_certificate, echo_reply);
  auto proxy = start_proxy_with();
  auto result = curl_with_ca(*proxy, setup.ca_file(),
                             {"-H", "Transfer-Encoding: chunked", "-d", "hello", "https://" + origin.authority() + "/up"});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  auto id = proxy->sink->finished_exchange("https://" + origin.authority() + "/up");
  ASSERT_TRUE(id);
  auto event = proxy->stored(*id);
  EXPECT_EQ(event.request.body,
            storage::Body::unavailable("Chunked request body capture is not supported."));
  EXPECT_EQ(event.errors, std::vector<std::string>{"Chunked request bodies are not supported yet."});
  EXPECT_TRUE(origin.requests().empty());
}

// Rules for the tunnel tests: every request gets a header added; "/blocked" is answered by the
// rule; "/moved" asks for another host. The response phase keeps the request it was shown.
class TunnelRules final : public RuleHook {
 public:
  const Uuid rule_id = Uuid::random_v4();

  RequestPhaseResult request_phase(const RequestPhaseInput& input, ForwardedRequest& request) override {
    EXPECT_TRUE(input.decrypted_tunnel) << "the rules were not told that a redirect cannot leave the tunnel";
    RequestPhaseResult result;
    request.headers.push_back({"X-Rule", "added"});
    result.matched_rule_ids = {rule_id};
    result.effects = {"Header added by rule: \"tag\""};
    if (input.head.target == "/blocked") {
      result.action = RequestPhaseResult::Action::Answer;
      result.local_response = LocalResponse{403, "Forbidden", {{"Content-Length", "7"}}, storage::Bytes{'b', 'l', 'o', 'c', 'k', 'e', 'd'}};
    }
    if (input.head.target == "/moved") request.target = RequestTarget{"https", "elsewhere.test", 443, "/moved"};
    return result;
  }
  ResponsePhaseResult response_phase(const ResponsePhaseInput& input, RelayedResponse&) override {
    std::lock_guard lock(mutex_);
    response_phase_requests_.push_back(input.forwarded);
    return {};
  }
  std::vector<ForwardedRequest> response_phase_requests() const {
    std::lock_guard lock(mutex_);
    return response_phase_requests_;
  }

 private:
  mutable std::mutex mutex_;  // guards response_phase_requests_
  std::vector<ForwardedRequest> response_phase_requests_;
};

TEST_F(HttpsInterception, RulesActOnDecryptedRequestsWithinTheTunnel) {
  LocalOrigin origin(origin_certificate, echo_reply);
  auto rules = std::make_shared<TunnelRules>();
  auto proxy = start_proxy_with({}, rules);
  auto base = "https://" + origin.authority();
  auto result = curl_with_ca(*proxy, setup.ca_file(), {base + "/blocked", base + "/moved"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "blockedGET /moved ");

  // Nothing a rule asks for takes a request out of the tunnel: it reaches the CONNECT target, with
  // the rule's edit, once.
  auto received = origin.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].head.starts_with("GET /moved HTTP/1.1\r\n")) << received[0].head;
  EXPECT_NE(received[0].head.find("\r\nX-Rule: added\r\n"), std::string::npos);

  auto blocked_id = proxy->sink->finished_exchange("https://" + origin.authority() + "/blocked");
  auto moved_id = proxy->sink->finished_exchange("https://" + origin.authority() + "/moved");
  ASSERT_TRUE(blocked_id && moved_id);
  EXPECT_EQ(proxy->sink->kinds_of(*blocked_id),
            (std::vector<std::string>{"RequestStarted", "TlsDetails", "RequestDetails", "RequestBody", "RulesApplied",
                                      "ResponseStarted", "ResponseBody", "Completed"}));
  EXPECT_EQ(proxy->sink->kinds_of(*moved_id),
            (std::vector<std::string>{"RequestStarted", "TlsDetails", "RequestDetails", "RequestBody", "RulesApplied",
                                      "ResponseStarted", "ResponseBody", "Completed"}));
  auto blocked = proxy->stored(*blocked_id);
  auto moved = proxy->stored(*moved_id);
  ASSERT_TRUE(blocked.response && moved.response);
  EXPECT_EQ(blocked.response->status_code, 403);
  // The block answered the tunnel's first request: nobody reports the handshake time.
  const auto& block_timing = blocked.response->timing;
  EXPECT_TRUE(block_timing.total_ms);
  EXPECT_FALSE(block_timing.tls_ms || block_timing.request_ms || block_timing.waiting_ms || block_timing.response_ms);
  EXPECT_FALSE(moved.response->timing.tls_ms);
  EXPECT_EQ(moved.rule_effects, (std::vector<std::string>{"Header added by rule: \"tag\""}));

  // The response phase is shown the request as it was received.
  auto shown = rules->response_phase_requests();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].target, (RequestTarget{"https", "localhost", origin.port(), "/moved"}));
  EXPECT_TRUE(std::none_of(shown[0].headers.begin(), shown[0].headers.end(),
                           [](const storage::Header& h) { return h.name == "X-Rule"; }));
}

}  // namespace
}  // namespace norvanta::proxy
