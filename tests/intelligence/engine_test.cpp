// The engine's passes over exchanges stored in a real, migrated SQLite file: which events a pass
// reads, and which of them may count against the site.

#include "event_fixture.hpp"
#include "intelligence/engine.hpp"
#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace norvanta::intelligence {
namespace {

using testing::ExchangeSpec;
using testing::exchange;

class EngineTest : public ::testing::Test {
 protected:
  storage::TrafficEvent stored(const Uuid& session, ExchangeSpec spec, std::vector<std::string> rule_effects = {}) {
    spec.session = session;
    auto e = exchange(spec);
    e.rule_effects = std::move(rule_effects);
    store.save(e);
    return e;
  }

  // What a finding says, without the ids and times that differ between runs.
  static std::vector<std::string> texts(const FindingList& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) {
      std::string text = f.title + " | " + f.summary + " | " + std::to_string(f.occurrence_count) + " | " +
                         std::to_string(f.related_request_ids.size());
      for (const auto& fact : f.facts) text += " | " + fact;
      if (f.confidence) text += " | " + std::to_string(f.confidence->score);
      out.push_back(std::move(text));
    }
    return out;
  }

  storage::testing::TrafficDatabase store;
};

// A token refresh and the 401 just after it, at the given offset from the fixture's start.
std::pair<ExchangeSpec, ExchangeSpec> refresh_then_401(std::int64_t at_ms) {
  return {{.method = "POST", .url = "http://api.test/oauth/token", .at_ms = at_ms, .total_ms = 200.0},
          {.url = "http://api.test/me", .status = 401, .at_ms = at_ms + 1200, .total_ms = 20.0}};
}

