// Message framing the proxy must not trust blindly (RFC 9112 section 6), exchanges whose client
// leaves early, and request targets that are not UTF-8: each with a raw client and an origin that
// write exact bytes.

#include "proxy/connection.hpp"
#include "proxy/forwarding.hpp"
#include "storage/traffic_query.hpp"

#include "proxy_harness.hpp"
#include "support/descriptors.hpp"
#include "support/eventually.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>

namespace norvanta::proxy {
namespace {

using namespace testing;
using norvanta::testing::descriptors_back_to;
using norvanta::testing::open_descriptors;

std::string text_of(const storage::Body& body) {
  auto* loaded = std::get_if<storage::LoadedBody>(&body.value);
  return loaded ? std::string(loaded->bytes.begin(), loaded->bytes.end()) : std::string();
}

std::string origin_address(const LocalOrigin& origin) { return "127.0.0.1:" + std::to_string(origin.port()); }

TEST(RequestFraming, AmbiguousBodiesAreRefusedAndNeverForwarded) {
  LocalOrigin origin([](const OriginRequest& request, bool&) { return ok_reply("got " + request.body); });
  ProxyHarness proxy;
  const std::string bad_request(status_reply_bytes(400, "Bad Request"));
  struct Case {
    std::string path;
    std::string framing;  // header lines and body after the request line's Host
    std::string failure;  // empty: forwarded
  } cases[] = {
      {"/two-lengths", "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       "malformed request: conflicting Content-Length values"},
      {"/list-of-lengths", "Content-Length: 5, 6\r\n\r\nhello!", "malformed request: conflicting Content-Length values"},
      {"/not-a-number", "Content-Length: 5x\r\n\r\nhello", "malformed request: invalid Content-Length"},
      {"/length-and-chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "malformed request: Transfer-Encoding together with Content-Length"},
      {"/same-length-twice", "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", ""},
      {"/same-length-listed", "Content-Length: 5 , 5\r\n\r\nhello", ""},
  };
  for (const auto& c : cases) {
    RawClient client(proxy.port());
    client.send("POST " + origin.url(c.path) + " HTTP/1.1\r\nHost: " + origin_address(origin) + "\r\n" + c.framing);
    auto id = proxy.sink->finished_exchange(origin.url(c.path));
    ASSERT_TRUE(id) << c.path;
    auto event = proxy.stored(*id);
    if (c.failure.empty()) {
      EXPECT_EQ(client.read_exactly(ok_reply("got hello").size()), ok_reply("got hello")) << c.path;
      EXPECT_EQ(event.error_state, storage::ErrorState::None) << c.path;
      continue;
    }
    EXPECT_EQ(client.read_to_end(), bad_request) << c.path;
    EXPECT_EQ(event.errors, std::vector<std::string>{c.failure}) << c.path;
    EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure) << c.path;
  }
  // Only the two well-framed requests reached the origin.
  std::vector<std::string> seen;
  for (const auto& request : origin.requests()) seen.push_back(request.parsed.target);
  EXPECT_EQ(seen, (std::vector<std::string>{"/same-length-twice", "/same-length-listed"}));
}

TEST(ResponseFraming, AmbiguousOrCutResponsesAreRelayedAsRecorded) {
  LocalOrigin origin([](const OriginRequest& request, bool& close) -> std::string {
    const auto& target = request.parsed.target;
    close = true;
    if (target == "/two-lengths") return "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd";
    if (target == "/bad-length") return "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\nabcd";
    if (target == "/bare-lf") return "HTTP/1.1 200 OK\nContent-Length: 5\nX-A: 1\n\nhello";
    if (target == "/cut-chunked") return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
    if (target == "/cut-length") return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello";
    if (target == "/chunked-and-length") {
      return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    }
    return ok_reply("unexpected");
  });
  ProxyHarness proxy;
  const std::string invalid = "received an invalid response from " + origin_address(origin);
  const std::string bad_gateway(status_reply_bytes(502, "Bad Gateway"));
  struct Case {
    std::string path;
    std::string client_gets;
    std::string failure;  // empty: completed
    std::string recorded_body;
  } cases[] = {
      {"/two-lengths", bad_gateway, invalid + " (conflicting Content-Length values)", ""},
      {"/bad-length", bad_gateway, invalid + " (invalid Content-Length)", ""},
      // The head goes out with CR LF line ends: a client reads the same two headers as the record.
      {"/bare-lf", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", "", "hello"},
      {"/cut-chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       invalid + " (the body ended before its announced end)", "hello"},
      {"/cut-length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
       invalid + " (the body ended before its announced end)", "hello"},
      // The transfer coding frames the body; the Content-Length beside it never reaches the client.
      {"/chunked-and-length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "",
       "hello"},
  };
  for (const auto& c : cases) {
    RawClient client(proxy.port());
    client.send("GET " + origin.url(c.path) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.read_to_end(), c.client_gets) << c.path;
    auto id = proxy.sink->finished_exchange(origin.url(c.path));
    ASSERT_TRUE(id) << c.path;
    auto event = proxy.stored(*id);
    if (c.failure.empty()) {
      EXPECT_EQ(event.error_state, storage::ErrorState::None) << c.path;
    } else {
      EXPECT_EQ(event.errors, std::vector<std::string>{c.failure}) << c.path;
      EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure) << c.path;
    }
    if (!c.recorded_body.empty()) {
      ASSERT_TRUE(event.response) << c.path;
      EXPECT_EQ(text_of(event.response->body), c.recorded_body) << c.path;
    }
  }
}

// An origin that accepts and reads but never answers; it notices when the proxy closes on it.
class SilentOrigin {
 public:
  SilentOrigin() : acceptor_(io_) {
    port_ = listen_on_loopback(acceptor_);
    thread_ = std::thread([this] {
      auto socket = acceptor_.accept();
      accepted_ = true;
      char buffer[4096];
      boost::system::error_code error;
      while (!error) socket.read_some(asio::buffer(buffer), error);
      closed_by_proxy_ = true;
    });
  }
  ~SilentOrigin() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  bool accepted() const { return accepted_; }
  bool closed_by_proxy() const { return closed_by_proxy_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> accepted_ = false;
  std::atomic<bool> closed_by_proxy_ = false;
  std::thread thread_;
};

TEST(AbandonedExchange, AClientThatLeavesTakesTheUpstreamConnectionWithIt) {
  SilentOrigin origin;
  ProxyHarness proxy;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/silent";
  const auto baseline = open_descriptors();
  {
    RawClient client(proxy.port());
    client.send("GET " + url + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(norvanta::testing::eventually([&] { return origin.accepted(); }));
  }
  EXPECT_TRUE(norvanta::testing::eventually([&] { return origin.closed_by_proxy(); })) << "the upstream connection stayed open";
  auto id = proxy.sink->finished_exchange(url);
  ASSERT_TRUE(id);
  auto event = proxy.stored(*id);
  EXPECT_EQ(event.errors, std::vector<std::string>{"The client closed the connection before the response arrived."});
  EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
  EXPECT_TRUE(descriptors_back_to(baseline));
}

// An origin that answers every request with the head of a 1 MiB body and its first 50 KiB, then
// stalls; it notices when the proxy closes on it.
class StallingOrigin {
 public:
  static constexpr std::size_t kDeclared = 1 << 20;
  static constexpr std::size_t kSent = 50 * 1024;

  StallingOrigin() : acceptor_(io_) {
    port_ = listen_on_loopback(acceptor_);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StallingOrigin() {
    io_.stop();
    thread_.join();
  }
  // What every client gets before the stall.
  static std::string sent_bytes() {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n" + std::string(kSent, 'x');
  }
  std::uint16_t port() const { return port_; }
  int stalled() const { return stalled_; }
  int closed_by_proxy() const { return closed_by_proxy_; }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [error, socket] = co_await acceptor_.async_accept(use_nothrow);
      if (error) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    BufferedStream<tcp::socket&> reader(socket);
    if (!co_await reader.read_head()) co_return;
    auto reply = sent_bytes();
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(reply), use_nothrow);
    if (write_error) co_return;
    ++stalled_;
    char byte;
    co_await socket.async_read_some(asio::buffer(&byte, 1), use_nothrow);  // until the proxy closes
    ++closed_by_proxy_;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> stalled_ = 0;
  std::atomic<int> closed_by_proxy_ = 0;
  std::thread thread_;
};

// Rules that let everything pass: with rules active the body is held whole before it is relayed.
class PassingRules final : public RuleHook {
 public:
  RequestPhaseResult request_phase(const RequestPhaseInput&, ForwardedRequest&) override { return {}; }
  ResponsePhaseResult response_phase(const ResponsePhaseInput&, RelayedResponse&) override { return {}; }
};

// Fifty clients leave responses stalled mid-body, relayed as they arrive (no rules) or held for
// the rules: each exchange ends as a failure with what was relayed to its client, and every
// descriptor the proxy held for them is given back.
TEST(AbandonedExchange, ClientsThatLeaveAStalledBodyTakeTheirExchangesWithThem) {
  constexpr int kClients = 50;
  for (const bool rules_active : {false, true}) {
    SCOPED_TRACE(rules_active ? "rules active" : "no rules");
    StallingOrigin origin;
    ProxyHarness proxy(rules_active ? std::make_shared<PassingRules>() : nullptr);
    const auto url = [&](int i) {
      return "http://127.0.0.1:" + std::to_string(origin.port()) + "/stalled/" + std::to_string(i);
    };
    const auto baseline = open_descriptors();
    {
      std::vector<std::unique_ptr<RawClient>> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawClient>(proxy.port()));
        clients.back()->send("GET " + url(i) + " HTTP/1.1\r\n\r\n");
      }
      ASSERT_TRUE(norvanta::testing::eventually([&] { return origin.stalled() == kClients; }));
      // The origin has written, but the proxy may not have read the heads yet; a client that left
      // before then would rightly take an exchange without a response.
      ASSERT_TRUE(proxy.sink->wait_until([](const std::vector<engine::CaptureEvent>& events) {
        return std::count_if(events.begin(), events.end(), [](const engine::CaptureEvent& e) {
                 return std::holds_alternative<engine::ResponseStarted>(e);
               }) == kClients;
      }));
      // Without rules the first 50 KiB reach the client before the stall.
      if (!rules_active) {
        const auto sent = StallingOrigin::sent_bytes();
        for (auto& client : clients) EXPECT_EQ(client->read_exactly(sent.size()), sent);
      }
    }  // every client leaves
    EXPECT_TRUE(norvanta::testing::eventually([&] { return origin.closed_by_proxy() == kClients; }))
        << origin.closed_by_proxy() << " of " << kClients << " upstream connections closed";
    for (int i = 0; i < kClients; ++i) {
      auto id = proxy.sink->finished_exchange(url(i));
      ASSERT_TRUE(id) << url(i);
      auto event = proxy.stored(*id);
      EXPECT_EQ(event.errors, std::vector<std::string>{"The client closed the connection before the whole response was relayed."});
      EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
      ASSERT_TRUE(event.response);
      EXPECT_EQ(event.response->status_code, 200);
      // Held for the rules, none of the body reached the client.
      EXPECT_EQ(event.response->size_bytes, rules_active ? 0 : StallingOrigin::kSent);
    }
    EXPECT_TRUE(norvanta::testing::eventually([&] { return open_descriptors() <= baseline; }))
        << open_descriptors() << " descriptors open, " << baseline << " before";
  }
}

// An origin that leaves its clients waiting, over plain TCP or TLS: "/upload" reads the request
// head and not the body until released, then reads until the proxy's end; "/download" answers with a 64 MiB body it sends for as long as it can.
class UnhurriedOrigin {
 public:
  static constexpr std::size_t kDownloadSize = 64 << 20;

  explicit UnhurriedOrigin(const ThrowawayCertificate* certificate = nullptr)
      : acceptor_(io_), tls_(origin_tls(certificate)) {
    port_ = listen_on_loopback(acceptor_);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UnhurriedOrigin() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  void release_uploads() { released_ = true; }

 private:
  asio::awaitable<void> accept_loop() {
    return accept_and_serve(acceptor_, tls_ ? &*tls_ : nullptr, [this](auto stream) { return serve(std::move(stream)); });
  }
  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
    BufferedStream<Stream&> reader(*stream);
    auto head = co_await reader.read_head();
    if (!head) co_return;
    if (head->find(" /download ") == std::string::npos) {
      asio::steady_timer look(io_);
      while (!released_) {
        look.expires_after(std::chrono::milliseconds(50));
        co_await look.async_wait(use_nothrow);
      }
      // What the proxy wrote is taken now; its end follows unless it still holds the connection.
      char buffer[65536];
      while (true) {
        auto [error, n] = co_await stream->async_read_some(asio::buffer(buffer), use_nothrow);
        if (error) co_return;
      }
    }
    auto bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDownloadSize) + "\r\n\r\n";
    const std::string piece(65536, 'd');
    for (std::size_t sent = 0; sent < kDownloadSize; sent += piece.size(), bytes = piece) {
      auto [write_error, n] = co_await asio::async_write(*stream, asio::buffer(bytes), use_nothrow);
      if (write_error) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> tls_;
  std::uint16_t port_ = 0;
  std::atomic<bool> released_ = false;
  std::thread thread_;
};

// Clients that leave in the middle of their exchange, on the plain road, in a plain tunnel and in a
// decrypted one: an 8 MiB upload the origin does not read ends, with both its connections, as soon
// as the client leaves, recorded as a failure because the client left; a download the client
// stops reading ends as a failure whose response size holds at least what the client received.
TEST(AbandonedExchange, UploadsAndDownloadsTheirClientsLeaveEndAtOnceWithATrueRecord) {
  ThrowawayCertificate origin_certificate;
  InspectionSetup setup;
  norvanta::testing::TempDir files;
  const auto upload = (files.path() / "upload").string();
  std::ofstream(upload, std::ios::binary) << std::string(8 << 20, 'u');
  enum class Road { Plain, PlainTunnel, Decrypted };
  for (const auto road : {Road::Plain, Road::PlainTunnel, Road::Decrypted}) {
    const bool decrypted = road == Road::Decrypted;
    SCOPED_TRACE(road == Road::Plain ? "plain road" : decrypted ? "decrypted tunnel" : "plain tunnel");
    UnhurriedOrigin origin(decrypted ? &origin_certificate : nullptr);
    ProxyHarness proxy(nullptr, decrypted ? std::optional(setup.inspection(origin_certificate.cert)) : std::nullopt);
    ReleaseUploadsOnExit<UnhurriedOrigin> release{origin};
    const auto base = (decrypted ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(origin.port());
    std::vector<std::string> road_args{"--max-time", "3", "-H", "Expect:"};
    if (road == Road::PlainTunnel) road_args.push_back("--proxytunnel");
    if (decrypted) road_args.insert(road_args.end(), {"--cacert", setup.ca_file()});
    const auto baseline = open_descriptors();

    auto upload_args = road_args;
    upload_args.insert(upload_args.end(), {"--data-binary", "@" + upload, base + "/upload"});
    EXPECT_EQ(curl_via(proxy, upload_args).exit_code, 28);  // curl gave up waiting
    // Ended while the origin still leaves the body unread.
    auto uploaded = proxy.sink->finished_exchange(base + "/upload");
    ASSERT_TRUE(uploaded) << "the exchange went on after its client left";
    auto download_args = road_args;
    download_args.insert(download_args.end(), {"--limit-rate", "100k", "-o", "/dev/null", "-w", "%{size_download}",
                                               base + "/download"});
    auto download = curl_via(proxy, download_args);
    EXPECT_EQ(download.exit_code, 28);
    origin.release_uploads();  // an upload connection the proxy still held would now stay open
    EXPECT_TRUE(descriptors_back_to(baseline));


    auto event = proxy.stored(*uploaded);
    EXPECT_EQ(event.errors, std::vector<std::string>{"The client closed the connection before the response arrived."});
    EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);

    auto downloaded = proxy.sink->finished_exchange(base + "/download");
    ASSERT_TRUE(downloaded);
    event = proxy.stored(*downloaded);
    EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
    ASSERT_TRUE(event.response);
    EXPECT_GE(event.response->size_bytes, std::stoull(download.out)) << "the client received more than recorded";
    EXPECT_GT(event.response->size_bytes, 0u);
  }
}

TEST(CapturedText, ATargetThatIsNotUtf8IsStoredPercentEncodedAndListed) {
  LocalOrigin origin([](const OriginRequest&, bool&) { return ok_reply("ok"); });
  ProxyHarness proxy;
  RawClient client(proxy.port());
  // Origin form: the target goes upstream as sent.
  client.send("GET /caf\xe9?q=\xff HTTP/1.1\r\nHost: " + origin_address(origin) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), ok_reply("ok"));
  // The origin got the bytes as sent.
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].parsed.target, "/caf\xe9?q=\xff");

  const std::string recorded = origin.url("/caf%E9?q=%FF");
  auto id = proxy.sink->finished_exchange(recorded);
  ASSERT_TRUE(id);
  EXPECT_EQ(proxy.stored(*id).request.url, recorded);
  auto page = storage::query_traffic_events(proxy.store.db, proxy.store.session_id, {},
                                           storage::TrafficSortField::Timestamp, true, 0, 100);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->total, 1u);
  EXPECT_EQ(page->events[0].request.url, recorded);
}

}  // namespace
}  // namespace norvanta::proxy
