#include "rules/engine.hpp"

#include <gtest/gtest.h>

#include "rule_fixtures.hpp"

namespace norvanta::rules {
namespace {

using namespace testing;

RuleContext get(std::string url, std::string host, std::string path) {
  RuleContext c;
  c.method = "GET";
  c.url = std::move(url);
  c.scheme = "http";
  c.host = std::move(host);
  c.path = std::move(path);
  c.port = 80;
  return c;
}

RuleContext example() { return get("http://example.com:80/api/items", "example.com", "/api/items"); }

RuleEvaluation run(std::vector<Rule> rules, RulePhase phase = RulePhase::RequestPhase,
                   RuleContext context = example()) {
  RuleEngine engine;
  engine.set_rules(std::move(rules));
  return engine.evaluate(phase, std::move(context));
}

TEST(RuleEngine, EmptyEngineForwards) {
  RuleEngine engine;
  EXPECT_TRUE(engine.is_empty());
  auto result = engine.evaluate(RulePhase::RequestPhase, example());
  EXPECT_EQ(result.disposition, RuleDisposition(disposition::Forward{}));
  EXPECT_TRUE(result.matched_rule_ids.empty());
  EXPECT_TRUE(result.rule_effects.empty());
  EXPECT_FALSE(result.delay_ms || result.throttle_bytes_per_sec || result.body_replacement);
}

TEST(RuleEngine, DisabledRulesAreNotInstalled) {
  auto rule = path_rule("off", "/api", {action::Block{}});
  rule.enabled = false;
  RuleEngine engine;
  engine.set_rules({rule});
  EXPECT_TRUE(engine.is_empty());
}

TEST(RuleEngine, OrderIsPriorityThenId) {
  auto low = path_rule("low", "/api", {action::Delay{1}}, -5);
  auto high = path_rule("high", "/api", {action::Delay{2}}, 10);
  auto tie_a = path_rule("a", "/api", {action::Delay{3}}, 0);
  auto tie_b = path_rule("b", "/api", {action::Delay{4}}, 0);
  tie_a.id = *Uuid::parse("00000000-0000-4000-8000-000000000002");
  tie_b.id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  auto result = run({low, tie_a, high, tie_b});
  EXPECT_EQ(result.matched_rule_ids, (std::vector<Uuid>{high.id, tie_b.id, tie_a.id, low.id}));
}

TEST(RuleEngine, PhasesAndScopes) {
  auto both_block = path_rule("B", "/api", {action::Block{}});
  auto response = run({both_block}, RulePhase::ResponsePhase);
  EXPECT_EQ(response.disposition, RuleDisposition(disposition::Forward{}));
  EXPECT_EQ(response.rule_effects, (std::vector<std::string>{"Block only applies before a request reaches "
                                                             "its destination (rule: \"B\")"}));

  auto response_only = path_rule("R", "/api", {action::Delay{5}}, 0, MatchScope::Response);
  EXPECT_TRUE(run({response_only}).matched_rule_ids.empty());
  EXPECT_EQ(run({response_only}, RulePhase::ResponsePhase).delay_ms, 5u);
}

TEST(RuleEngine, BlockEndsTheEvaluation) {
  auto rule =
      path_rule("Ads", "/api",
                {action::ModifyRequestHeaders{{{HeaderOp::Kind::Add, "X-A", "1"}}}, action::Block{}, action::Delay{9}});
  auto later = path_rule("later", "/api", {action::Delay{1}}, -1);
  auto result = run({rule, later});
  EXPECT_EQ(result.disposition, RuleDisposition(disposition::Block{403}));
  EXPECT_EQ(result.header_ops.size(), 1u);
  EXPECT_FALSE(result.delay_ms);
  EXPECT_EQ(result.matched_rule_ids, std::vector<Uuid>{rule.id});
  EXPECT_EQ(result.rule_effects,
            (std::vector<std::string>{"Modified request headers by rule: \"Ads\"", "Blocked by rule: \"Ads\""}));
}

TEST(RuleEngine, DelaysThrottlesAndBodiesCombine) {
  auto result = run({path_rule("d1", "/api", {action::Delay{200}, action::Throttle{2048}}, 2),
                     path_rule("d2", "/api", {action::Delay{500}, action::Throttle{1024}}, 1)},
                    RulePhase::ResponsePhase);
  EXPECT_EQ(result.delay_ms, 500u);
  EXPECT_EQ(result.throttle_bytes_per_sec, 1024u);
  EXPECT_EQ(result.rule_effects[0], "Delayed 200ms by rule: \"d1\"");
  EXPECT_EQ(result.rule_effects[1], "Throttled to 2048 bytes/sec by rule: \"d1\"");

  auto bodies = run({path_rule("b1", "/api", {action::ModifyResponseBody{{"first", std::nullopt}}}, 2),
                     path_rule("b2", "/api", {action::ModifyResponseBody{{"second", std::nullopt}}}, 1)},
                    RulePhase::ResponsePhase);
  EXPECT_EQ(bodies.body_replacement->content, "second");
}

TEST(RuleEngine, AThrottleOfOneByteReadsInTheSingular) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {1, "Throttled to 1 byte/sec by rule: \"t\""},
      {0, "Throttled to 0 bytes/sec by rule: \"t\""},
      {2, "Throttled to 2 bytes/sec by rule: \"t\""},
  };
  for (const auto& [rate, effect] : cases) {
    auto result = run({path_rule("t", "/api", {action::Throttle{rate}})}, RulePhase::ResponsePhase);
    EXPECT_EQ(result.rule_effects, std::vector<std::string>{effect}) << rate;
  }
}

