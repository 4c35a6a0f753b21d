// Intelligence over traffic captured for real: the proxy started by `start_proxy` records what
// curl sends through it to a loopback origin, rules are managed through the bridge's dispatcher,
// and the analyses and generators are called as the interface calls them.

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "proxy/proxy_harness.hpp"
#include "storage/session_repository.hpp"
#include "support/eventually.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

namespace norvanta::commands {
namespace {

using namespace std::chrono_literals;
using proxy::testing::LocalOrigin;
using proxy::testing::OriginRequest;
using proxy::testing::ok_reply;
using boost::asio::ip::tcp;

Json rule_json(std::string name, std::string path, Json action) {
  return Json{{"id", "00000000-0000-0000-0000-000000000000"},
              {"name", std::move(name)},
              {"enabled", true},
              {"priority", 0},
              {"match_scope", "BOTH"},
              {"condition_group",
               {{"logic", "MATCH_ALL"},
                {"conditions", Json::array({{{"field", {{"field", "PATH"}}}, {"operator", "CONTAINS"}, {"value", path}}})}}},
              {"actions", Json::array({std::move(action)})},
              {"created_at", "2025-01-01T00:00:00Z"},
              {"updated_at", "2025-01-01T00:00:00Z"}};
}

class LiveCapture : public testing::CommandFixture {
 protected:
  // Starts the proxy into a new session and returns the session's id.
  std::string start_recording(const std::string& name) {
    session_id = ok("create_session", Json{{"name", name}})["id"];
    auto status = ok("start_proxy", Json{{"port", 0}, {"sessionId", session_id}, {"enableHttpsInspection", false}});
    proxy_url = "http://" + status["address"].get<std::string>();
    return session_id;
  }

  void curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/curl", "-q", "-sS", "-o", "/dev/null", "--max-time", "20", "-x", proxy_url};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = proxy::testing::run_process(argv);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }

  // Waits until the session holds `count` records of each of the paths (or "CONNECT" for
  // tunnels), then stops the proxy.
  void stop_recording(const std::vector<std::string>& paths, int count) {
    norvanta::testing::eventually(
        [&] {
          state_->session_manager->flush();
          std::map<std::string, int> seen;
          for (const auto& e : events()) ++seen[path_of(e)];
          return std::all_of(paths.begin(), paths.end(), [&](const std::string& p) { return seen[p] >= count; });
        },
        15s);
    ok("stop_proxy");
  }

  // The origin path of a recorded exchange, or "CONNECT" for a tunnel.
  std::string path_of(const Json& event) const {
    if (event["request"]["method"] == "CONNECT") return "CONNECT";
    const std::string url = event["request"]["url"];
    return url.substr(std::min(url.size(), origin.url().size() - 1));
  }

  Json events() {
    return ok("list_traffic_events", {{"args", {{"session_id", session_id}, {"filter_text", ""}, {"sort_field", "timestamp"},
                                                {"sort_direction", "asc"}, {"offset", 0}, {"limit", 100}}}})["events"];
  }

