#include "proxy/connection.hpp"

#include "proxy_harness.hpp"
#include "storage/traffic_query.hpp"
#include "storage/traffic_search.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace norvanta::proxy {
namespace {

using namespace testing;

const storage::Header* header(const std::vector<storage::Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equals_ignore_case(h.name, name)) return &h;
  }
  return nullptr;
}

std::string text_of(const storage::Body& body) {
  auto* loaded = std::get_if<storage::LoadedBody>(&body.value);
  return loaded ? std::string(loaded->bytes.begin(), loaded->bytes.end()) : std::string();
}

constexpr std::string_view kBadGatewayReply =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 33\r\nConnection: close\r\n\r\n"
    "Norvanta proxy error: Bad Gateway";

TEST(PlainForwarding, CurlGetWithQueryAndCookiesIsRelayedAndStored) {
  LocalOrigin origin([](const OriginRequest&, bool&) {
    return ok_reply("hello", "Content-Type: text/plain\r\nSet-Cookie: s=1; Path=/; HttpOnly\r\n");
  });
  ProxyHarness proxy;
  auto url = origin.url("/path/x?a=1&b=x%20y&c");
  auto result = curl_via(proxy, {"-H", "Cookie: c1=v1; c2=v2", url});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "hello");

  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& received = requests[0];
  EXPECT_TRUE(received.head.starts_with("GET /path/x?a=1&b=x%20y&c HTTP/1.1\r\n")) << received.head;
  EXPECT_EQ(header(received.parsed.headers, "proxy-connection"), nullptr);  // curl sends one to the proxy
  EXPECT_NE(header(received.parsed.headers, "cookie"), nullptr);

  auto id = proxy.sink->finished_exchange(url);
  ASSERT_TRUE(id);
  EXPECT_EQ(proxy.sink->kinds_of(*id),
            (std::vector<std::string>{"RequestStarted", "RequestDetails", "RequestBody", "ResponseStarted",
                                      "ResponseBody", "Completed"}));
  auto event = proxy.stored(*id);
  EXPECT_EQ(event.session_id, proxy.store.session_id);
  EXPECT_EQ(event.process_source, "proxy:127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(event.request.method, "GET");
  EXPECT_EQ(event.request.url, url);
  EXPECT_EQ(event.request.port, origin.port());
  EXPECT_EQ(event.request.query_params,
            (std::vector<storage::QueryParameter>{{"a", "1"}, {"b", "x y"}, {"c", ""}}));
  ASSERT_EQ(event.request.cookies.size(), 2u);
  EXPECT_EQ(event.request.cookies[1].name, "c2");
  EXPECT_EQ(event.request.cookies[1].value, "v2");
  ASSERT_TRUE(event.response);
  EXPECT_EQ(event.response->status_code, 200);
  EXPECT_EQ(event.response->status_text, "OK");
  EXPECT_EQ(text_of(event.response->body), "hello");
  EXPECT_EQ(event.response->content_type, "text/plain");
  const auto& timing = event.response->timing;
  EXPECT_TRUE(timing.connect_ms && timing.request_ms && timing.waiting_ms && timing.response_ms && timing.total_ms);
  EXPECT_FALSE(timing.dns_ms || timing.tls_ms);
  EXPECT_GE(*timing.total_ms, *timing.waiting_ms);
}

TEST(PlainForwarding, PostBodyReachesTheOriginAndTheStore) {
  LocalOrigin origin([](const OriginRequest& request, bool&) { return ok_reply("got " + std::to_string(request.body.size())); });
  ProxyHarness proxy;
  std::string body = "name=norvanta&data=" + std::string(3000, 'x');
  auto url = origin.url("/submit");
  auto result = curl_via(proxy, {"--data-binary", body, url});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "got " + std::to_string(body.size()));
  EXPECT_EQ(origin.requests().at(0).body, body);
  auto id = proxy.sink->finished_exchange(url);
  ASSERT_TRUE(id);
  auto event = proxy.stored(*id);
  EXPECT_EQ(event.request.method, "POST");
  EXPECT_EQ(event.request.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(text_of(event.request.body), body);
}

