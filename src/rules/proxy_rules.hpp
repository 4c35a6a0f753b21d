#pragma once
// The rules engine behind the proxy's rule hook: each phase fills a RuleContext
// from the exchange, evaluates the installed rules, and carries the evaluation
// out on the forwarded request or the relayed response (header edits, body
// replacement of text bodies, redirect, block and mock responses). The
// connection does the waiting, pacing, writing and capture events.

#include <memory>

#include "proxy/rule_hook.hpp"
#include "rules/engine.hpp"

namespace norvanta::rules {

class EngineRuleHook final : public proxy::RuleHook {
 public:
  explicit EngineRuleHook(std::shared_ptr<const RuleEngine> engine) : engine_(std::move(engine)) {}

  bool is_empty() const override { return engine_->is_empty(); }
  proxy::RequestPhaseResult request_phase(const proxy::RequestPhaseInput& input,
                                          proxy::ForwardedRequest& request) override;
  proxy::ResponsePhaseResult response_phase(const proxy::ResponsePhaseInput& input,
                                            proxy::RelayedResponse& response) override;

 private:
  std::shared_ptr<const RuleEngine> engine_;
};

}  // namespace norvanta::rules