  boost::asio::io_context io;
  std::string session_id;
  std::string proxy_url;
  LocalOrigin origin{[](const OriginRequest& request, bool&) {
    if (request.parsed.target.starts_with("/api/user")) {
      return ok_reply(R"({"name":"Ada","id":7})", "Content-Type: application/json\r\n");
    }
    // A download that stalls: 1,000 of the 100,000 bytes announced, then nothing.
    if (request.parsed.target == "/stall") {
      return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 's');
    }
    if (request.parsed.target == "/err") return std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    return ok_reply("origin:" + request.parsed.target, "Content-Type: text/plain\r\n");
  }};
};

// The same traffic recorded with a Block rule and a Mock rule, then without them; tunnels in both.
TEST_F(LiveCapture, RuleAnswersAndTunnelsAreNotBlamedOnTheSite) {
  // Every exchange is "slow" at 1 ms, so that a tunnel's lifetime would show as a slow endpoint.
  ok("set_metric_thresholds", {{"thresholds", {{"slow_ms", 1.0}, {"large_bytes", 1048576}, {"error_status_min", 400}}}});
  auto record = [&](const std::string& name) {
    start_recording(name);
    for (int i = 0; i < 2; ++i) {
      curl({origin.url("/ads/banner")});
      curl({origin.url("/teapot")});
      curl({"-p", origin.url("/through/tunnel")});  // a CONNECT tunnel carrying the request
      curl({origin.url("/fine")});
    }
    stop_recording({"/ads/banner", "/teapot", "CONNECT", "/fine"}, 2);
    const Json findings = ok("analyze_session", {{"sessionId", session_id}});
    std::map<std::string, std::string> path_of_id;
    for (const auto& e : events()) path_of_id[e["id"]] = path_of(e);
    std::set<std::string> named;  // paths and titles the findings name
    for (const auto& f : findings) {
      named.insert(f["title"].get<std::string>());
      if (f["request_id"].is_string()) named.insert(path_of_id[f["request_id"]]);
      for (const auto& id : f["related_request_ids"]) named.insert(path_of_id[id]);
    }
    return named;
  };

  const std::string block = ok("create_rule", Json{{"rule", rule_json("Ads", "/ads", {{"type", "BLOCK"}})}})["id"];
  const std::string mock =
      ok("create_rule", Json{{"rule", rule_json("Teapot", "/teapot",
                                                {{"type", "MOCK_RESPONSE"},
                                                 {"spec", {{"status", 418}, {"headers", Json::array()},
                                                           {"body", "short and stout"}, {"content_type", "text/plain"}}}})}})["id"];
  const auto with_rules = record("with rules");
  for (const auto& name : with_rules) {
    for (std::string_view blamed : {"/ads", "/teapot", "CONNECT", "error rate"}) {
      EXPECT_EQ(name.find(blamed), std::string::npos) << name;
    }
  }
  EXPECT_TRUE(with_rules.contains("/fine"));  // the site's own exchanges are still judged

  ok("delete_rule", {{"id", block}});
  ok("delete_rule", {{"id", mock}});
  const auto without_rules = record("without rules");
  EXPECT_TRUE(without_rules.contains("/ads/banner"));
  EXPECT_TRUE(without_rules.contains("/teapot"));
  EXPECT_TRUE(without_rules.contains("Missing Cache-Control on GET /ads/banner"));
  for (const auto& name : without_rules) EXPECT_EQ(name.find("CONNECT"), std::string::npos) << name;
}

// A download the client gives up on is the client's doing: no finding blames the site for it, and
// the figures count it once, as failed. A connection the origin refuses is still the site's.
TEST_F(LiveCapture, ADownloadTheClientGivesUpOnIsNotBlamedOnTheSite) {
  tcp::acceptor closed_port(io);
  const auto refused = proxy::testing::listen_on_loopback(closed_port);
  closed_port.close();
  start_recording("given up");
  const auto given_up = proxy::testing::run_process(
      {"/usr/bin/curl", "-q", "-sS", "-o", "/dev/null", "--max-time", "2", "-x", proxy_url, origin.url("/stall")});
  EXPECT_EQ(given_up.exit_code, 28) << "curl should have timed out: " << given_up.err;
  curl({origin.url("/fine")});
  curl({origin.url("/fine")});
  curl({origin.url("/err")});
  curl({"http://127.0.0.1:" + std::to_string(refused) + "/refused"});
  stop_recording({"/stall", "/fine", "/err"}, 1);

  const Json findings = ok("analyze_session", {{"sessionId", session_id}});
  std::string stalled_id;
  for (const auto& e : events()) {
    if (path_of(e) == "/stall") stalled_id = e["id"];
  }
  ASSERT_FALSE(stalled_id.empty());
  std::map<std::string, Json> by_title;
  for (const auto& f : findings) {
    by_title[f["title"]] = f;
    EXPECT_NE(f["request_id"], stalled_id) << f["title"];
    for (const auto& id : f["related_request_ids"]) EXPECT_NE(id, stalled_id) << f["title"];
    EXPECT_EQ(f["title"].get<std::string>().find("/stall"), std::string::npos) << f["title"];
  }
  ASSERT_TRUE(by_title.contains("HTTP 500 on GET /err")) << findings.dump();
  EXPECT_EQ(by_title["HTTP 500 on GET /err"]["facts"], Json::array({"1 request to GET /err returned HTTP 500."}));
  ASSERT_TRUE(by_title.contains("Connection establishment issue on GET /refused")) << findings.dump();
  ASSERT_TRUE(by_title.contains("Elevated overall error rate"));
  EXPECT_EQ(by_title["Elevated overall error rate"]["facts"],
            Json::array({"2 of 4 requests failed (HTTP error status or transport failure)."}));
  EXPECT_TRUE(ok("analyze_request", {{"requestId", stalled_id}}).empty());

  const Json summary = ok("get_performance_summary", {{"query", {{"session_id", session_id}}}});
  EXPECT_EQ(summary["total_requests"], 5);
  EXPECT_EQ(summary["successful_requests"], 2);
  EXPECT_EQ(summary["failed_requests"], 3);  // the 500, the refused connection and the download given up
  EXPECT_EQ(summary["in_flight_requests"], 0);
}

TEST_F(LiveCapture, AGeneratedPytestFilePassesAgainstTheOrigin) {
  start_recording("pytest");
  curl({origin.url("/api/user?id=7")});
  stop_recording({"/api/user?id=7"}, 1);
  const Json tests = ok("generate_test_from_request", {{"requestId", events()[0]["id"]}});

  norvanta::testing::TempDir dir;
  const auto file = dir.path() / "test_captured.py";
  std::ofstream(file) << tests["pytest"].get<std::string>() << "\n";
  auto run = proxy::testing::run_process({"/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider", file.string()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err << tests["pytest"].get<std::string>();
  EXPECT_NE(run.out.find("1 passed"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace norvanta::commands