// Responses whose bodies are framed in different ways, read by curl over one keep-alive
// connection where the framing allows it.
TEST(PlainForwarding, ResponseFramingsAreRelayedAndCapturedWithoutFraming) {
  LocalOrigin origin([](const OriginRequest& request, bool& close) -> std::string {
    const auto& target = request.parsed.target;
    if (target == "/chunked") {
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7;x=y\r\n, world\r\n0\r\nT: 1\r\n\r\n";
    }
    if (target == "/head") return "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    if (target == "/not-modified") return "HTTP/1.1 304 Not Modified\r\nContent-Length: 12\r\nETag: \"e\"\r\n\r\n";
    if (target == "/no-content") return "HTTP/1.1 204 No Content\r\n\r\n";
    if (target == "/until-close") {
      close = true;
      return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nbody until close";
    }
    return ok_reply("plain");
  });
  ProxyHarness proxy;
  struct Case {
    std::string path;
    std::vector<std::string> curl_args;
    std::string client_sees;
    std::uint16_t status;
    storage::Body captured;
  } cases[] = {
      {"/chunked", {}, "hello, world", 200, storage::Body::loaded(std::string_view("hello, world"))},
      {"/head", {"-I"}, "", 200, storage::Body::empty()},
      {"/not-modified", {}, "", 304, storage::Body::empty()},
      {"/no-content", {}, "", 204, storage::Body::empty()},
      {"/until-close", {}, "body until close", 200, storage::Body::loaded(std::string_view("body until close"))},
  };
  for (const auto& c : cases) {
    auto args = c.curl_args;
    args.push_back(origin.url(c.path));
    auto result = curl_via(proxy, args);
    ASSERT_EQ(result.exit_code, 0) << c.path << ": " << result.err;
    if (c.curl_args.empty()) {
      EXPECT_EQ(result.out, c.client_sees) << c.path;
    }
    auto id = proxy.sink->finished_exchange(origin.url(c.path));
    ASSERT_TRUE(id) << c.path;
    auto event = proxy.stored(*id);
    ASSERT_TRUE(event.response) << c.path;
    EXPECT_EQ(event.response->status_code, c.status) << c.path;
    EXPECT_EQ(event.response->body, c.captured) << c.path;
  }
}

TEST(PlainForwarding, KeepAliveServesSeveralRequestsOnOneClientConnection) {
  LocalOrigin origin([](const OriginRequest& request, bool&) { return ok_reply(request.parsed.target); });
  ProxyHarness proxy;
  auto result = curl_via(proxy, {"-w", " connects=%{num_connects}\n", origin.url("/one"), origin.url("/two"),
                                 origin.url("/three")});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "/one connects=1\n/two connects=0\n/three connects=0\n");
  EXPECT_EQ(origin.connections(), 3);  // one upstream connection per request
  for (auto path : {"/one", "/two", "/three"}) EXPECT_TRUE(proxy.sink->finished_exchange(origin.url(path))) << path;
}