TEST_F(EngineTest, AnOldRequestIsAnalysedWithItsNeighboursByTime) {
  const Uuid alone = store.add_session("the pair alone");
  const auto [refresh, failing] = refresh_then_401(0);
  stored(alone, refresh);
  const auto target_alone = stored(alone, failing);
  auto expected = analyze_request_findings(store.db, target_alone.id);
  ASSERT_TRUE(expected) << expected.error().display();
  ASSERT_EQ(expected->size(), 1u);
  EXPECT_EQ(expected->front().related_request_ids.size(), 2u);  // the 401 and the refresh

  // The same pair, followed a minute later by 500 newer exchanges: the pair is not among them.
  const Uuid busy = store.add_session("the pair, then 500 more");
  stored(busy, refresh);
  const auto target = stored(busy, failing);
  for (int i = 0; i < 500; ++i) stored(busy, {.url = "http://api.test/later", .at_ms = 90'000 + i * 10});
  auto old = analyze_request_findings(store.db, target.id);
  ASSERT_TRUE(old) << old.error().display();
  EXPECT_EQ(texts(*old), texts(*expected));

  // A neighbour 30 s away still counts; one further away does not reach the window.
  auto near = load_events_near(store.db, busy, target.request.timestamp, kRequestPassWindow);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->size(), 2u);
  EXPECT_EQ(near->front().id, target.id);  // newest first
}

TEST_F(EngineTest, RuleAnswersAndTunnelsAreNoEvidenceAgainstTheSite) {
  // Thresholds at their defaults: slow from 1000 ms, so 1500 ms and more makes a slow endpoint.
  auto session_with = [&](bool rules) {
    const Uuid s = store.add_session(rules ? "with rules" : "without rules");
    auto effects = [&](std::string text) { return rules ? std::vector<std::string>{std::move(text)} : std::vector<std::string>{}; };
    std::vector<storage::TrafficEvent> answered;  // by a rule: nothing of them is the site's
    for (int i = 0; i < 2; ++i) {
      answered.push_back(stored(s, {.url = "https://ads.test/banner", .status = 403, .at_ms = i * 100, .total_ms = 1.0},
                                effects("Blocked by rule: \"Ads\"")));
      answered.push_back(stored(s, {.url = "https://api.test/teapot", .status = 418, .at_ms = 200 + i * 100, .total_ms = 1.0},
                                effects("Mocked by rule: \"Teapot\"")));
      // Delayed by a rule: the response is the site's, its time is not.
      stored(s, {.url = "https://api.test/late", .at_ms = 400 + i * 100, .total_ms = 2500.0},
             effects("Delayed 2500ms by rule: \"Slow down\""));
    }
    for (int i = 0; i < 2; ++i) {
      stored(s, {.method = "CONNECT", .url = "https://tunnel.test:443", .at_ms = 600 + i * 100, .total_ms = 60000.0});
    }
    for (int i = 0; i < 4; ++i) stored(s, {.url = "https://api.test/fine", .at_ms = 800 + i * 100, .total_ms = 5.0});
    return std::pair{s, answered};
  };

  const auto [with_rules, answered] = session_with(true);
  auto findings = analyze_session_findings(store.db, with_rules);
  ASSERT_TRUE(findings) << findings.error().display();
  for (const auto& f : *findings) {
    for (const auto& e : answered) {
      EXPECT_NE(f.request_id, std::optional<Uuid>(e.id)) << f.title;
      EXPECT_EQ(std::count(f.related_request_ids.begin(), f.related_request_ids.end(), e.id), 0) << f.title;
    }
    for (std::string_view named : {"banner", "teapot", "late", "CONNECT", "tunnel", "error rate"}) {
      EXPECT_EQ(f.title.find(named), std::string::npos) << f.title;
    }
  }
  for (const auto& e : answered) {
    auto about = analyze_request_findings(store.db, e.id);
    ASSERT_TRUE(about);
    EXPECT_TRUE(about->empty()) << e.request.url << ": " << (about->empty() ? "" : about->front().title);
  }

  // Without the rules the same responses are the site's, and are reported as they always were.
  const auto [without_rules, unused] = session_with(false);
  auto plain = analyze_session_findings(store.db, without_rules);
  ASSERT_TRUE(plain);
  std::set<std::string> titles;
  for (const auto& f : *plain) titles.insert(f.title);
  for (std::string_view title :
       {"HTTP 403 on GET /banner", "Slow request: GET /late", "Elevated overall error rate",
        "High error rate on GET /banner", "High error rate on GET /teapot", "Consistently slow endpoint: GET /late"}) {
    EXPECT_TRUE(titles.contains(std::string(title))) << title;
  }
  for (const auto& title : titles) {
    EXPECT_EQ(title.find("CONNECT"), std::string::npos) << title;
    EXPECT_EQ(title.find("tunnel"), std::string::npos) << title;
  }
}

// A client that leaves (a cancelled download, a page closed mid-load) ends its exchange as a
// transport failure with one of the proxy's texts; it is no evidence against the site, while a
// connection the origin refused still is.
TEST_F(EngineTest, ExchangesTheirClientsLeftAreNoEvidenceAgainstTheSite) {
  const Uuid s = store.add_session("left by clients");
  auto failed = [&](ExchangeSpec spec, std::string error) {
    spec.session = s;
    spec.error_state = storage::ErrorState::TransportFailure;
    auto e = exchange(spec);
    e.errors = {std::move(error)};
    store.save(e);
    return e;
  };
  const std::vector<storage::TrafficEvent> left = {
      failed({.url = "https://api.test/stall", .at_ms = 0, .size = 1000},
             "The client closed the connection before the whole response was relayed."),
      failed({.url = "https://api.test/wait", .status = std::nullopt, .at_ms = 100},
             "The client closed the connection before the response arrived."),
      failed({.url = "https://api.test/relay", .status = 500, .at_ms = 200}, "Failed to relay the response to the client."),
      failed({.url = "https://api.test/secure", .status = 404, .at_ms = 300},
             "Failed to relay the decrypted response to the client."),
      // An upload its client abandoned mid-body, by close or by reset.
      failed({.method = "POST", .url = "https://api.test/upload", .status = std::nullopt, .at_ms = 350},
             "The client closed the connection before the whole request was sent."),
  };
  failed({.url = "https://api.test/refused", .status = std::nullopt, .at_ms = 400},
         "Failed to connect to api.test:443: Connection refused");
  for (int i = 0; i < 3; ++i) stored(s, {.url = "https://api.test/fine", .at_ms = 500 + i * 100, .total_ms = 5.0});

  auto findings = analyze_session_findings(store.db, s);
  ASSERT_TRUE(findings) << findings.error().display();
  std::map<std::string, std::vector<std::string>> facts;
  for (const auto& f : *findings) {
    facts[f.title] = f.facts;
    for (const auto& e : left) {
      EXPECT_NE(f.request_id, std::optional<Uuid>(e.id)) << f.title;
      EXPECT_EQ(std::count(f.related_request_ids.begin(), f.related_request_ids.end(), e.id), 0) << f.title;
    }
  }
  EXPECT_EQ(facts["Connection establishment issue on GET /refused"],
            std::vector<std::string>{"GET /refused failed at the transport level (connection reset, timeout, or DNS "
                                     "failure) before a response was received."});
  // One failure among the four exchanges of the site.
  EXPECT_EQ(facts["Elevated overall error rate"],
            std::vector<std::string>{"1 of 4 requests failed (HTTP error status or transport failure)."});
  for (const auto& e : left) {
    auto about = analyze_request_findings(store.db, e.id);
    ASSERT_TRUE(about);
    EXPECT_TRUE(about->empty()) << e.request.url << ": " << (about->empty() ? "" : about->front().title);
  }
}

}  // namespace
}  // namespace norvanta::intelligence