// A rule that matched in the request phase has waited and set the pace there: in the response
// phase its delay and throttle add nothing, while its other actions and other rules' still count.
TEST(RuleEngine, DelayAndThrottleActOncePerExchange) {
  auto both = path_rule("both", "/api",
                        {action::Delay{1000}, action::Throttle{4096},
                         action::ModifyResponseHeaders{{{HeaderOp::Kind::Add, "X-B", "1"}}}},
                        2);
  auto response_only = path_rule("later", "/api", {action::Delay{300}}, 1, MatchScope::Response);
  RuleEngine engine;
  engine.set_rules({both, response_only});
  auto request = engine.evaluate(RulePhase::RequestPhase, example());
  EXPECT_EQ(request.delay_ms, 1000u);
  EXPECT_EQ(request.throttle_bytes_per_sec, 4096u);

  auto response = engine.evaluate(RulePhase::ResponsePhase, example(), request.matched_rule_ids);
  EXPECT_EQ(response.matched_rule_ids, (std::vector<Uuid>{both.id, response_only.id}));
  EXPECT_EQ(response.delay_ms, 300u);
  EXPECT_FALSE(response.throttle_bytes_per_sec);
  EXPECT_EQ(response.header_ops.size(), 1u);
  EXPECT_EQ(response.rule_effects, (std::vector<std::string>{"Modified response headers by rule: \"both\"",
                                                             "Delayed 300ms by rule: \"later\""}));
  // Without a request phase before it (another exchange), the same rule acts in full.
  EXPECT_EQ(engine.evaluate(RulePhase::ResponsePhase, example()).throttle_bytes_per_sec, 4096u);
}

TEST(RuleEngine, MockCarriesItsOwnSpec) {
  MockResponseSpec spec{418, {}, "{}", "application/json"};
  auto result = run({path_rule("M", "/api", {action::MockResponse{spec}})});
  ASSERT_TRUE(std::holds_alternative<disposition::Mock>(result.disposition));
  EXPECT_EQ(std::get<disposition::Mock>(result.disposition).spec, spec);
  EXPECT_EQ(result.rule_effects, std::vector<std::string>{"Mocked by rule: \"M\""});
}