TEST(PlainForwarding, HeaderBytesAreRelayedExactlyAsReceived) {
  const std::string head =
      "HTTP/1.1 200 Fine Thanks\r\nX-Odd:   spaced\t \r\nx-lower: \xff\xfe raw\r\nContent-Length: 2\r\n\r\n";
  LocalOrigin origin([&](const OriginRequest&, bool&) { return head + "ok"; });
  ProxyHarness proxy;
  RawClient client(proxy.port());
  client.send("GET " + origin.url("/raw") + " HTTP/1.1\r\nHost: h\r\nX-Req:  a  b \r\nProxy-Authorization: Basic x\r\n"
              "Connection: close\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), head + "ok");
  auto received = origin.requests().at(0).head;
  EXPECT_EQ(received, "GET /raw HTTP/1.1\r\nHost: h\r\nX-Req:  a  b \r\nConnection: close\r\n\r\n");
  auto id = proxy.sink->finished_exchange(origin.url("/raw"));
  ASSERT_TRUE(id);
  auto stored = proxy.stored(*id);
  EXPECT_EQ(header(stored.response->headers, "x-lower")->value, "\xEF\xBF\xBD\xEF\xBF\xBD raw");
}

TEST(PlainForwarding, InterimResponsesAreRelayedBeforeTheFinalOne) {
  LocalOrigin origin([](const OriginRequest&, bool&) {
    return "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + ok_reply("done");
  });
  ProxyHarness proxy;
  RawClient client(proxy.port());
  client.send("POST " + origin.url("/up") + " HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(client.read_to_end(),
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + ok_reply("done"));
  auto id = proxy.sink->finished_exchange(origin.url("/up"));
  ASSERT_TRUE(id);
  EXPECT_EQ(proxy.stored(*id).response->status_code, 200);
}

TEST(PlainForwarding, PipelinedRequestsInOneSegmentAreServedInOrder) {
  LocalOrigin origin([](const OriginRequest& request, bool&) { return ok_reply(request.parsed.target); });
  ProxyHarness proxy;
  RawClient client(proxy.port());
  client.send("GET " + origin.url("/a") + " HTTP/1.1\r\nHost: h\r\n\r\nPOST " + origin.url("/b") +
              " HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nxyGET " + origin.url("/c") +
              " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), ok_reply("/a") + ok_reply("/b") + ok_reply("/c"));
  EXPECT_EQ(origin.requests().at(1).body, "xy");
}

TEST(PlainForwarding, BodiesOverTheCaptureLimitAreStreamedAndNotCaptured) {
  const std::string big(kBodyCaptureLimit + 1, 'z');
  LocalOrigin origin([&](const OriginRequest& request, bool&) {
    return request.parsed.target == "/exact" ? ok_reply(std::string_view(big).substr(1)) : ok_reply(big);
  });
  ProxyHarness proxy;
  for (auto path : {"/big", "/exact"}) {
    auto result = curl_via(proxy, {"-o", "/dev/null", "-w", "%{size_download}", origin.url(path)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    auto expected = std::string_view(path) == "/big" ? big.size() : big.size() - 1;
    EXPECT_EQ(result.out, std::to_string(expected));
    auto id = proxy.sink->finished_exchange(origin.url(path));
    ASSERT_TRUE(id);
    auto body = proxy.stored(*id).response->body;
    if (expected > kBodyCaptureLimit) {
      EXPECT_EQ(body, storage::Body::unavailable("Body exceeds capture limit (10485760 bytes)."));
    } else {
      EXPECT_EQ(body.kind(), "LOADED");
      EXPECT_EQ(body.size_bytes(), expected);
    }
  }
  // A request body over the limit goes upstream whole as well.
  norvanta::testing::TempDir dir;
  auto file = dir.path() / "upload.bin";
  std::ofstream(file, std::ios::binary) << big;
  auto result = curl_via(proxy, {"-H", "Expect:", "--data-binary", "@" + file.string(), origin.url("/upload")});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(origin.requests().back().body.size(), big.size());
  auto id = proxy.sink->finished_exchange(origin.url("/upload"));
  ASSERT_TRUE(id);
  EXPECT_EQ(proxy.stored(*id).request.body, storage::Body::unavailable("Body exceeds capture limit (10485760 bytes)."));
}

// Past the capture limit the bytes take a shorter road through the proxy; what the client reads
// must still be exactly what the origin sent, framing included, for every kind of framing.
TEST(PlainForwarding, ResponsesPastTheCaptureLimitArriveByteForByte) {
  std::string body(kBodyCaptureLimit + 300000, '\0');
  std::uint32_t seed = 5;
  for (auto& c : body) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 23);
  }
  const std::string half(body.substr(0, body.size() / 2)), rest(body.substr(body.size() / 2));
  auto hex = [](std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  const std::map<std::string, std::string> replies{
      {"/length", ok_reply(body)},
      {"/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(half.size()) + "\r\n" + half +
                       "\r\n" + hex(rest.size()) + ";x=1\r\n" + rest + "\r\n0\r\nT: 1\r\n\r\n"},
      {"/until-close", "HTTP/1.1 200 OK\r\n\r\n" + body},
  };
  LocalOrigin origin([&](const OriginRequest& request, bool& close) {
    close = true;
    return replies.at(request.parsed.target);
  });
  ProxyHarness proxy;
  for (const auto& [path, reply] : replies) {
    RawClient client(proxy.port());
    client.send("GET " + origin.url(path) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    auto received = client.read_to_end();
    EXPECT_EQ(received.size(), reply.size()) << path;
    EXPECT_TRUE(received == reply) << path;
    auto id = proxy.sink->finished_exchange(origin.url(path));
    ASSERT_TRUE(id) << path;
    auto event = proxy.stored(*id);
    EXPECT_EQ(event.error_state, storage::ErrorState::None) << path;
    EXPECT_EQ(event.response->body, storage::Body::unavailable("Body exceeds capture limit (10485760 bytes).")) << path;
    // The body is not kept, but its size is what was relayed, so sizes, filters and sorting see it.
    EXPECT_EQ(event.response->size_bytes, body.size()) << path;
  }
  const auto found = storage::query_traffic_events(proxy.store.db, proxy.store.session_id,
                                                   storage::parse_traffic_search("size:10mb"),
                                                   storage::TrafficSortField::Size, true, 0, 10);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->total, replies.size());
}

// A kept body is read into a buffer that the capture writer hands back once the body is stored,
// and the next large body reuses it: each must still arrive and be stored exactly as sent.
TEST(PlainForwarding, BodiesAroundTheCaptureLimitStayExactWhenTheirBuffersAreReused) {
  const std::map<std::string, std::string> bodies{
      {"/below", patterned_bytes(kBodyCaptureLimit - 1, 21)},
      {"/at", patterned_bytes(kBodyCaptureLimit, 22)},
      {"/past", patterned_bytes(kBodyCaptureLimit + 1, 23)},
  };
  LocalOrigin origin([&](const OriginRequest& request, bool&) { return ok_reply(bodies.at(request.parsed.target)); });
  ProxyHarness proxy;
  const auto* buffers = proxy.sink->body_buffers();
  ASSERT_NE(buffers, nullptr);
  const std::vector<std::string> rounds[] = {{"/below", "/at", "/past"}, {"/past", "/at", "/below"}};
  for (const auto& round : rounds) {
    for (const auto& path : round) {
      SCOPED_TRACE(path);
      RawClient client(proxy.port());
      client.send("GET " + origin.url(path) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
      const auto expected = ok_reply(bodies.at(path));
      const auto received = client.read_to_end();
      EXPECT_EQ(received.size(), expected.size());
      EXPECT_TRUE(received == expected);
      auto id = proxy.sink->finished_exchange(origin.url(path));
      ASSERT_TRUE(id);
      const auto stored = proxy.stored(*id).response->body;  // stored() flushes: the buffer is back
      if (path == "/past") {
        EXPECT_EQ(stored, storage::Body::unavailable("Body exceeds capture limit (10485760 bytes)."));
      } else {
        EXPECT_TRUE(stored == storage::Body::loaded(std::string_view(bodies.at(path))));
      }
    }
    // The first round leaves two buffers (the body past the limit reused the one at the limit);
    // the second takes them again instead of new ones.
    EXPECT_EQ(buffers->pooled_bytes(), 2 * kBodyCaptureLimit - 1);
  }
}

// The proxy's own replies, byte for byte, and what the failed exchange records.
TEST(ProxyReplies, FailuresAnswerWithTheProxyErrorText) {
  ProxyHarness proxy;
  const std::uint16_t closed_port = norvanta::testing::closed_loopback_port();
  auto own = std::to_string(proxy.port());
  struct Case {
    std::string request;
    std::string url;
    std::string reply;
    std::string failure;
  } cases[] = {
      {"GET http://127.0.0.1:" + std::to_string(closed_port) + "/x HTTP/1.1\r\nHost: a\r\n\r\n",
       "http://127.0.0.1:" + std::to_string(closed_port) + "/x", std::string(kBadGatewayReply),
       "connection refused by 127.0.0.1"},
      {"GET http://LocalHost:" + own + "/ HTTP/1.1\r\n\r\n", "http://localhost:" + own + "/",
       std::string(kBadGatewayReply), "Proxy loop detected — request targets Norvanta's own listener."},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + own + "\r\n\r\n", "http://127.0.0.1:" + own + "/",
       std::string(kBadGatewayReply), "Proxy loop detected — request targets Norvanta's own listener."},
      // Another loopback address of the listener's port is the proxy itself too.
      {"GET http://127.0.0.2:" + own + "/ HTTP/1.1\r\n\r\n", "http://127.0.0.2:" + own + "/",
       std::string(kBadGatewayReply), "Proxy loop detected — request targets Norvanta's own listener."},
      {"GET /nohost HTTP/1.1\r\n\r\n", "http://:80/nohost", std::string(kBadGatewayReply), "DNS lookup failed for "},
      // The unread body does not reset the connection before the reply is read.
      {"POST http://127.0.0.1:9/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(100000, 'b'),
       "http://127.0.0.1:9/c",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain\r\nContent-Length: 37\r\nConnection: close\r\n\r\n"
       "Norvanta proxy error: Not Implemented",
       "Chunked request bodies are not supported yet."},
  };
  for (const auto& c : cases) {
    RawClient client(proxy.port());
    client.send(c.request);
    EXPECT_EQ(client.read_to_end(), c.reply) << c.request;
    auto id = proxy.sink->finished_exchange(c.url);
    ASSERT_TRUE(id) << c.url;
    auto event = proxy.stored(*id);
    EXPECT_EQ(event.errors, std::vector<std::string>{c.failure}) << c.url;
    EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
  }
}

TEST(ProxyReplies, OriginThatClosesBeforeAHeadGivesAnInvalidResponse) {
  LocalOrigin origin([](const OriginRequest&, bool& close) {
    close = true;
    return std::string("HTTP/1.1 200");
  });
  ProxyHarness proxy;
  RawClient client(proxy.port());
  client.send("GET " + origin.url("/cut") + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), kBadGatewayReply);
  auto id = proxy.sink->finished_exchange(origin.url("/cut"));
  ASSERT_TRUE(id);
  EXPECT_EQ(proxy.stored(*id).errors,
            std::vector<std::string>{"received an invalid response from connection closed before headers completed"});
}

TEST(ProxyReplies, UnreadableHeadsCloseTheConnectionSilently) {
  ProxyHarness proxy;
  for (std::string request : {std::string("GARBAGE\r\n\r\n"), "GET / HTTP/1.1\r\n" + std::string(70000, 'a')}) {
    RawClient client(proxy.port());
    client.send(request);
    EXPECT_EQ(client.read_to_end(), "");
  }
  EXPECT_TRUE(proxy.sink->events().empty());
}

}  // namespace
}  // namespace norvanta::proxy

