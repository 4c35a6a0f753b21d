#include "proxy/server.hpp"

#include "proxy_harness.hpp"
#include "support/ci.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

namespace norvanta::proxy {
namespace {

using namespace testing;

bool port_is_free(std::uint16_t port) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  acceptor.open(tcp::v4(), error);
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);  // open connections may still use the port
  acceptor.bind({asio::ip::address_v4::loopback(), port}, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  return !error;
}

TEST(StartProxy, PortZeroChoosesAFreePortAndASecondStartFails) {
  ProxyHarness proxy;
  EXPECT_NE(proxy.port(), 0);
  EXPECT_EQ(proxy.address.address().to_string(), "127.0.0.1");
  auto status = proxy.controller.running_proxy_status();
  ASSERT_TRUE(std::holds_alternative<ProxyRunning>(status));
  EXPECT_EQ(std::get<ProxyRunning>(status).address, proxy.address);

  auto second = start_proxy(proxy.controller, proxy.pool.get_executor(),
                            ProxyStartOptions{0, proxy.store.session_id, proxy.sink, nullptr, std::nullopt});
  ASSERT_FALSE(second);
  EXPECT_EQ(display_proxy_server_error(second.error()), "the proxy is already running");
  EXPECT_EQ(proxy.controller.running_proxy_address(), proxy.address);  // the first one keeps running
}

TEST(StartProxy, ABusyPortIsABindError) {
  asio::io_context io;
  tcp::acceptor busy(io, {asio::ip::address_v4::loopback(), 0});
  ProxyController controller;
  asio::thread_pool pool(1);
  auto started = start_proxy(controller, pool.get_executor(),
                             ProxyStartOptions{busy.local_endpoint().port(), Uuid::random_v4(), nullptr, nullptr, std::nullopt});
  ASSERT_FALSE(started);
  EXPECT_TRUE(display_proxy_server_error(started.error()).starts_with("could not bind the proxy listener: "));
  EXPECT_TRUE(std::holds_alternative<ProxyStopped>(controller.running_proxy_status()));
}

TEST(StartProxy, PauseClosesNewConnectionsAndKeepsOpenOnesServed) {
  LocalOrigin origin([](const OriginRequest& request, bool&) { return ok_reply(request.parsed.target); });
  ProxyHarness proxy;
  RawClient open_before(proxy.port());
  open_before.send("GET " + origin.url("/before") + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(open_before.read_exactly(ok_reply("/before").size()), ok_reply("/before"));

  ASSERT_TRUE(proxy.controller.pause_running_proxy());
  EXPECT_TRUE(std::holds_alternative<ProxyPaused>(proxy.controller.running_proxy_status()));
  {
    RawClient refused(proxy.port());
    refused.send("GET " + origin.url("/paused") + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused.read_to_end(), "");
  }
  open_before.send("GET " + origin.url("/kept") + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(open_before.read_exactly(ok_reply("/kept").size()), ok_reply("/kept"));

  ASSERT_TRUE(proxy.controller.resume_running_proxy());
  RawClient after(proxy.port());
  after.send("GET " + origin.url("/after") + " HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(after.read_to_end(), ok_reply("/after"));
  for (const auto& request : origin.requests()) EXPECT_NE(request.parsed.target, "/paused");
}

TEST(StartProxy, StopFreesThePortAndInFlightExchangesStillComplete) {
  LocalOrigin origin([](const OriginRequest& request, bool&) { return ok_reply(request.parsed.target); });
  ProxyHarness proxy;
  RawClient open_before(proxy.port());
  open_before.send("GET " + origin.url("/first") + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(open_before.read_exactly(ok_reply("/first").size()), ok_reply("/first"));

  ASSERT_TRUE(proxy.controller.stop_running_proxy());
  EXPECT_TRUE(std::holds_alternative<ProxyStopped>(proxy.controller.running_proxy_status()));
  EXPECT_FALSE(proxy.controller.stop_running_proxy());
  EXPECT_TRUE(norvanta::testing::eventually([&] { return port_is_free(proxy.port()); }));

  open_before.send("GET " + origin.url("/after-stop") + " HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(open_before.read_to_end(), ok_reply("/after-stop"));
  EXPECT_TRUE(proxy.sink->finished_exchange(origin.url("/after-stop")));

  // The same port can serve a new start.
  auto restarted = start_proxy(proxy.controller, proxy.pool.get_executor(),
                               ProxyStartOptions{proxy.port(), proxy.store.session_id, proxy.sink, nullptr, std::nullopt});
  ASSERT_TRUE(restarted) << display_proxy_server_error(restarted.error());
  EXPECT_EQ(restarted->port(), proxy.port());
}

// Notes the thread each capture event of an exchange arrived on, and stores nothing.
class ThreadNotingSink final : public engine::CaptureSink {
 public:
  void record_capture_event(engine::CaptureEvent event) override {
    std::lock_guard lock(mutex_);
    std::visit(
        [&](const auto& e) {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, engine::RequestStarted>) urls_[e.id] = e.url;
          if constexpr (requires { e.id; }) threads_[e.id].insert(std::this_thread::get_id());
        },
        event);
  }
  void flush() override {}

  // The threads that carried the exchanges of each URL.
  std::map<std::string, std::set<std::thread::id>> threads_by_url() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::set<std::thread::id>> out;
    for (const auto& [id, url] : urls_) {
      if (auto found = threads_.find(id); found != threads_.end()) out[url].insert(found->second.begin(), found->second.end());
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<Uuid, std::string> urls_;
  std::map<Uuid, std::set<std::thread::id>> threads_;
};

std::thread::id thread_of(const asio::any_io_executor& executor) {
  std::promise<std::thread::id> id;
  asio::post(executor, [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

TEST(StartProxy, EachConnectionStaysOnOneOfTheConnectionThreads) {
  LocalOrigin origin([](const OriginRequest& request, bool&) { return ok_reply(request.parsed.target); });
  ConnectionThreads loops(2);
  const std::set<std::thread::id> loop_threads{thread_of(loops.next()), thread_of(loops.next())};
  ASSERT_EQ(loop_threads.size(), 2u);
  asio::thread_pool runtime(2);
  ProxyController controller;
  TestStore store;
  auto sink = std::make_shared<ThreadNotingSink>();
  auto started = start_proxy(controller, runtime.get_executor(),
                             ProxyStartOptions{0, store.session_id, sink, nullptr, std::nullopt, &loops});
  ASSERT_TRUE(started) << display_proxy_server_error(started.error());

  // Four keep-alive clients, three exchanges each, taking turns.
  constexpr int kClients = 4, kExchanges = 3;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<RawClient>(started->port()));
  for (int e = 0; e < kExchanges; ++e) {
    for (int c = 0; c < kClients; ++c) {
      const std::string path = "/client" + std::to_string(c) + "/" + std::to_string(e);
      clients[c]->send("GET " + origin.url(path) + " HTTP/1.1\r\n\r\n");
      ASSERT_EQ(clients[c]->read_exactly(ok_reply(path).size()), ok_reply(path));
    }
  }
  clients.clear();
  ASSERT_TRUE(controller.stop_running_proxy());

  const auto by_url = sink->threads_by_url();
  std::set<std::thread::id> used;
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    std::set<std::thread::id> client_threads;
    for (int e = 0; e < kExchanges; ++e) {
      const auto found = by_url.find(origin.url("/client" + std::to_string(c) + "/" + std::to_string(e)));
      ASSERT_NE(found, by_url.end());
      client_threads.insert(found->second.begin(), found->second.end());
    }
    ASSERT_EQ(client_threads.size(), 1u);  // every event of every exchange of the connection
    EXPECT_TRUE(loop_threads.contains(*client_threads.begin()));
    used.insert(*client_threads.begin());
  }
  EXPECT_EQ(used, loop_threads);  // the connections were spread over both loops
  runtime.join();
}

}  // namespace
}  // namespace norvanta::proxy

namespace norvanta::proxy {
namespace {

using namespace testing;

// A page with twelve sub-resources, loaded by headless Chromium through the proxy.
TEST(BrowserThroughProxy, ChromiumLoadsAPageWithItsSubresources) {
  if (::access("/usr/bin/chromium", X_OK) != 0) NORVANTA_SKIP_UNLESS_CI("/usr/bin/chromium is not installed");
  LocalOrigin origin([](const OriginRequest& request, bool&) -> std::string {
    const auto& path = request.parsed.target;
    if (path == "/") {
      std::string html = "<!doctype html><html><head>";
      for (int i = 0; i < 2; ++i) html += "<link rel=stylesheet href=\"/style" + std::to_string(i) + ".css\">";
      html += "</head><body>";
      for (int i = 0; i < 6; ++i) html += "<script src=\"/script" + std::to_string(i) + ".js\"></script>";
      for (int i = 0; i < 4; ++i) html += "<img src=\"/image" + std::to_string(i) + ".svg\">";
      html += "</body></html>";
      return ok_reply(html, "Content-Type: text/html\r\n");
    }
    if (path.starts_with("/script")) {
      auto n = path.substr(7, 1);
      return ok_reply("document.body.insertAdjacentHTML('beforeend', '<p>script " + n + " ran</p>');",
                      "Content-Type: text/javascript\r\n");
    }
    if (path.starts_with("/style")) return ok_reply("body { color: black; }", "Content-Type: text/css\r\n");
    if (path.starts_with("/image")) {
      return ok_reply("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>",
                      "Content-Type: image/svg+xml\r\n");
    }
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  });
  ProxyHarness proxy;
  norvanta::testing::TempDir profile;
  auto result = run_process({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                             "--no-first-run", "--disable-background-networking", "--disable-component-update",
                             "--disable-sync", "--user-data-dir=" + profile.path().string(),
                             "--proxy-server=127.0.0.1:" + std::to_string(proxy.port()),
                             "--proxy-bypass-list=<-loopback>", "--dump-dom", origin.url("/")});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  for (int i = 0; i < 6; ++i) EXPECT_NE(result.out.find("script " + std::to_string(i) + " ran"), std::string::npos);

  std::vector<std::string> paths{"/"};
  for (int i = 0; i < 2; ++i) paths.push_back("/style" + std::to_string(i) + ".css");
  for (int i = 0; i < 6; ++i) paths.push_back("/script" + std::to_string(i) + ".js");
  for (int i = 0; i < 4; ++i) paths.push_back("/image" + std::to_string(i) + ".svg");
  for (const auto& path : paths) {
    auto id = proxy.sink->finished_exchange(origin.url(path));
    ASSERT_TRUE(id) << path;
    auto event = proxy.stored(*id);
    EXPECT_EQ(event.session_id, proxy.store.session_id);
    ASSERT_TRUE(event.response) << path;
    EXPECT_EQ(event.response->status_code, 200) << path;
    EXPECT_EQ(event.response->body.kind(), "LOADED") << path;
  }
}

}  // namespace
}  // namespace norvanta::proxy
