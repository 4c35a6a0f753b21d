// An exchange's time counts from the arrival of its request head, on every road: a client that
// keeps its connection or tunnel open and sends its next request after a pause does not see the
// pause recorded as the site's slowness.

#include "early_endings_fixture.hpp"
#include "proxy/http_exchange.hpp"

namespace norvanta::proxy {
namespace {

using namespace early_endings;

// Driven by the test and far longer than a loopback origin that answers at once takes. A record
// that counted the pause says at least about that much (a little less where the pause began before
// the proxy was done setting a tunnel up); one below half of it has not counted it.
constexpr auto kPause = std::chrono::seconds(3);

// Answers every request at once on a kept-alive connection, an upgrade with its 101.
std::string answer_at_once(const OriginRequest& request, bool&) {
  if (is_websocket_upgrade_headers(request.parsed.headers)) return websocket_upgrade_reply(request);
  return ok_reply("at once");
}

// A proxy on one road and an origin that answers at once, plain or, for the decrypted tunnel, TLS.
struct TimedRoad {
  explicit TimedRoad(Road road)
      : road(road),
        origin(road == Road::Decrypted ? std::make_unique<LocalOrigin>(RoadSetup::certificate(), answer_at_once)
                                       : std::make_unique<LocalOrigin>(answer_at_once)),
        proxy(nullptr, road == Road::Decrypted
                           ? std::optional(RoadSetup::inspection().inspection(RoadSetup::certificate().cert))
                           : std::nullopt) {}

  Road road;
  std::unique_ptr<LocalOrigin> origin;
  ProxyHarness proxy;
};

// The requests one client sends on one connection or tunnel, each after a pause: two of them
// answered at once, then a WebSocket upgrade.
const std::string kPaths[] = {"/first", "/second", "/socket"};

std::string request_head(const RoadClient& client, const LocalOrigin& origin, const std::string& path) {
  auto head = "GET " + client.target(path) + " HTTP/1.1\r\nHost: " + origin.authority() + "\r\n";
  if (path == "/socket") {
    head += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  }
  return head + "\r\n";
}

// Opens the road (a tunnel with its TLS set-up where it has one), then sends each request after a
// pause and reads its answer; the answers' status lines.
std::vector<std::string> visit_with_pauses(TimedRoad& setup) {
  std::vector<std::string> status_lines;
  RoadClient client(setup.road, setup.proxy, *setup.origin);
  for (const auto& path : kPaths) {
    std::this_thread::sleep_for(kPause);
    client.send(request_head(client, *setup.origin, path));
    const auto answer = client.read_response();
    status_lines.push_back(answer.substr(0, answer.find("\r\n")));
  }
  return status_lines;
}

// A pause before every request of a kept-alive connection or tunnel, the first one too (after the
// tunnel's set-up): every record's time follows its answer, not the pause before it. A decrypted
// tunnel's first exchange still carries the set-up's TLS time. The roads run side by side.
TEST(ExchangeTimes, AnExchangesTimeStartsWhenItsHeadHasArrivedOnEveryRoad) {
  std::vector<std::unique_ptr<TimedRoad>> setups;
  for (const Road road : kRoads) setups.push_back(std::make_unique<TimedRoad>(road));
  std::vector<std::vector<std::string>> answers(setups.size());
  {
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < setups.size(); ++i) {
      clients.emplace_back([&, i] { answers[i] = visit_with_pauses(*setups[i]); });
    }
  }
  const double half_the_pause_ms = std::chrono::duration<double, std::milli>(kPause).count() / 2;
  for (std::size_t i = 0; i < setups.size(); ++i) {
    auto& setup = *setups[i];
    EXPECT_EQ(answers[i], (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK",
                                                     "HTTP/1.1 101 Switching Protocols"}));
    for (const auto& path : kPaths) {
      SCOPED_TRACE(road_name(setup.road) + " " + path);
      auto id = setup.proxy.sink->finished_exchange(setup.origin->url(path));
      ASSERT_TRUE(id);
      auto event = setup.proxy.stored(*id);
      ASSERT_TRUE(event.response);
      const auto& timing = event.response->timing;
      ASSERT_TRUE(timing.total_ms);
      EXPECT_LT(*timing.total_ms, half_the_pause_ms) << "the pause before the request was counted as its time";
      const bool carries_set_up = setup.road == Road::Decrypted && path == "/first";
      EXPECT_EQ(timing.tls_ms.has_value(), carries_set_up);
    }
  }
}

}  // namespace
}  // namespace norvanta::proxy