namespace norvanta::proxy {
namespace {

using namespace testing;

TEST(ConnectTunnel, CarriesTlsEndToEndAndIsRecordedAsATunnel) {
  ThrowawayCertificate certificate;
  LocalOrigin origin(certificate, secure_reply);
  ProxyHarness proxy;
  auto target = "https://127.0.0.1:" + std::to_string(origin.port());
  auto result = curl_via(proxy, {"--cacert", certificate.cert, target + "/inside?q=1"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "secure:/inside?q=1");

  auto id = proxy.sink->finished_exchange(target);
  ASSERT_TRUE(id);
  EXPECT_EQ(proxy.sink->kinds_of(*id), (std::vector<std::string>{"RequestStarted", "RequestDetails", "ResponseStarted",
                                                                  "ResponseBody", "Completed"}));
  auto event = proxy.stored(*id);
  EXPECT_EQ(event.request.method, "CONNECT");
  EXPECT_EQ(event.request.port, origin.port());
  ASSERT_TRUE(event.response);
  EXPECT_EQ(event.response->status_code, 0);
  EXPECT_EQ(event.response->status_text, "HTTPS tunnel");
  EXPECT_EQ(event.response->body, storage::Body::unavailable("HTTPS inspection requires certificate setup."));
  EXPECT_TRUE(event.response->timing.total_ms);
  EXPECT_FALSE(event.response->timing.connect_ms);
}

TEST(ConnectTunnel, RelaysBytesThatCameWithTheConnectHead) {
  LocalOrigin origin([](const OriginRequest& request, bool&) { return ok_reply("tunnelled " + request.parsed.target); });
  ProxyHarness proxy;
  {
    RawClient client(proxy.port());
    // "connect" in any letter case starts a tunnel; the request inside arrives in the same segment.
    client.send("connect 127.0.0.1:" + std::to_string(origin.port()) +
                " HTTP/1.1\r\nHost: x\r\n\r\nGET /in HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.read_to_end(), "HTTP/1.1 200 Connection Established\r\n\r\n" + ok_reply("tunnelled /in"));
  }  // the tunnel, and with it the record, ends when the client closes
  auto id = proxy.sink->finished_exchange("https://127.0.0.1:" + std::to_string(origin.port()));
  ASSERT_TRUE(id);
  EXPECT_EQ(proxy.stored(*id).request.method, "CONNECT");
}

TEST(ConnectTunnel, LoopAndUnreachableTargetsGetTheProxyError) {
  ProxyHarness proxy;
  const std::uint16_t closed_port = norvanta::testing::closed_loopback_port();
  auto own = std::to_string(proxy.port());
  struct Case {
    std::string target;
    std::string url;
    std::string failure;
  } cases[] = {
      {"LOCALHOST:" + own, "https://LOCALHOST:" + own, "Proxy loop detected on CONNECT target."},
      {"127.0.0.3:" + own, "https://127.0.0.3:" + own, "Proxy loop detected on CONNECT target."},
      {"127.0.0.1:" + std::to_string(closed_port), "https://127.0.0.1:" + std::to_string(closed_port),
       "connection refused by 127.0.0.1"},
  };
  for (const auto& c : cases) {
    RawClient client(proxy.port());
    client.send("CONNECT " + c.target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_to_end(), kBadGatewayReply) << c.target;
    auto id = proxy.sink->finished_exchange(c.url);
    ASSERT_TRUE(id) << c.url;
    EXPECT_EQ(proxy.sink->kinds_of(*id), (std::vector<std::string>{"RequestStarted", "RequestDetails", "Failed"}));
    EXPECT_EQ(proxy.stored(*id).errors, std::vector<std::string>{c.failure});
  }
}

}  // namespace
}  // namespace norvanta::proxy

#include "storage/websocket_storage.hpp"

namespace norvanta::proxy {
namespace {

using namespace testing;

using norvanta::testing::client_frame;
using norvanta::testing::server_frame;

TEST(WebSocketThroughProxy, FramesPassByteForByteAndTheConnectionIsStored) {
  const auto greeting = server_frame(0x81, "welcome");
  LocalOrigin origin([&](const OriginRequest& request, bool&) { return websocket_upgrade_reply(request, greeting); });
  ProxyHarness proxy;
  auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/chat";
  RawClient client(proxy.port());
  client.send("GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string expected_head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: echo\r\n\r\n";
  EXPECT_EQ(client.read_exactly(expected_head.size() + greeting.size()), expected_head + greeting);

  std::string sent;
  std::string received;
  auto exchange = [&](const std::string& frame, std::size_t echo_size) {
    client.send(frame);
    sent += frame;
    received += client.read_exactly(echo_size);
  };
  exchange(client_frame(0x81, "hello"), 2 + 5);
  exchange(client_frame(0x82, std::string("\x00\x01\xfe\xff", 4)), 2 + 4);
  exchange(client_frame(0x01, "frag-"), 2 + 5);   // text without fin
  exchange(client_frame(0x89, "ping!"), 2 + 5);   // a ping between the fragments
  exchange(client_frame(0x80, "ment"), 2 + 4);    // final continuation
  exchange(client_frame(0x88, "\x03\xe8" "bye"), 2 + 5);
  received += client.read_to_end();

  EXPECT_EQ(origin.websocket_received(), sent);
  EXPECT_EQ(greeting + received, origin.websocket_sent());

  auto id = proxy.sink->finished_exchange(url);
  ASSERT_TRUE(id);
  ASSERT_TRUE(proxy.sink->wait_until([](const std::vector<engine::CaptureEvent>& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) {
      return std::holds_alternative<engine::WebSocketClosed>(e) || std::holds_alternative<engine::WebSocketFailed>(e);
    });
  }));
  EXPECT_EQ(proxy.sink->kinds_of(*id),
            (std::vector<std::string>{"RequestStarted", "RequestDetails", "RequestBody", "ResponseStarted",
                                      "WebSocketUpgrade", "ResponseBody", "Completed"}));
  auto event = proxy.stored(*id);
  EXPECT_EQ(event.protocol, storage::Protocol::WebSocket);
  EXPECT_EQ(event.response->status_code, 101);

