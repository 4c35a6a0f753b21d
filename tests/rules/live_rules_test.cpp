// Rules on live traffic, end to end: rules are managed through the bridge's
// dispatcher (the same road as POST /api/<command>), the proxy is started by
// `start_proxy`, real curl sends through it to real loopback origins (plain and
// HTTPS), and the stored capture is read back.

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "proxy/proxy_harness.hpp"
#include "storage/session_repository.hpp"
#include "storage/traffic_loader.hpp"
#include "support/environment.hpp"
#include "support/eventually.hpp"
#include "tls/upstream.hpp"

#include "core/file_descriptor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace norvanta::rules {
namespace {

using namespace std::chrono_literals;
using proxy::testing::ok_reply;
using proxy::testing::OriginRequest;
using proxy::testing::ProcessResult;
using proxy::testing::LocalOrigin;
using proxy::testing::ThrowawayCertificate;
using proxy::testing::secure_reply;
using Clock = std::chrono::steady_clock;

// A rule as the interface sends it: id and times are placeholders that
// create_rule replaces.
Json rule_json(std::string name, Json conditions, Json actions, int priority = 0, std::string scope = "BOTH") {
  return Json{{"id", "00000000-0000-0000-0000-000000000000"},
              {"name", std::move(name)},
              {"enabled", true},
              {"priority", priority},
              {"match_scope", std::move(scope)},
              {"condition_group", {{"logic", "MATCH_ALL"}, {"conditions", std::move(conditions)}}},
              {"actions", std::move(actions)},
              {"created_at", "2025-01-01T00:00:00Z"},
              {"updated_at", "2025-01-01T00:00:00Z"}};
}

// Descriptors open in this process, the proxy's among them.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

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

Json path_contains(std::string value) {
  return Json::array({{{"field", {{"field", "PATH"}}}, {"operator", "CONTAINS"}, {"value", std::move(value)}}});
}

class LiveRules : public commands::testing::CommandFixture {
 protected:
  // Origins are verified against the throwaway certificate's roots as well.
  void SetUp() override {
    extra_roots.emplace(std::string(tls::kExtraCaFileVariable), origin_certificate.cert);
    CommandFixture::SetUp();
  }
  void TearDown() override {
    CommandFixture::TearDown();
    extra_roots.reset();
  }

  std::string create(Json rule) { return ok("create_rule", Json{{"rule", std::move(rule)}})["id"]; }

  void start_proxy(bool inspect = false) {
    if (session_id.empty()) session_id = ok("create_session", Json{{"name", "live rules"}})["id"];
    auto status = ok("start_proxy", Json{{"port", 0}, {"sessionId", session_id}, {"enableHttpsInspection", inspect}});
    std::string address = status["address"];
    proxy_url = "http://" + address;
    proxy_port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }

