// Rules that make an exchange wait (delay, throttle) on live traffic: in which phase they act, how
// often, and that a client leaving ends the wait.

#include "live_rules_fixture.hpp"
#include "support/descriptors.hpp"

#include <fmt/format.h>

namespace norvanta::rules {
namespace {

using namespace live_testing;
using norvanta::testing::descriptors_back_to;
using norvanta::testing::open_descriptors;

// A connected loopback socket that has sent `request`.
std::unique_ptr<FileDescriptor> send_from_new_client(std::uint16_t port, std::string_view request) {
  auto socket = std::make_unique<FileDescriptor>(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(socket->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(write_all(socket->get(), request));
  return socket;
}

TEST_F(LiveRules, DelayAndThrottleSlowTheExchangeDown) {
  start_proxy();
  // The same request without a rule, at its quickest of three.
  double plain = timed_ms({origin.url("/big")});
  for (int i = 0; i < 2; ++i) plain = std::min(plain, timed_ms({origin.url("/big")}));

  auto delay_id = create(
      rule_json("Slow", path_contains("/big"), Json::array({{{"type", "DELAY"}, {"ms", 1500}}}), 0, "REQUEST"));
  const double delayed = timed_ms({origin.url("/big")});
  // A timer never ends early, so the delay is a floor; against the request without the rule it
  // stands out whatever the machine's load.
  EXPECT_GE(delayed, 1500.0);
  EXPECT_GT(delayed, 1.5 * plain) << plain << " / " << delayed;
  ok("delete_rule", Json{{"id", delay_id}});

  create(rule_json("Trickle", path_contains("/big"), Json::array({{{"type", "THROTTLE"}, {"bytes_per_sec", 1024}}})));
  auto start = Clock::now();
  auto throttled = curl({origin.url("/big")});
  const double throttled_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_EQ(throttled.out, std::string(3000, 'b'));
  // 3000 bytes at 1024 per second: three slices with two one-second pauses between them.
  EXPECT_GE(throttled_ms, 2000.0);
  EXPECT_GT(throttled_ms, 1.5 * plain) << plain << " / " << throttled_ms;
}

// Throttle and Delay act in whichever phase their rule matched, and a rule matched in both phases
// acts once: the client sees the pace or the wait in every row, the stored record claims the
// effect once, and the Rule Tester's sentences are the record's.
TEST_F(LiveRules, ThrottleAndDelayActInEitherPhaseAndOnlyOnce) {
  constexpr std::size_t kBody = 2 << 20;  // 2 MiB at 256 KiB/s: eight slices, seven one-second pauses
  LocalOrigin download{[](const OriginRequest&, bool&) {
    return ok_reply(std::string(kBody, 'd'), "Content-Type: application/octet-stream\r\n");
  }};
  // A wait long enough that one of it and two stand far apart: a loaded machine adds a second or
  // so to a download, never the two seconds between one wait and halfway to the next.
  constexpr int kDelayMs = 4000;
  struct Row {
    std::string kind;  // the action's type
    std::string scope;
    double at_least_ms;
    // Above the download without a rule by less than acting twice would add (halfway between one
    // wait and two); 0: no bound.
    double over_plain_under_ms;
  };
  const Row rows[] = {
      {"THROTTLE", "REQUEST", 6500, 0},          {"THROTTLE", "RESPONSE", 6500, 0},
      {"THROTTLE", "BOTH", 6500, 0},             {"DELAY", "REQUEST", kDelayMs - 100, 0},
      {"DELAY", "RESPONSE", kDelayMs - 100, 0}, {"DELAY", "BOTH", kDelayMs - 100, 1.5 * kDelayMs},
  };
  struct Prepared {
    std::string id;
    Json rule;
    std::string url;
  };
  std::vector<Prepared> prepared;
  for (const auto& row : rows) {
    const auto name = row.kind + " " + row.scope;
    const auto path = "/" + row.kind + "-" + row.scope;
    Json action = row.kind == "THROTTLE" ? Json{{"type", "THROTTLE"}, {"bytes_per_sec", 262144}}
                                         : Json{{"type", "DELAY"}, {"ms", kDelayMs}};
    auto rule = rule_json(name, path_contains(path), Json::array({action}), 0, row.scope);
    prepared.push_back({create(rule), rule, download.url(path)});
  }
  start_proxy();
  auto timed_download = [this](const std::string& url) {
    auto start = Clock::now();
    auto result = curl({"-o", "/dev/null", "-w", "%{size_download}", url});
    return std::pair{result, std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
  };
  // The rows run side by side, each measuring its own download, beside the same download without a
  // rule.
  std::vector<std::future<std::pair<ProcessResult, double>>> running(std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    running[i] = std::async(std::launch::async, timed_download, prepared[i].url);
  }
  const double plain_ms = timed_download(download.url("/no-rule")).second;
  std::vector<std::pair<ProcessResult, double>> downloads(std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) downloads[i] = running[i].get();
  const Json sample = {{"method", "GET"}, {"headers", Json::array()}, {"query_params", Json::array()}, {"status", 200}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    const auto where = row.kind + " matched in " + row.scope;
    const auto& [result, elapsed_ms] = downloads[i];
    EXPECT_EQ(result.exit_code, 0) << where << ": " << result.err;
    EXPECT_EQ(result.out, std::to_string(kBody)) << where;
    EXPECT_GE(elapsed_ms, row.at_least_ms) << where;
    if (row.over_plain_under_ms > 0) {
      EXPECT_LT(elapsed_ms - plain_ms, row.over_plain_under_ms) << where << ", without a rule " << plain_ms << " ms";
    }

    const auto sentence = row.kind == "THROTTLE"
                              ? "Throttled to 262144 bytes/sec by rule: \"" + row.kind + " " + row.scope + "\""
                              : fmt::format("Delayed {}ms by rule: \"", kDelayMs) + row.kind + " " + row.scope + "\"";
    auto event = stored(prepared[i].url);
    EXPECT_EQ(event.rule_effects, std::vector<std::string>{sentence}) << where;
    EXPECT_EQ(wait_for_hits(prepared[i].id, 1)["hit_count"], 1) << where;
    auto with_url = sample;
    with_url["url"] = prepared[i].url;
    auto tested = ok("test_rule", Json{{"rule", prepared[i].rule}, {"sample", with_url}});
    EXPECT_EQ(tested["rule_effects"], Json::array({sentence})) << where;
  }
}

// A body past the capture limit is relayed as it arrives rather than held, and a throttle paces
// all of it, not only the part held before the relay began: in every framing the download cannot
// end before its last slice is due. Were only the held part paced, the rest would follow its two
// slices at once, a pause and a transfer instead of four pauses.
TEST_F(LiveRules, AThrottledBodyPastTheCaptureLimitIsPacedToItsEnd) {
  constexpr std::size_t kRate = 6 << 20;
  constexpr std::size_t kBody = 5 * kRate;  // five slices, four one-second pauses
  static_assert(kBody > storage::kBodyCaptureLimit);
  const std::string body = proxy::testing::patterned_bytes(kBody, 48);
  LocalOrigin download{[&body](const OriginRequest& request, bool& close) {
    const std::string_view target = request.parsed.target;
    if (target.ends_with("/chunked")) {
      std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
        const auto piece = std::string_view(body).substr(at, 1 << 20);
        reply += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      }
      return reply + "0\r\n\r\n";
    }
    if (target.ends_with("/until-close")) {
      close = true;
      return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    }
    return ok_reply(body);
  }};
  create(rule_json("Pace", path_contains("/paced"), Json::array({{{"type", "THROTTLE"}, {"bytes_per_sec", kRate}}})));
  start_proxy();
  // The download lasts its pacing at least: its limit follows that, with room for a loaded machine.
  const auto limit = std::chrono::seconds(4 * (kBody / kRate) + 30);
  const char* framings[] = {"length", "chunked", "until-close"};
  std::vector<std::future<std::pair<ProcessResult, double>>> downloads;
  for (const char* framing : framings) {
    downloads.push_back(std::async(std::launch::async, [&, url = download.url(std::string("/paced/") + framing)] {
      const auto start = Clock::now();
      auto result = curl({url}, limit);
      return std::pair{std::move(result), std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
    }));
  }
  for (std::size_t i = 0; i < std::size(framings); ++i) {
    SCOPED_TRACE(framings[i]);
    auto [result, elapsed_ms] = downloads[i].get();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out.size(), body.size());
    EXPECT_TRUE(result.out == body);
    EXPECT_GE(elapsed_ms, 4000.0);
  }
}

// A response-phase delay waits after the origin has answered; a client that leaves meanwhile ends
// the wait and the exchange is recorded as given up.
TEST_F(LiveRules, AResponsePhaseDelayEndsWhenItsClientLeaves) {
  auto hold = create(
      rule_json("Hold reply", path_contains("/held"), Json::array({{{"type", "DELAY"}, {"ms", 3600000}}}), 0, "RESPONSE"));
  start_proxy();
  const auto url = origin.url("/held");
  {
    auto client = send_from_new_client(proxy_port, "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n");
    wait_for_hits(hold, 1);  // the origin has answered and the hour-long wait has begun
  }
  std::optional<storage::TrafficEvent> left;
  EXPECT_TRUE(norvanta::testing::eventually(
      [&] {
        state_->session_manager->flush();
        auto session = storage::find_session(state_->db, *Uuid::parse(session_id));
        if (!session || session->traffic_event_ids.empty()) return false;
        auto loaded = storage::load_traffic_event(state_->db, session->traffic_event_ids.back());
        if (loaded && !loaded->errors.empty()) left = std::move(*loaded);
        return left.has_value();
      },
      15s));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->request.url, url);
  EXPECT_EQ(left->errors, std::vector<std::string>{"The client closed the connection before the response arrived."});
  EXPECT_EQ(origin.requests().size(), 1u);
}

// A mock is the exchange's final answer: an interim status is refused wherever a rule is stored,
// and final statuses, bodiless ones among them, are kept.
TEST_F(LiveRules, MockStatusesMustBeFinalOnCreateUpdateAndImport) {
  auto mock_rule = [](int status) {
    return rule_json("Mock " + std::to_string(status), path_contains("/m"),
                     Json::array({{{"type", "MOCK_RESPONSE"}, {"spec", {{"status", status}}}}}));
  };
  auto stored_rule = ok("create_rule", Json{{"rule", mock_rule(200)}});
  const std::string interim = "A mock cannot answer with an interim (1xx) status.";
  for (int status : {100, 101, 103}) {
    const auto name = "Mock " + std::to_string(status);
    auto updated = mock_rule(status);
    updated["id"] = stored_rule["id"];
    const struct {
      std::string command;
      Json args;
      std::string message;
      std::string detail;
    } refusals[] = {
        {"create_rule", {{"rule", mock_rule(status)}}, "That rule isn't valid.", interim},
        {"update_rule", {{"rule", updated}}, "That rule isn't valid.", interim},
        {"import_rules",
         {{"export", {{"version", 1}, {"rules", Json::array({mock_rule(200), mock_rule(status)})}}}},
         "Some rules in that file could not be imported.",
         "rule 2 (\"" + name + "\"): " + interim},
    };
    for (const auto& refusal : refusals) {
      auto reply = call(refusal.command, refusal.args);
      ASSERT_FALSE(reply.ok()) << refusal.command << " " << status;
      EXPECT_EQ(reply.body, (Json{{"message", refusal.message}, {"technical_detail", refusal.detail}}))
          << refusal.command << " " << status;
    }
  }
  auto rules = ok("list_rules");
  ASSERT_EQ(rules.size(), 1u);  // nothing of a refused file was stored
  EXPECT_EQ(rules[0]["actions"][0]["spec"]["status"], 200);

  for (int status : {200, 204, 304}) {
    auto created = ok("create_rule", Json{{"rule", mock_rule(status)}});
    EXPECT_EQ(created["actions"][0]["spec"]["status"], status);
    auto updated = mock_rule(status);
    updated["id"] = stored_rule["id"];
    EXPECT_EQ(ok("update_rule", Json{{"rule", updated}})["actions"][0]["spec"]["status"], status);
    EXPECT_EQ(ok("import_rules", Json{{"export", {{"version", 1}, {"rules", Json::array({mock_rule(status)})}}}}), 1);
  }
}

TEST_F(LiveRules, ADelayWhoseClientLeftGivesTheConnectionUpAtOnce) {
  constexpr std::uint64_t kClients = 100;
  auto hold = create(
      rule_json("Hold", path_contains("/held"), Json::array({{{"type", "DELAY"}, {"ms", 3600000}}}), 0, "REQUEST"));
  start_proxy();
  EXPECT_EQ(curl({origin.url("/warm")}).out, "origin:/warm");  // the proxy's threads and pools are up
  const auto before = open_descriptors();
  {
    std::vector<std::unique_ptr<FileDescriptor>> clients;
    const auto request = "GET " + origin.url("/held") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    for (std::uint64_t i = 0; i < kClients; ++i) clients.push_back(send_from_new_client(proxy_port, request));
    wait_for_hits(hold, kClients);  // every request has reached its hour-long delay
  }  // and every client leaves
  EXPECT_TRUE(descriptors_back_to(before, 15s));
  std::optional<storage::NetworkSession> session;
  EXPECT_TRUE(norvanta::testing::eventually(
      [&] {
        state_->session_manager->flush();
        session = storage::find_session(state_->db, *Uuid::parse(session_id)).value();
        return session->metadata.error_count == kClients;
      },
      15s));
  auto left = storage::load_traffic_event(state_->db, session->traffic_event_ids.back());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->errors, std::vector<std::string>{"The client closed the connection before the response arrived."});
  EXPECT_TRUE(origin.requests().size() == 1);  // the warm-up only
}

// What a client reads within `limit`: true once the proxy has ended the connection (end of
// stream or reset), false when it is still open at the end. `received` gathers what came.
bool read_until_closed(int fd, std::string& received, std::chrono::milliseconds limit,
                       const std::function<bool(const std::string&)>& enough = {}) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (enough && enough(received)) return false;
    pollfd ready{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(1, left.count()))) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return false;
}