  auto opened = proxy.sink->of_kind<engine::WebSocketOpened>().at(0);
  auto connection = storage::load_ws_connection(proxy.store.db, opened.connection_id);
  ASSERT_TRUE(connection) << connection.error().display();
  EXPECT_EQ(connection->traffic_event_id, *id);
  EXPECT_EQ(connection->url, "ws://127.0.0.1:" + std::to_string(origin.port()) + "/chat");
  EXPECT_EQ(connection->scheme, "ws");
  EXPECT_EQ(connection->protocol, "echo");
  EXPECT_EQ(connection->status, storage::WsConnectionStatus::Closed);
  ASSERT_TRUE(connection->close_info);
  EXPECT_EQ(connection->close_info->code, 1000);
  EXPECT_EQ(connection->close_info->reason, "bye");
  EXPECT_EQ(connection->close_info->initiator, storage::WsCloseInitiator::Client);

  auto messages = storage::list_ws_message_rows(proxy.store.db, opened.connection_id, 100, 0);
  ASSERT_TRUE(messages);
  std::vector<std::pair<storage::WsDirection, storage::WsFrameType>> kinds;
  for (const auto& m : *messages) kinds.emplace_back(m.direction, m.frame_type);
  using D = storage::WsDirection;
  using T = storage::WsFrameType;
  // Each direction in its own order; the two directions interleave as the frames crossed.
  std::vector<std::pair<D, T>> client_side, server_side;
  for (auto k : kinds) (k.first == D::ClientToServer ? client_side : server_side).push_back(k);
  EXPECT_EQ(client_side, (std::vector<std::pair<D, T>>{{D::ClientToServer, T::Text}, {D::ClientToServer, T::Binary},
                                                       {D::ClientToServer, T::Ping}, {D::ClientToServer, T::Text},
                                                       {D::ClientToServer, T::Close}}));
  EXPECT_EQ(server_side, (std::vector<std::pair<D, T>>{{D::ServerToClient, T::Text}, {D::ServerToClient, T::Text},
                                                       {D::ServerToClient, T::Binary}, {D::ServerToClient, T::Pong},
                                                       {D::ServerToClient, T::Text}, {D::ServerToClient, T::Close}}));
}

}  // namespace
}  // namespace norvanta::proxy

namespace norvanta::proxy {
namespace {

using namespace testing;

// A rule hook driven by the test: it may change what passes and reports one rule per phase.
class ScriptedRules final : public RuleHook {
 public:
  std::function<void(ForwardedRequest&, RequestPhaseResult&)> on_request = [](auto&, auto&) {};
  std::function<void(RelayedResponse&)> on_response = [](auto&) {};
  Uuid rule_id = Uuid::random_v4();

