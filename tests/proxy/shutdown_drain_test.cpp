// A proxy that stops while a connection waits for room in the capture writer: the waiting request
// is not served, because the shutdown no longer waits for its record.
#include "proxy/server.hpp"

#include "proxy_harness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <memory>

namespace norvanta::proxy {
namespace {

using namespace testing;

// Holds every sender in `wait_for_room` until the test opens it, as a writer that is behind would.
class HeldRoomSink final : public engine::CaptureSink {
 public:
  explicit HeldRoomSink(engine::CaptureSinkHandle next) : next_(std::move(next)) {}

  void record_capture_event(engine::CaptureEvent event) override { next_->record_capture_event(std::move(event)); }
  void flush() override { next_->flush(); }
  engine::BodyBufferPool* body_buffers() override { return next_->body_buffers(); }
  boost::asio::awaitable<void> wait_for_room() override {
    ++waiting;
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (!open) {
      poll.expires_after(5ms);
      co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    --waiting;
  }

  std::atomic<bool> open{false};
  std::atomic<int> waiting{0};

 private:
  engine::CaptureSinkHandle next_;
};

// Waits (briefly polling) until `done` holds; false after 15 s.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Road {
  const char* name;
  bool in_tunnel;  // the request goes inside a CONNECT tunnel
  bool decrypted = false;  // the tunnel carries TLS, which the proxy decrypts
};

// Everything the TLS stream gives until the peer closes it or stays silent for 30 s.
std::string read_tls_to_end(asio::ssl::stream<tcp::socket&>& tls) {
  std::string out;
  char buffer[16384];
  while (true) {
    pollfd fd{tls.next_layer().native_handle(), POLLIN, 0};
    if (SSL_pending(tls.native_handle()) == 0 && ::poll(&fd, 1, 30'000) <= 0) return out;
    boost::system::error_code error;
    auto n = tls.read_some(asio::buffer(buffer), error);
    out.append(buffer, n);
    if (error) return out;
  }
}

class StopWhileWaitingForRoom : public ::testing::TestWithParam<Road> {};

TEST_P(StopWhileWaitingForRoom, TheWaitingRequestIsNotServedOnceTheProxyStops) {
  const Road road = GetParam();
  const OriginHandler late = [](const OriginRequest&, bool&) { return ok_reply("late"); };
  ThrowawayCertificate certificate;
  InspectionSetup setup;
  auto origin = road.decrypted ? std::make_unique<LocalOrigin>(certificate, late) : std::make_unique<LocalOrigin>(late);
  TestStore store;
  auto recording = std::make_shared<RecordingSink>(std::make_shared<engine::SessionManager>(store.db));
  auto held = std::make_shared<HeldRoomSink>(recording);
  asio::thread_pool pool{2};
  ProxyController controller;
  std::optional<HttpsInspection> inspection;
  if (road.decrypted) inspection = setup.inspection(certificate.cert);
  auto address = start_proxy(controller, pool.get_executor(),
                             ProxyStartOptions{0, store.session_id, held, nullptr, std::move(inspection)});
  ASSERT_TRUE(address) << display_proxy_server_error(address.error());

  RawClient client(address->port());
  std::string target = origin->url("/late");
  if (road.in_tunnel) {
    held->open = true;  // the CONNECT itself goes through
    client.send("CONNECT " + origin->authority() + " HTTP/1.1\r\nHost: " + origin->authority() + "\r\n\r\n");
    ASSERT_EQ(client.read_exactly(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    target = "/late";
  }
  asio::ssl::context trust(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket&> tls(client.socket(), trust);
  if (road.decrypted) {
    trust.load_verify_file(setup.ca_file());
    tls.set_verify_mode(asio::ssl::verify_peer);
    SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
    tls.handshake(asio::ssl::stream_base::client);
  }
  held->open = false;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + origin->authority() + "\r\n\r\n";
  if (road.decrypted) {
    asio::write(tls, asio::buffer(request));
  } else {
    client.send(request);
  }
  ASSERT_TRUE(eventually([&] { return held->waiting.load() == 1; }));

  // The program's shutdown: from here it waits only for exchanges already in progress.
  ASSERT_TRUE(controller.stop_and_drain_running_proxy());
  held->open = true;

  EXPECT_EQ(road.decrypted ? read_tls_to_end(tls) : client.read_to_end(), "")
      << "a request answered after the shutdown stopped waiting for its record";
  EXPECT_TRUE(origin->requests().empty());
  held->flush();
  for (const auto& started : recording->of_kind<engine::RequestStarted>()) {
    EXPECT_EQ(started.url.find("/late"), std::string::npos) << started.url;
  }
  client.socket().close();  // a connection that was served anyway would wait for its next head
  pool.join();
}

INSTANTIATE_TEST_SUITE_P(Roads, StopWhileWaitingForRoom,
                         ::testing::Values(Road{"PlainRequest", false}, Road{"InsideAPlainTunnel", true},
                                           Road{"InsideADecryptedTunnel", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvanta::proxy