  ProcessResult curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/curl", "-q", "-sS", "--max-time", "20", "-x", proxy_url};
    argv.insert(argv.end(), args.begin(), args.end());
    return proxy::testing::run_process(argv);
  }
  double timed_ms(const std::vector<std::string>& args) {
    auto start = Clock::now();
    auto result = curl(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  // The stored exchange of the latest request for `url`, once it has been
  // written.
  storage::TrafficEvent stored(const std::string& url) {
    std::optional<storage::TrafficEvent> found;
    norvanta::testing::eventually(
        [&] {
          state_->session_manager->flush();
          auto session = storage::find_session(state_->db, *Uuid::parse(session_id));
          if (!session) return true;  // nothing will come
          for (auto it = session->traffic_event_ids.rbegin(); it != session->traffic_event_ids.rend(); ++it) {
            auto loaded = storage::load_traffic_event(state_->db, *it);
            if (loaded && loaded->request.url == url && loaded->response) found = std::move(*loaded);
            if (found) return true;
          }
          return false;
        },
        15s);
    if (!found) ADD_FAILURE() << "no stored exchange for " << url;
    return found.value_or(storage::TrafficEvent{});
  }

  Json rule_by_id(const std::string& id) { return ok("get_rule", Json{{"id", id}}); }
  // Waits until the rule's hit count reaches `hits` (the capture writer counts
  // on its own thread).
  Json wait_for_hits(const std::string& id, std::uint64_t hits) {
    Json rule;
    norvanta::testing::eventually(
        [&] {
          state_->session_manager->flush();
          rule = rule_by_id(id);
          return rule["hit_count"] == hits;
        },
        15s);
    return rule;
  }

  ThrowawayCertificate origin_certificate;
  std::optional<norvanta::testing::ScopedEnvironment> extra_roots;
  std::string session_id;
  std::string proxy_url;
  std::uint16_t proxy_port = 0;
  LocalOrigin origin{[](const OriginRequest& request, bool&) {
    if (request.parsed.target.starts_with("/image")) return ok_reply("PNGDATA", "Content-Type: image/png\r\n");
    if (request.parsed.target.starts_with("/big"))
      return ok_reply(std::string(3000, 'b'), "Content-Type: text/plain\r\n");
    return ok_reply("origin:" + request.parsed.target, "Content-Type: text/plain\r\nX-Origin: yes\r\n");
  }};
};

TEST_F(LiveRules, BlockAnswersWithTheThreeHeadersAndCountsHits) {
  auto headers_id =
      create(rule_json("Tagger", path_contains("/ads"),
                       Json::array({{{"type", "MODIFY_REQUEST_HEADERS"},
                                     {"ops", Json::array({{{"op", "ADD"}, {"name", "X-T"}, {"value", "1"}}})}}}),
                       5));
  auto block_id = create(rule_json("Ads", path_contains("/ads"), Json::array({{{"type", "BLOCK"}}})));
  start_proxy();
  auto url = origin.url("/ads/banner");
  auto result = curl({"-i", url});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string effects = "Modified request headers by rule: \"Tagger\"; Blocked by rule: \"Ads\"";
  const std::string body = "Blocked by Norvanta rule: \"" + effects + "\"";
  EXPECT_EQ(result.out, "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nX-Norvanta-Blocked-By: " + effects + "\r\n\r\n" + body);
  EXPECT_TRUE(origin.requests().empty());

  auto event = stored(url);
  ASSERT_TRUE(event.response);
  EXPECT_EQ(event.response->status_code, 403);
  EXPECT_EQ(event.rules_matched.size(), 2u);
  EXPECT_EQ(event.rule_effects,
            (std::vector<std::string>{"Modified request headers by rule: \"Tagger\"", "Blocked by rule: \"Ads\""}));
  auto blocked = wait_for_hits(block_id, 1);
  EXPECT_EQ(blocked["hit_count"], 1);
  EXPECT_FALSE(blocked["last_matched_at"].is_null());
  EXPECT_EQ(wait_for_hits(headers_id, 1)["hit_count"], 1);

  ok("reset_rule_statistics", Json::object());
  EXPECT_EQ(rule_by_id(block_id)["hit_count"], 0);
  EXPECT_TRUE(rule_by_id(block_id)["last_matched_at"].is_null());
}

TEST_F(LiveRules, MockAnswersWithTheSpecAsIs) {
  create(rule_json("Teapot", path_contains("/tea"),
                   Json::array({{{"type", "MOCK_RESPONSE"},
                                 {"spec",
                                  {{"status", 418},
                                   {"headers", Json::array({{{"name", "X-Mock"}, {"value", "1"}}})},
                                   {"body", "{\"tea\":true}"},
                                   {"content_type", "application/json"}}}}})));
  start_proxy();
  auto result = curl({"-i", origin.url("/tea")});
  EXPECT_EQ(result.out,
            "HTTP/1.1 418 Norvanta Mock\r\nX-Mock: 1\r\nContent-Type: "
            "application/json\r\nContent-Length: 12\r\n\r\n"
            "{\"tea\":true}");
  EXPECT_TRUE(origin.requests().empty());
}

TEST_F(LiveRules, HeaderAndBodyEditsReachBothSidesWhileTheCaptureKeepsWhatWasReceived) {
  create(rule_json(
      "Edit", path_contains("/"),
      Json::array({{{"type", "MODIFY_REQUEST_HEADERS"},
                    {"ops", Json::array({{{"op", "ADD"}, {"name", "X-Added"}, {"value", "yes"}},
                                         {{"op", "DELETE"}, {"name", "X-Secret"}}})}},
                   {{"type", "MODIFY_REQUEST_BODY"}, {"replacement", {{"content", "replaced request"}}}},
                   {{"type", "MODIFY_RESPONSE_HEADERS"},
                    {"ops", Json::array({{{"op", "REPLACE"}, {"name", "x-origin"}, {"value", "edited"}}})}},
                   {{"type", "MODIFY_RESPONSE_BODY"}, {"replacement", {{"content", "replaced response body"}}}}})));
  start_proxy();
  auto url = origin.url("/edit");
  auto result = curl({"-i", "-H", "X-Secret: s", "-H", "Content-Type: text/plain", "--data-binary", "original", url});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("X-Origin: edited\r\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Content-Length: 22\r\n"), std::string::npos) << result.out;
  EXPECT_TRUE(result.out.ends_with("\r\n\r\nreplaced response body")) << result.out;

  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].head.find("X-Added: yes\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].head.find("X-Secret"), std::string::npos);
  EXPECT_NE(requests[0].head.find("Content-Length: 16\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].body, "replaced request");

  auto event = stored(url);
  ASSERT_TRUE(event.response);
  auto has = [](const std::vector<storage::Header>& headers, std::string name, std::string value) {
    return std::find(headers.begin(), headers.end(), storage::Header{name, value}) != headers.end();
  };
  EXPECT_TRUE(has(event.request.headers, "X-Secret", "s"));
  EXPECT_TRUE(has(event.response->headers, "X-Origin", "yes"));
  // Both phases run the rule: each applies its own two actions and skips the
  // other two.
  EXPECT_EQ(event.rule_effects.size(), 8u);

  // A binary body is left alone, even though the rule matches.
  auto image = curl({origin.url("/image.png")});
  EXPECT_EQ(image.out, "PNGDATA");
}

TEST_F(LiveRules, RedirectsToPlainAndHttpsTargets) {
  LocalOrigin other{[](const OriginRequest& request, bool&) { return ok_reply("other:" + request.parsed.target); }};
  LocalOrigin secure{origin_certificate, secure_reply};
  create(rule_json("Plain", path_contains("/plain"),
                   Json::array({{{"type", "REDIRECT"}, {"to", other.url("/moved?x=1")}}})));
  create(rule_json(
      "Secure", path_contains("/secure"),
      Json::array({{{"type", "REDIRECT"}, {"to", "https://localhost:" + std::to_string(secure.port()) + "/tls"}}})));
  start_proxy();
  EXPECT_EQ(curl({origin.url("/plain")}).out, "other:/moved?x=1");
  EXPECT_EQ(curl({origin.url("/secure")}).out, "secure:/tls");
  EXPECT_TRUE(origin.requests().empty());
  // The recorded url keeps the request as the client sent it.
  EXPECT_EQ(stored(origin.url("/secure")).response->status_code, 200);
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
  struct Row {
    std::string kind;  // the action's type
    std::string scope;
    double at_least_ms;
    // Above the download without a rule by less than acting twice would add (halfway between one
    // wait and two); 0: no bound.
    double over_plain_under_ms;
  };
  const Row rows[] = {
      {"THROTTLE", "REQUEST", 6500, 0}, {"THROTTLE", "RESPONSE", 6500, 0}, {"THROTTLE", "BOTH", 6500, 0},
      {"DELAY", "REQUEST", 900, 0},     {"DELAY", "RESPONSE", 900, 0},     {"DELAY", "BOTH", 900, 1500},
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
                                         : Json{{"type", "DELAY"}, {"ms", 1000}};
    auto rule = rule_json(name, path_contains(path), Json::array({action}), 0, row.scope);
    prepared.push_back({create(rule), rule, download.url(path)});
  }
  start_proxy();
  auto timed_download = [this](const std::string& url) {
    auto start = Clock::now();
    auto result = curl({"-o", "/dev/null", "-w", "%{size_download}", url});
    return std::pair{result, std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
  };
  // The paced rows run side by side, each measuring its own download; meanwhile the others run one
  // after the other beside the same download without a rule.
  std::vector<std::future<std::pair<ProcessResult, double>>> paced(std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    if (rows[i].kind == "THROTTLE") paced[i] = std::async(std::launch::async, timed_download, prepared[i].url);
  }
  const double plain_ms = timed_download(download.url("/no-rule")).second;
  std::vector<std::pair<ProcessResult, double>> downloads(std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    if (!paced[i].valid()) downloads[i] = timed_download(prepared[i].url);
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    if (paced[i].valid()) downloads[i] = paced[i].get();
  }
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
                              : "Delayed 1000ms by rule: \"" + row.kind + " " + row.scope + "\"";
    auto event = stored(prepared[i].url);
    EXPECT_EQ(event.rule_effects, std::vector<std::string>{sentence}) << where;
    EXPECT_EQ(wait_for_hits(prepared[i].id, 1)["hit_count"], 1) << where;
    auto with_url = sample;
    with_url["url"] = prepared[i].url;
    auto tested = ok("test_rule", Json{{"rule", prepared[i].rule}, {"sample", with_url}});
    EXPECT_EQ(tested["rule_effects"], Json::array({sentence})) << where;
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
  EXPECT_TRUE(norvanta::testing::eventually([&] { return open_descriptors() <= before; }, 15s))
      << open_descriptors() << " descriptors open, " << before << " before";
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
  EXPECT_TRUE(norvanta::testing::eventually([&] { return open_descriptors() <= before; }, 15s))
      << open_descriptors() << " descriptors open, " << before << " before";
  EXPECT_TRUE(norvanta::testing::eventually(
      [&] {
        state_->session_manager->flush();
        return storage::find_session(state_->db, *Uuid::parse(session_id))->metadata.error_count ==
               static_cast<std::uint64_t>(kClients);
      },
      15s));
}

// A mock whose status carries no body is sent without one and without its framing, so the next
// response on the connection is read from its first byte.
TEST_F(LiveRules, BodylessMockStatusesKeepTheConnectionReadable) {
  for (int status : {204, 304}) {
    create(rule_json("Status " + std::to_string(status), path_contains("/s" + std::to_string(status)),
                     Json::array({{{"type", "MOCK_RESPONSE"},
                                   {"spec",
                                    {{"status", status},
                                     {"headers", Json::array({{{"name", "Content-Length"}, {"value", "7"}}})},
                                     {"body", "ignored"},
                                     {"content_type", "text/plain"}}}}})));
  }
  start_proxy();
  const std::pair<int, std::string> expected[] = {{204, "No Content"}, {304, "Norvanta Mock"}};
  for (const auto& [status, reason] : expected) {
    proxy::testing::RawClient client(proxy_port);
    client.send("GET " + origin.url("/s" + std::to_string(status)) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    client.send("GET " + origin.url("/after") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain\r\n\r\n";
    auto out = client.read_to_end();
    EXPECT_TRUE(out.starts_with(head + "HTTP/1.1 200 OK\r\n")) << out;
    EXPECT_TRUE(out.ends_with("origin:/after")) << out;
  }
}

TEST_F(LiveRules, PriorityReorderAndEnabling) {
  auto mock = [](int status) {
    return Json::array({{{"type", "MOCK_RESPONSE"}, {"spec", {{"status", status}, {"body", std::to_string(status)}}}}});
  };
  auto first = create(rule_json("First", path_contains("/p"), mock(201), 2));
  auto second = create(rule_json("Second", path_contains("/p"), mock(202), 1));
  start_proxy();
  EXPECT_EQ(curl({origin.url("/p")}).out, "201");
  ok("reorder_rules", Json{{"orderedIds", Json::array({second, first})}});
  EXPECT_EQ(curl({origin.url("/p")}).out, "202");
  ok("set_rule_enabled", Json{{"id", second}, {"enabled", false}});
  EXPECT_EQ(curl({origin.url("/p")}).out, "201");
  ok("set_all_rules_enabled", Json{{"enabled", false}});
  EXPECT_EQ(curl({origin.url("/p")}).out, "origin:/p");
  ok("set_all_rules_enabled", Json{{"enabled", true}});
  EXPECT_EQ(curl({origin.url("/p")}).out, "202");
}

TEST_F(LiveRules, RulesAreKeptAcrossARestart) {
  create(rule_json("Keep", path_contains("/kept"), Json::array({{{"type", "BLOCK"}}})));
  reopen();
  start_proxy();
  auto result = curl({"-o", "/dev/null", "-w", "%{http_code}", origin.url("/kept")});
  EXPECT_EQ(result.out, "403");
}

TEST_F(LiveRules, InsideADecryptedTunnel) {
  ok("generate_certificate");
  LocalOrigin secure{origin_certificate, secure_reply};
  auto base = "https://localhost:" + std::to_string(secure.port());
  auto block = create(rule_json("TunnelBlock", path_contains("/blocked"), Json::array({{{"type", "BLOCK"}}})));
  create(rule_json("TunnelMock", path_contains("/mocked"),
                   Json::array({{{"type", "MOCK_RESPONSE"}, {"spec", {{"status", 200}, {"body", "mocked"}}}}})));
  auto redirect =
      create(rule_json("TunnelRedirect", path_contains("/redirected"),
                       Json::array({{{"type", "REDIRECT"}, {"to", "http://elsewhere.test/"}}}), 0, "REQUEST"));
  create(rule_json("TunnelBody", path_contains("/edited"),
                   Json::array({{{"type", "MODIFY_RESPONSE_BODY"}, {"replacement", {{"content", "edited"}}}},
                                {{"type", "MODIFY_RESPONSE_HEADERS"},
                                 {"ops", Json::array({{{"op", "ADD"}, {"name", "X-Edited"}, {"value", "1"}}})}}})));
  start_proxy(true);
  const std::string ca = state_->ca_manager->ca_cert_path().string();
  auto blocked = curl({"--cacert", ca, "-i", "--suppress-connect-headers", base + "/blocked"});
  EXPECT_TRUE(blocked.out.starts_with("HTTP/1.1 403 Forbidden\r\n")) << blocked.err << blocked.out;
  EXPECT_TRUE(blocked.out.ends_with("Blocked by Norvanta rule: \"Blocked by rule: \"TunnelBlock\"\"")) << blocked.out;
  EXPECT_EQ(curl({"--cacert", ca, base + "/mocked"}).out, "mocked");
  EXPECT_EQ(curl({"--cacert", ca, base + "/redirected"}).out, "secure:/redirected");
  auto edited = curl({"--cacert", ca, "-i", "--suppress-connect-headers", base + "/edited"});
  EXPECT_TRUE(edited.out.ends_with("\r\n\r\nedited")) << edited.out;
  EXPECT_NE(edited.out.find("X-Edited: 1\r\n"), std::string::npos);

  auto event = stored(base + "/redirected");
  EXPECT_EQ(event.rule_effects, (std::vector<std::string>{"Redirected by rule: \"TunnelRedirect\"",
                                                          "Redirect rules do not apply to an already-decrypted HTTPS "
                                                          "tunnel \u2014 request "
                                                          "forwarded to its original destination instead"}));
  // Matched in the request phase and reported again with the tunnel's note: one exchange, one hit.
  EXPECT_EQ(wait_for_hits(redirect, 1)["hit_count"], 1);
  EXPECT_EQ(wait_for_hits(block, 1)["hit_count"], 1);
}

// A redirect whose target matches its rule again (two passes), and a rule matched in both phases
// and both passes: one request is one hit for each, on the plain road and inside a decrypted tunnel.
TEST_F(LiveRules, EachMatchedRuleCountsOneHitPerExchangeOnBothRoads) {
  ok("generate_certificate");
  LocalOrigin other{[](const OriginRequest& request, bool&) { return ok_reply("other:" + request.parsed.target); }};
  LocalOrigin secure{origin_certificate, secure_reply};
  auto hop = create(rule_json("Hop", path_contains("/hop"),
                              Json::array({{{"type", "REDIRECT"}, {"to", other.url("/hop/landed")}}}), 1, "REQUEST"));
  auto tag = create(rule_json(
      "Tag", path_contains("/hop"),
      Json::array({{{"type", "MODIFY_REQUEST_HEADERS"}, {"ops", Json::array({{{"op", "ADD"}, {"name", "X-T"}, {"value", "1"}}})}}})));
  start_proxy(true);
  const std::string ca = state_->ca_manager->ca_cert_path().string();
  const std::string tunnelled = "https://localhost:" + std::to_string(secure.port()) + "/hop";
  struct Road {
    std::vector<std::string> curl_args;
    std::string url;
    std::string client_sees;
  } roads[] = {
      {{origin.url("/hop")}, origin.url("/hop"), "other:/hop/landed"},
      {{"--cacert", ca, tunnelled}, tunnelled, "secure:/hop"},
  };
  std::uint64_t exchanges = 0;
  for (const auto& road : roads) {
    EXPECT_EQ(curl(road.curl_args).out, road.client_sees);
    auto event = stored(road.url);
    EXPECT_EQ(event.rules_matched.size(), 2u) << road.url;
    ++exchanges;
    // Every hit of the exchange has been submitted before it was stored.
    state_->session_manager->flush();
    EXPECT_EQ(rule_by_id(hop)["hit_count"], exchanges) << road.url;
    EXPECT_EQ(rule_by_id(tag)["hit_count"], exchanges) << road.url;
  }
}

TEST_F(LiveRules, CommandFailuresCarryTheirExactTexts) {
  struct Case {
    std::string command;
    Json args;
    std::uint16_t status;
    std::string message;
    std::string detail;
  };
  auto blank = rule_json(" ", path_contains("/"), Json::array({{{"type", "BLOCK"}}}));
  auto crlf = rule_json("a\r\nX: 1", path_contains("/"), Json::array({{{"type", "BLOCK"}}}));
  auto v2 = rule_json("v2", path_contains("/"), Json::array({{{"type", "BLOCK"}}}));
  v2["version"] = 2;
  auto bad_name = rule_json(
      "Bad", path_contains("/"),
      Json::array({{{"type", "MODIFY_REQUEST_HEADERS"}, {"ops", Json::array({{{"op", "ADD"}, {"name", "Bad Name"}, {"value", "1"}}})}}}));
  auto bad_mock = rule_json(
      "BadMock", path_contains("/"),
      Json::array({{{"type", "MOCK_RESPONSE"}, {"spec", {{"status", 200}, {"headers", Json::array({{{"name", "Bad Name"}, {"value", "1"}}})}}}}}));
  auto missing_id = rule_json("x", path_contains("/"), Json::array({{{"type", "BLOCK"}}}));
  missing_id.erase("id");
  const std::string well_formed = "6f1c2b1e-0b7e-4a55-9d3c-2f1e8d9a7b10";
  auto unknown = v2;
  unknown["version"] = 1;
  unknown["id"] = well_formed;
  const Case cases[] = {
      {"create_rule", {{"rule", blank}}, 400, "That rule isn't valid.", "rule name must not be empty"},
      {"create_rule", {{"rule", crlf}}, 400, "That rule isn't valid.", "rule name must not contain CR, LF or NUL"},
      {"update_rule", {{"rule", v2}}, 400, "That rule isn't valid.", "unsupported rule schema version: 2"},
      {"update_rule", {{"rule", unknown}}, 400, "Unable to reload the rule.", "not found"},
      {"create_rule", {{"rule", bad_name}}, 400, "That rule isn't valid.", "header name must be a valid HTTP field name"},
      {"create_rule", {{"rule", bad_mock}}, 400, "That rule isn't valid.", "header name must be a valid HTTP field name"},
      {"import_rules",
       {{"export", {{"version", 1}, {"rules", Json::array({bad_mock})}}}},
       400,
       "Some rules in that file could not be imported.",
       "rule 1 (\"BadMock\"): header name must be a valid HTTP field name"},
      // A rule the file cannot give is refused with its place in the file, not as a bad request.
      {"import_rules",
       {{"export", {{"version", 1}, {"rules", Json::array({bad_name, missing_id})}}}},
       400,
       "Some rules in that file could not be imported.",
       "rule 2 (\"x\"): missing field `id`"},
      {"create_rule", {{"rule", missing_id}}, 400, "Invalid request.", "missing field `id`"},
      {"create_rule", Json::object(), 400, "Invalid request.", "missing field `rule`"},
      {"get_rule", {{"id", "nope"}}, 400, "That request or session could not be found.", "invalid UUID: nope"},
      {"get_rule", {{"id", well_formed}}, 400, "Unable to load that rule.", "not found"},
      {"reorder_rules",
       {{"orderedIds", Json::array({well_formed, "bad"})}},
       400,
       "That request or session could not be found.",
       "invalid UUID: bad"},
      {"reset_rule_statistics",
       {{"id", "bad"}},
       400,
       "That request or session could not be found.",
       "invalid UUID: bad"},
      {"import_rules",
       {{"export", {{"version", 2}, {"rules", Json::array()}}}},
       400,
       "Some rules in that file could not be imported.",
       "unsupported rule export version: 2"},
      {"import_rules",
       {{"export", {{"version", 1}, {"rules", Json::array({v2, blank})}}}},
       400,
       "Some rules in that file could not be imported.",
       "rule 1 (\"v2\"): unsupported rule schema version: 2"},
      {"test_rule",
       {{"rule", blank},
        {"sample",
         {{"method", "GET"}, {"url", "http://a/"}, {"headers", Json::array()}, {"query_params", Json::array()}}}},
       400,
       "That rule isn't valid.",
       "rule name must not be empty"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    ASSERT_FALSE(reply.ok()) << c.command;
    EXPECT_EQ(reply.status, c.status) << c.command;
    EXPECT_EQ(reply.body, (Json{{"message", c.message}, {"technical_detail", c.detail}})) << c.command;
  }
  EXPECT_TRUE(ok("list_rules").empty());
  EXPECT_TRUE(ok("delete_rule", Json{{"id", well_formed}}).is_null());
  EXPECT_TRUE(ok("set_rule_enabled", Json{{"id", well_formed}, {"enabled", false}}).is_null());
}

TEST_F(LiveRules, CreateForcesItsOwnFieldsAndExportImportRoundTrips) {
  auto sent = rule_json("Fresh", path_contains("/f"), Json::array({{{"type", "DELAY"}, {"ms", 1}}}), 4, "REQUEST");
  sent["hit_count"] = 12;
  sent["version"] = 2;
  sent["description"] = "kept";
  auto created = ok("create_rule", Json{{"rule", sent}});
  EXPECT_NE(created["id"], sent["id"]);
  EXPECT_EQ(created["created_at"], created["updated_at"]);
  EXPECT_EQ(created["hit_count"], 0);
  EXPECT_EQ(created["version"], 1);
  EXPECT_TRUE(created["last_matched_at"].is_null());
  create(rule_json("Second", path_contains("/s"), Json::array({{{"type", "BLOCK"}}}), 1));

  auto exported = ok("export_rules");
  EXPECT_EQ(exported["version"], 1);
  ASSERT_EQ(exported["rules"].size(), 2u);
  EXPECT_EQ(ok("import_rules", Json{{"export", exported}}), 2);
  auto all = ok("list_rules");
  ASSERT_EQ(all.size(), 4u);
  auto strip = [](Json rule) {
    for (auto key : {"id", "created_at", "updated_at", "hit_count", "last_matched_at"}) rule.erase(key);
    return rule;
  };
  std::vector<Json> imported, originals;
  for (const auto& rule : all) {
    bool original = rule["id"] == exported["rules"][0]["id"] || rule["id"] == exported["rules"][1]["id"];
    (original ? originals : imported).push_back(rule);
  }
  ASSERT_EQ(imported.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(strip(imported[i]), strip(originals[i]));
    EXPECT_EQ(imported[i]["hit_count"], 0);
  }
}

TEST_F(LiveRules, TestRuleExplainsWithoutTouchingAnything) {
  auto rule = rule_json(
      "Try",
      Json::array(
          {{{"field", {{"field", "REQUEST_HEADER"}, {"name", "Authorization"}}},
            {"operator", "EQUALS"},
            {"value", "Bearer x"}},
           {{"field", {{"field", "METHOD"}}}, {"operator", "EQUALS"}, {"value", "get"}, {"case_insensitive", true}}}),
      Json::array({{{"type", "MOCK_RESPONSE"}, {"spec", {{"status", 503}}}}}));
  auto result = ok("test_rule", Json{{"rule", rule},
                                     {"sample",
                                      {{"method", "GET"},
                                       {"url", "https://api.test/x"},
                                       {"headers", Json::array({{{"name", "authorization"}, {"value", "Bearer x"}}})},
                                       {"query_params", Json::array()}}}});
  EXPECT_EQ(result, (Json{{"matched", true},
                          {"condition_results",
                           Json::array({"Authorization header matched", "Method equals \"get\" \u2014 matched"})},
                          {"disposition", "Mock response (HTTP 503)"},
                          {"rule_effects", Json::array({"Mocked by rule: \"Try\""})}}));
  EXPECT_TRUE(ok("list_rules").empty());
}

}  // namespace
}  // namespace norvanta::rules
