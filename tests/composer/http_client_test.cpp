// The HTTP client on its own: a transfer driven by the runtime.

#include "composer/http_client.hpp"
#include "composer_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace norvanta::composer {
namespace {

using testing::LocalOrigin;

TransferOutcome run(boost::asio::thread_pool& pool, PreparedRequest request, std::shared_ptr<CancelChannel> cancel = nullptr,
                    ClientConfig config = {}) {
  return boost::asio::co_spawn(pool, perform_http_request(config, std::move(request), std::move(cancel)),
                               boost::asio::use_future)
      .get();
}

TEST(HttpClient, ReadsAResponse) {
  boost::asio::thread_pool pool(1);
  LocalOrigin origin([](const std::string&) { return LocalOrigin::response("201 Made", "X-A: 1\r\n", "body"); });
  auto outcome = run(pool, PreparedRequest{"GET", origin.url("/a"), {}, "", std::nullopt});
  ASSERT_TRUE(outcome) << send_failure_message(outcome.error());
  EXPECT_EQ(outcome->status, 201);
  EXPECT_EQ(outcome->body, storage::Bytes({'b', 'o', 'd', 'y'}));
  EXPECT_EQ(outcome->headers.at(0), (storage::Header{"x-a", "1"}));
}

// A body of exactly the limit arrives whole, announced, chunked or close-delimited; one byte more
// ends the send with the limit's text, however the body is framed. The rows run with a small limit
// but for one at the real limit (a larger body is refused end to end by the send command's test).
TEST(HttpClient, ResponseBodiesAreReadUpToTheLimit) {
  boost::asio::thread_pool pool(1);
  constexpr std::size_t kSmall = 4000;
  const auto chunked = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}", body.size() - 1) + "\r\n" +
           body.substr(1) + "\r\n1\r\n" + body.substr(0, 1) + "\r\n0\r\n\r\n";
  };
  const std::string at_small(kSmall, 'x');
  const struct {
    const char* name;
    std::size_t limit;
    std::string response;
    bool whole;
  } cases[] = {
      {"announced, at the limit", kSmall, LocalOrigin::response("200 OK", "", at_small), true},
      {"chunked, at the limit", kSmall, chunked(at_small), true},
      {"close-delimited, at the limit", kSmall, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + at_small, true},
      {"announced, one byte more", kSmall, LocalOrigin::response("200 OK", "", at_small + "y"), false},
      {"chunked, one byte more", kSmall, chunked(at_small + "y"), false},
      {"close-delimited, one byte more", kSmall, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + at_small + "y", false},
      {"announced, at the real limit", kResponseBodyLimit,
       LocalOrigin::response("200 OK", "", std::string(kResponseBodyLimit, 'x')), true},
  };
  for (const auto& c : cases) {
    LocalOrigin origin([&](const std::string&) { return std::optional<std::string>(c.response); });
    ClientConfig config;
    config.body_limit = c.limit;
    auto outcome = run(pool, PreparedRequest{"GET", origin.url(), {}, "", std::nullopt}, nullptr, config);
    if (c.whole) {
      ASSERT_TRUE(outcome) << c.name << ": " << send_failure_message(outcome.error());
      EXPECT_EQ(outcome->body.size(), c.limit) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(send_failure_message(outcome.error()), "Response body is larger than 64 MiB.") << c.name;
    }
  }
}

TEST(HttpClient, CancelBeforeStartIsSeenAtTheFirstWait) {
  boost::asio::thread_pool pool(1);
  LocalOrigin hanging([](const std::string&) { return std::nullopt; });
  auto cancel = std::make_shared<CancelChannel>();
  cancel->send(true);
  auto outcome = run(pool, PreparedRequest{"GET", hanging.url(), {}, "", std::nullopt}, cancel);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, SendFailureKind::Kind::Cancelled);
}

}  // namespace
}  // namespace norvanta::composer
