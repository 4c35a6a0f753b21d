#include "rules/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "core/url.hpp"

namespace norvanta::rules {
namespace {

constexpr int kMaxPasses = 10;

bool in_scope(MatchScope scope, RulePhase phase) {
  if (scope == MatchScope::Both) return true;
  return (scope == MatchScope::Request) == (phase == RulePhase::RequestPhase);
}

std::string by_rule(std::string_view what, const Rule& rule) {
  return fmt::format("{} by rule: \"{}\"", what, rule.name);
}

std::string skipped(std::string_view reason, const Rule& rule) {
  return fmt::format("{} (rule: \"{}\")", reason, rule.name);
}

// One evaluation: its result, the targets already redirected to, and whether it
// has ended.
struct Evaluation {
  RulePhase phase;
  RuleContext context;
  std::span<const Uuid> request_phase_rules;
  RedirectReach reach;
  RuleEvaluation result;
  std::set<std::string> visited;
  bool ended = false;
  bool redirected = false;

  bool request() const { return phase == RulePhase::RequestPhase; }
  // The rule's delay or throttle already acted in this exchange's request phase.
  bool acted_before(const Rule& rule) const {
    return !request() && std::find(request_phase_rules.begin(), request_phase_rules.end(), rule.id) !=
                             request_phase_rules.end();
  }

  void redirect(const std::string& to, const Rule& rule) {
    if (!is_absolute_http_url(to)) {
      result.rule_effects.push_back(skipped(fmt::format("Redirect target \"{}\" is not a well-formed "
                                                        "absolute URL \u2014 rule skipped",
                                                        to),
                                            rule));
      return;
    }
    if (reach == RedirectReach::TunnelTarget) {
      result.disposition = disposition::Redirect{to};
      return;
    }
    if (!visited.insert(to).second) {
      ended = true;
      return;
    }
    auto url = parse_url(to);
    context.scheme = url->scheme();
    context.host = std::string(url->host());
    context.port = url->port_or_default().value_or(80);
    context.path = url->pathname();
    context.url = to;
    result.disposition = disposition::Redirect{to};
    result.rule_effects.push_back(by_rule("Redirected", rule));
    redirected = true;
  }

  void apply(const RuleAction& rule_action, const Rule& rule) {
    auto& effects = result.rule_effects;
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, action::Block>) {
            if (!request())
              return effects.push_back(skipped("Block only applies before a request reaches its destination", rule));
            result.disposition = disposition::Block{403};
            effects.push_back(by_rule("Blocked", rule));
            ended = true;
          } else if constexpr (std::is_same_v<A, action::Redirect>) {
            if (!request())
              return effects.push_back(skipped("Redirect only applies before a request is forwarded", rule));
            redirect(a.to, rule);
          } else if constexpr (std::is_same_v<A, action::MockResponse>) {
            if (!request())
              return effects.push_back(skipped("Mock response only applies before a request is forwarded", rule));
            result.disposition = disposition::Mock{a.spec};
            effects.push_back(by_rule("Mocked", rule));
            ended = true;
          } else if constexpr (std::is_same_v<A, action::ModifyRequestHeaders>) {
            if (!request())
              return effects.push_back(
                  skipped("Request header modification only applies in the "
                          "request phase",
                          rule));
            result.header_ops.insert(result.header_ops.end(), a.ops.begin(), a.ops.end());
            effects.push_back(by_rule("Modified request headers", rule));
          } else if constexpr (std::is_same_v<A, action::ModifyResponseHeaders>) {
            if (request())
              return effects.push_back(
                  skipped("Response header modification only applies in the "
                          "response phase",
                          rule));
            result.header_ops.insert(result.header_ops.end(), a.ops.begin(), a.ops.end());
            effects.push_back(by_rule("Modified response headers", rule));
          } else if constexpr (std::is_same_v<A, action::ModifyRequestBody>) {
            if (!request())
              return effects.push_back(skipped("Request body modification only applies in the request phase", rule));
            result.body_replacement = a.replacement;
            effects.push_back(by_rule("Modified request body", rule));
          } else if constexpr (std::is_same_v<A, action::ModifyResponseBody>) {
            if (request())
              return effects.push_back(
                  skipped("Response body modification only applies in the "
                          "response phase",
                          rule));
            result.body_replacement = a.replacement;
            effects.push_back(by_rule("Modified response body", rule));
          } else if constexpr (std::is_same_v<A, action::Delay>) {
            if (acted_before(rule)) return;
            result.delay_ms = std::max(result.delay_ms.value_or(0), a.ms);
            effects.push_back(fmt::format("Delayed {}ms by rule: \"{}\"", a.ms, rule.name));
          } else if constexpr (std::is_same_v<A, action::Throttle>) {
            if (acted_before(rule)) return;
            result.throttle_bytes_per_sec = result.throttle_bytes_per_sec
                                                ? std::min(*result.throttle_bytes_per_sec, a.bytes_per_sec)
                                                : a.bytes_per_sec;
            effects.push_back(by_rule("Throttled to " + count_text(a.bytes_per_sec, "byte", "bytes") + "/sec", rule));
          }
        },
        rule_action);
  }
};

}  // namespace

bool is_absolute_http_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return false;
  return (url->scheme() == "http" || url->scheme() == "https") && url->has_host();
}

void RuleEngine::set_rules(std::vector<Rule> rules) {
  RuleList list;
  for (auto& rule : rules) {
    if (!rule.enabled) continue;
    auto patterns = compile_conditions(rule.condition_group.conditions);
    list.push_back(CompiledRule{std::move(rule), std::move(patterns)});
  }
  std::stable_sort(list.begin(), list.end(), [](const CompiledRule& a, const CompiledRule& b) {
    if (a.rule.priority != b.rule.priority) return a.rule.priority > b.rule.priority;
    return a.rule.id < b.rule.id;
  });
  auto installed = std::make_shared<const RuleList>(std::move(list));
  std::unique_lock lock(mutex_);
  rules_.swap(installed);
  // The old list goes when the last pass that still holds it ends.
}

std::shared_ptr<const RuleEngine::RuleList> RuleEngine::snapshot() const {
  std::shared_lock lock(mutex_);
  return rules_;
}

bool RuleEngine::is_empty() const { return snapshot()->empty(); }

RuleEvaluation RuleEngine::evaluate(RulePhase phase, RuleContext context, std::span<const Uuid> request_phase_rules,
                                    RedirectReach reach) const {
  Evaluation evaluation{phase, std::move(context), request_phase_rules, reach, {}, {}, false, false};
  for (int pass = 1; pass <= kMaxPasses && !evaluation.ended; ++pass) {
    evaluation.redirected = false;
    auto rules = snapshot();  // one list for the whole pass
    for (const auto& compiled : *rules) {
      const Rule& rule = compiled.rule;
      if (!in_scope(rule.match_scope, phase)) continue;
      if (!evaluate_group(rule.condition_group, evaluation.context, compiled.patterns)) continue;
      evaluation.result.matched_rule_ids.push_back(rule.id);
      for (const auto& rule_action : rule.actions) {
        evaluation.apply(rule_action, rule);
        if (evaluation.ended) break;
      }
      if (evaluation.ended) break;
    }
    if (!evaluation.redirected) break;
  }
  return std::move(evaluation.result);
}

}  // namespace norvanta::rules
