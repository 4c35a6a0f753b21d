// A proxy that stops while a connection waits for room in the capture writer: the waiting request
// is not served, because the shutdown no longer waits for its record.
#include "proxy/server.hpp"

#include "proxy_harness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>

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
  bool in_tunnel;  // the request goes inside a CONNECT tunnel that carries plain HTTP
};

class StopWhileWaitingForRoom : public ::testing::TestWithParam<Road> {};

TEST_P(StopWhileWaitingForRoom, TheWaitingRequestIsNotServedOnceTheProxyStops) {
  const Road road = GetParam();
  LocalOrigin origin([](const OriginRequest&, bool&) { return ok_reply("late"); });
  TestStore store;
  auto recording = std::make_shared<RecordingSink>(std::make_shared<engine::SessionManager>(store.db));
  auto held = std::make_shared<HeldRoomSink>(recording);
  asio::thread_pool pool{2};
  ProxyController controller;
  auto address = start_proxy(controller, pool.get_executor(), ProxyStartOptions{0, store.session_id, held, nullptr, std::nullopt});
  ASSERT_TRUE(address) << display_proxy_server_error(address.error());

  RawClient client(address->port());
  std::string target = origin.url("/late");
  if (road.in_tunnel) {
    held->open = true;  // the CONNECT itself goes through
    client.send("CONNECT " + origin.authority() + " HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n");
    ASSERT_EQ(client.read_exactly(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    target = "/late";
  }
  held->open = false;
  client.send("GET " + target + " HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return held->waiting.load() == 1; }));

  // The program's shutdown: from here it waits only for exchanges already in progress.
  ASSERT_TRUE(controller.stop_and_drain_running_proxy());
  held->open = true;

  EXPECT_EQ(client.read_to_end(), "") << "a request answered after the shutdown stopped waiting for its record";
  EXPECT_TRUE(origin.requests().empty());
  held->flush();
  for (const auto& started : recording->of_kind<engine::RequestStarted>()) {
    EXPECT_EQ(started.url.find("/late"), std::string::npos) << started.url;
  }
  client.socket().close();  // a connection that was served anyway would wait for its next head
  pool.join();
}

INSTANTIATE_TEST_SUITE_P(Roads, StopWhileWaitingForRoom,
                         ::testing::Values(Road{"PlainRequest", false}, Road{"InsideAPlainTunnel", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvanta::proxy
