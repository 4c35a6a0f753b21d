#include "proxy/controller.hpp"

#include "core/json_text.hpp"

#include <gtest/gtest.h>

namespace norvanta::proxy {
namespace {

using boost::asio::ip::tcp;

TEST(HostMatchesExclusions, WildcardAndExactPatterns) {
  struct Case {
    std::vector<std::string> patterns;
    const char* host;
    bool matches;
  } cases[] = {
      {{"*.example.com"}, "example.com", true},   {{"*.example.com"}, "a.b.example.com", true},
      {{"*.example.com"}, "badexample.com", false}, {{"api.example.com"}, "API.example.com", true},
      {{"API.EXAMPLE.COM"}, "api.example.com", true}, {{"api.example.com"}, "x.api.example.com", false},
      {{"*."}, "", true},                          {{"*."}, "host.", true},
      {{"*."}, "host", false},                     {{}, "host", false},
      {{"other", "*.d"}, "x.d", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_matches_exclusions(c.patterns, c.host), c.matches) << c.host;
  }
}

TEST(ProxyStatusJson, BothKeyOrders) {
  tcp::endpoint address(boost::asio::ip::address_v4::loopback(), 8080);
  EXPECT_EQ(to_json_text(proxy_status_json<OrderedJson>(ProxyStopped{})), R"({"state":"STOPPED"})");
  EXPECT_EQ(to_json_text(proxy_status_json<OrderedJson>(ProxyRunning{address})),
            R"({"state":"RUNNING","address":"127.0.0.1:8080"})");
  EXPECT_EQ(to_json_text(proxy_status_json<Json>(ProxyPaused{address})),
            R"({"address":"127.0.0.1:8080","state":"PAUSED"})");
  EXPECT_EQ(to_json_text(proxy_status_json<OrderedJson>(ProxyErrorStatus{"m"})), R"({"state":"ERROR","message":"m"})");
}

TEST(ProxyServerError, DisplayTexts) {
  EXPECT_EQ(display_proxy_server_error({ProxyServerErrorKind::AlreadyRunning, {}}), "the proxy is already running");
  EXPECT_EQ(display_proxy_server_error({ProxyServerErrorKind::NotRunning, {}}), "the proxy is not running");
  EXPECT_EQ(display_proxy_server_error({ProxyServerErrorKind::Bind, "x"}), "could not bind the proxy listener: x");
  EXPECT_EQ(display_proxy_server_error({ProxyServerErrorKind::Io, "x"}), "proxy I/O error: x");
}

TEST(ProxyController, StateChangesAndTheirRefusals) {
  ProxyController controller;
  ProxyServerError not_running{ProxyServerErrorKind::NotRunning, {}};
  EXPECT_TRUE(std::holds_alternative<ProxyStopped>(controller.running_proxy_status()));
  EXPECT_EQ(controller.stop_running_proxy().error(), not_running);
  EXPECT_EQ(controller.pause_running_proxy().error(), not_running);
  EXPECT_EQ(controller.resume_running_proxy().error(), not_running);
  EXPECT_FALSE(controller.running_proxy_address());

  int signals = 0;
  tcp::endpoint address(boost::asio::ip::address_v4::loopback(), 9);
  controller.store(RunningProxy{address, std::make_shared<std::atomic<bool>>(false),
                                ShutdownSender([&] { ++signals; }), nullptr, Uuid{}});
  EXPECT_TRUE(std::holds_alternative<ProxyRunning>(controller.running_proxy_status()));
  ASSERT_TRUE(controller.pause_running_proxy());
  ASSERT_TRUE(controller.pause_running_proxy());
  auto paused = controller.running_proxy_status();
  ASSERT_TRUE(std::holds_alternative<ProxyPaused>(paused));
  EXPECT_EQ(std::get<ProxyPaused>(paused).address, address);
  ASSERT_TRUE(controller.resume_running_proxy());
  EXPECT_TRUE(std::holds_alternative<ProxyRunning>(controller.running_proxy_status()));
  EXPECT_EQ(controller.running_proxy_address(), address);
  ASSERT_TRUE(controller.stop_running_proxy());
  EXPECT_EQ(signals, 1);
  EXPECT_TRUE(std::holds_alternative<ProxyStopped>(controller.running_proxy_status()));
}

TEST(ProxyContext, FixedValues) {
  auto context = new_proxy_context(nullptr, Uuid::random_v4(), 4321, std::nullopt, nullptr);
  EXPECT_EQ(context->local_host_names, (std::vector<std::string>{"127.0.0.1", "localhost", "::1"}));
  EXPECT_EQ(context->body_capture_limit, 10485760u);
  EXPECT_EQ(process_source_label(*context), "proxy:127.0.0.1:4321");
  ASSERT_TRUE(context->rules);
}

}  // namespace
}  // namespace norvanta::proxy