// A throttled body whose client has left ends at once rather than when the body is through. The
// clients end their sending side once the first slice has come: the proxy's further slices would
// still be accepted, so only noticing the client's end during the pauses gives the connection up
// before the 3000 one-second slices are written. Whichever phase the rule paces, the body is the
// response's.
TEST_F(LiveRules, AThrottleWhoseClientLeftGivesTheConnectionUpAtOnce) {
  constexpr int kClients = 10;
  create(rule_json("Trickle", path_contains("/big"), Json::array({{{"type", "THROTTLE"}, {"bytes_per_sec", 1}}})));
  start_proxy();
  EXPECT_EQ(curl({origin.url("/warm")}).out, "origin:/warm");
  const auto before = open_descriptors();
  {
    std::vector<std::unique_ptr<FileDescriptor>> clients;
    const auto request = "GET " + origin.url("/big") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < kClients; ++i) clients.push_back(send_from_new_client(proxy_port, request));
    for (auto& client : clients) {
      std::string received;
      const auto has_body_begun = [](const std::string& text) {
        const auto head_end = text.find("\r\n\r\n");
        return head_end != std::string::npos && text.size() > head_end + 4;
      };
      EXPECT_FALSE(read_until_closed(client->get(), received, 15s, has_body_begun)) << received;
      ASSERT_TRUE(has_body_begun(received)) << received;
      ::shutdown(client->get(), SHUT_WR);
    }
    const auto until = Clock::now() + 15s;  // for all of them together
    for (auto& client : clients) {
      std::string rest;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      EXPECT_TRUE(read_until_closed(client->get(), rest, std::max(left, 100ms)))
          << "still open after " << rest.size() << " more bytes";
      EXPECT_LT(rest.size(), 20u);
    }
  }
  EXPECT_TRUE(descriptors_back_to(before, 15s));
  EXPECT_TRUE(norvanta::testing::eventually(
      [&] {
        state_->session_manager->flush();
        return storage::find_session(state_->db, *Uuid::parse(session_id))->metadata.error_count ==
               static_cast<std::uint64_t>(kClients);
      },
      15s));
}

}  // namespace
}  // namespace norvanta::rules
