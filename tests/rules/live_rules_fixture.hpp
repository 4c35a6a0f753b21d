#pragma once
// The live-rules fixture: rules managed through the bridge's dispatcher (the same road as
// POST /api/<command>), the proxy started by `start_proxy`, real clients sending through it to
// real loopback origins, and the stored capture read back.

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

namespace norvanta::rules::live_testing {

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
inline Json rule_json(std::string name, Json conditions, Json actions, int priority = 0, std::string scope = "BOTH") {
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

inline Json path_contains(std::string value) {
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

  // `limit`: curl's own limit on the whole transfer.
  ProcessResult curl(std::vector<std::string> args, std::chrono::seconds limit = 20s) {
    std::vector<std::string> argv{"/usr/bin/curl", "-q", "-sS", "--max-time", std::to_string(limit.count()),
                                  "-x", proxy_url};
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

}  // namespace norvanta::rules::live_testing