  RequestPhaseResult request_phase(const RequestPhaseInput&, ForwardedRequest& request) override {
    RequestPhaseResult result;
    result.matched_rule_ids = {rule_id};
    result.effects = {"request rule"};
    on_request(request, result);
    return result;
  }
  ResponsePhaseResult response_phase(const ResponsePhaseInput&, RelayedResponse& response) override {
    on_response(response);
    return {{rule_id}, {"response rule"}, std::nullopt, std::nullopt};
  }
};

TEST(RuleHookPoint, RulesSeeAndChangeWhatPasses) {
  LocalOrigin origin([](const OriginRequest& request, bool&) -> std::string {
    if (request.parsed.target == "/chunked") {
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Keep: 1\r\n\r\n3\r\nold\r\n0\r\n\r\n";
    }
    return ok_reply("origin");
  });
  auto rules = std::make_shared<ScriptedRules>();
  rules->on_request = [](ForwardedRequest& request, RequestPhaseResult& result) {
    if (request.target.path == "/mock") {
      result.action = RequestPhaseResult::Action::Answer;
      result.local_response = LocalResponse{418, "Teapot", {{"X-Mock", "yes"}, {"Content-Length", "4"}},
                                            storage::Bytes{'m', 'o', 'c', 'k'}};
    } else if (request.target.path == "/missing") {
      result.action = RequestPhaseResult::Action::MockMissing;
    } else {
      request.headers.push_back({"X-Added", "1"});
    }
  };
  rules->on_response = [](RelayedResponse& response) {
    if (response.body && std::string(response.body->begin(), response.body->end()) == "old") {
      response.body = storage::Bytes{'n', 'e', 'w', '!', '!'};
    }
  };
  ProxyHarness proxy(rules);
  struct Case {
    std::string path;
    std::string reply;
    std::vector<std::string> kinds;
  } cases[] = {
      // A held body is recorded once it was written, after the response phase's rules.
      {"/chunked", "HTTP/1.1 200 OK\r\nX-Keep: 1\r\nContent-Length: 5\r\n\r\nnew!!",
       {"RequestStarted", "RequestDetails", "RequestBody", "RulesApplied", "ResponseStarted", "RulesApplied",
        "ResponseBody", "Completed"}},
      {"/mock", "HTTP/1.1 418 Teapot\r\nX-Mock: yes\r\nContent-Length: 4\r\n\r\nmock",
       {"RequestStarted", "RequestDetails", "RequestBody", "RulesApplied", "ResponseStarted", "ResponseBody",
        "Completed"}},
      {"/missing", std::string(kBadGatewayReply),
       {"RequestStarted", "RequestDetails", "RequestBody", "RulesApplied", "Failed"}},
  };
  for (const auto& c : cases) {
    RawClient client(proxy.port());
    client.send("GET " + origin.url(c.path) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.read_to_end(), c.reply) << c.path;
    auto id = proxy.sink->finished_exchange(origin.url(c.path));
    ASSERT_TRUE(id) << c.path;
    EXPECT_EQ(proxy.sink->kinds_of(*id), c.kinds) << c.path;
  }
  // The origin saw the added header; the capture keeps the request as the client sent it.
  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].head.find("X-Added: 1\r\n"), std::string::npos);
  auto stored = proxy.stored(*proxy.sink->finished_exchange(origin.url("/chunked")));
  EXPECT_EQ(stored.request.headers, (std::vector<storage::Header>{{"Connection", "close"}}));
  EXPECT_EQ(stored.rules_matched, std::vector<Uuid>{rules->rule_id});
  EXPECT_EQ(stored.response->body, storage::Body::loaded(std::string_view("old")));  // as the origin sent it
  EXPECT_EQ(proxy.stored(*proxy.sink->finished_exchange(origin.url("/missing"))).errors,
            std::vector<std::string>{"A mock response rule matched but its response spec was unavailable."});
}

TEST(RuleHookPoint, BodiesOverTheLimitPassOnceWhileRulesAreActive) {
  const std::string big(kBodyCaptureLimit + 100, 'q');
  LocalOrigin origin([&](const OriginRequest& request, bool&) {
    return request.parsed.target == "/download" ? ok_reply(big) : ok_reply(std::to_string(request.body.size()));
  });
  ProxyHarness proxy(std::make_shared<ScriptedRules>());
  {
    RawClient client(proxy.port());
    client.send("GET " + origin.url("/download") + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client.read_to_end() == ok_reply(big));
  }
  {
    RawClient client(proxy.port());
    client.send("POST " + origin.url("/upload") + " HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) +
                "\r\nConnection: close\r\n\r\n" + big);
    EXPECT_EQ(client.read_to_end(), ok_reply(std::to_string(big.size())));
  }
  EXPECT_EQ(origin.requests().size(), 2u);  // nothing after the upload's body was taken for a request
}

}  // namespace
}  // namespace norvanta::proxy

namespace norvanta::proxy {
namespace {

TEST(Timers, RuleDelaysSaturateInsteadOfOverflowing) {
  using namespace std::chrono;
  EXPECT_EQ(saturating_milliseconds(5), milliseconds(5));
  for (std::uint64_t ms : {std::uint64_t{1} << 62, UINT64_MAX}) {
    auto duration = saturating_milliseconds(ms);
    EXPECT_GT(duration, hours(24 * 365 * 1000)) << ms;
    EXPECT_LT(duration, steady_clock::duration::max());
    EXPECT_GT(steady_clock::now() + duration, steady_clock::now());  // a deadline that does not wrap
  }
  auto start = steady_clock::time_point{};
  EXPECT_DOUBLE_EQ(elapsed_ms(start, start + microseconds(1500)), 1.5);
}

}  // namespace
}  // namespace norvanta::proxy