TEST(RuleEngine, Redirects) {
  auto bad = path_rule("bad", "/api", {action::Redirect{"/relative"}, action::Delay{7}});
  auto skipped = run({bad});
  EXPECT_EQ(skipped.disposition, RuleDisposition(disposition::Forward{}));
  EXPECT_EQ(skipped.delay_ms, 7u);
  EXPECT_EQ(skipped.rule_effects[0],
            "Redirect target \"/relative\" is not a well-formed absolute URL "
            "\u2014 rule skipped (rule: \"bad\")");

  // The target still matches: the second pass finds it visited and ends.
  auto self = path_rule("self", "/api", {action::Redirect{"http://mirror.test/api/items"}});
  auto looped = run({self});
  EXPECT_EQ(looped.disposition, RuleDisposition(disposition::Redirect{"http://mirror.test/api/items"}));
  EXPECT_EQ(looped.matched_rule_ids, (std::vector<Uuid>{self.id, self.id}));
  EXPECT_EQ(looped.rule_effects, std::vector<std::string>{"Redirected by rule: \"self\""});

  // A header rule before the redirect matches again in the second pass; the
  // later pass sees the rewritten host.
  auto headers = path_rule("hdr", "/api", {action::ModifyRequestHeaders{{{HeaderOp::Kind::Add, "X", "1"}}}}, 5);
  auto move = make_rule("move", {condition(FieldKind::Host, ConditionOperator::Equals, "example.com")},
                        {action::Redirect{"HTTPS://other.test/api"}});
  auto on_target = make_rule("on target",
                             {condition(FieldKind::Host, ConditionOperator::Equals, "other.test"),
                              condition(FieldKind::Port, ConditionOperator::Equals, "443"),
                              condition(FieldKind::Scheme, ConditionOperator::Equals, "https")},
                             {action::Delay{3}}, -5);
  auto moved = run({headers, move, on_target});
  EXPECT_EQ(moved.header_ops.size(), 2u);
  EXPECT_EQ(moved.delay_ms, 3u);
  EXPECT_EQ(moved.disposition, RuleDisposition(disposition::Redirect{"HTTPS://other.test/api"}));

  // Where the request cannot leave its target (a decrypted tunnel) the same rules run one pass
  // against the request's own target: the header once, no sentence for the redirect, no rule of
  // the target; the disposition still tells the caller that a redirect matched.
  RuleEngine engine;
  engine.set_rules({headers, move, on_target});
  auto held = engine.evaluate(RulePhase::RequestPhase, example(), {}, RedirectReach::TunnelTarget);
  EXPECT_EQ(held.header_ops.size(), 1u);
  EXPECT_FALSE(held.delay_ms);
  EXPECT_EQ(held.matched_rule_ids, (std::vector<Uuid>{headers.id, move.id}));
  EXPECT_EQ(held.rule_effects, std::vector<std::string>{"Modified request headers by rule: \"hdr\""});
  EXPECT_EQ(held.disposition, RuleDisposition(disposition::Redirect{"HTTPS://other.test/api"}));
}

TEST(RuleEngine, RedirectChainsStopAfterTenPasses) {
  std::vector<Rule> rules;
  // Each pass sends the request one hop further (a later hop's rule comes first
  // in the list, so it only matches in the next pass): example.com -> h1 -> h2
  // -> ..., every target different.
  rules.push_back(make_rule("start", {condition(FieldKind::Host, ConditionOperator::Equals, "example.com")},
                            {action::Redirect{"http://h1.test/"}}));
  for (int i = 1; i <= 12; ++i) {
    rules.push_back(
        make_rule("hop" + std::to_string(i),
                  {condition(FieldKind::Host, ConditionOperator::Equals, "h" + std::to_string(i) + ".test")},
                  {action::Redirect{"http://h" + std::to_string(i + 1) + ".test/"}}, i));
  }
  auto result = run(rules);
  EXPECT_EQ(result.matched_rule_ids.size(), 10u);
  EXPECT_EQ(result.disposition, RuleDisposition(disposition::Redirect{"http://h10.test/"}));
}

TEST(RuleEngine, IsAbsoluteHttpUrl) {
  struct Case {
    const char* text;
    bool expected;
  };
  for (auto [text, expected] :
       {Case{"http://a.test/x", true}, Case{"HTTPS://a.test", true}, Case{"ftp://a.test", false},
        Case{"/relative", false}, Case{"http://", false}, Case{"mailto:x@y", false}}) {
    EXPECT_EQ(is_absolute_http_url(text), expected) << text;
  }
}

}  // namespace
}  // namespace norvanta::rules
