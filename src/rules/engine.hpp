#pragma once
// The rules engine: the enabled rules in evaluation order, run against one
// exchange at a time in the request phase or the response phase. An evaluation
// says what the matching rules ask for (delay, throttle, header edits, a body
// replacement), which rules matched, one sentence per effect, and how the
// exchange ends. The engine itself changes no traffic.
//
// One engine lives for the whole process, shared by the application state and
// every proxy connection; `set_rules` replaces its list wholesale. Each
// evaluation pass works on one snapshot of the list, so readers never block one
// another and an installation never waits for them. A mock's response travels
// inside its own evaluation: nothing is handed over through a slot that other
// connections could overwrite.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rules/conditions.hpp"
#include "rules/rule_model.hpp"

namespace norvanta::rules {

enum class RulePhase { RequestPhase, ResponsePhase };

struct CompiledRule {
  Rule rule;
  std::vector<CompiledPattern> patterns;  // one per condition
};

namespace disposition {
struct Forward {
  bool operator==(const Forward&) const = default;
};
struct Block {
  std::uint16_t status = 403;
  bool operator==(const Block&) const = default;
};
struct Redirect {
  std::string url;
  bool operator==(const Redirect&) const = default;
};
struct Mock {
  MockResponseSpec spec;  // the response of the rule that decided it
  bool operator==(const Mock&) const = default;
};
}  // namespace disposition

using RuleDisposition =
    std::variant<disposition::Forward, disposition::Block, disposition::Redirect, disposition::Mock>;

struct RuleEvaluation {
  std::optional<std::uint64_t> delay_ms;                // the largest delay
  std::optional<std::uint64_t> throttle_bytes_per_sec;  // the smallest rate
  std::vector<HeaderOp> header_ops;
  std::vector<Uuid> matched_rule_ids;  // in order of matching, once per pass
  std::vector<std::string> rule_effects;
  std::optional<BodyReplacement> body_replacement;  // the last one
  RuleDisposition disposition = disposition::Forward{};
};

// Where a matched Redirect may send the request. Inside a decrypted tunnel it cannot leave the
// CONNECT target: the redirect then rewrites nothing, adds no sentence and starts no further pass,
// so every other rule acts once, on the request's own target. The disposition still says that a
// redirect matched, for the caller to report why it did not act.
enum class RedirectReach { AnyTarget, TunnelTarget };

// An absolute URL by the URL parser, scheme http or https, with a host.
bool is_absolute_http_url(std::string_view text);

class RuleEngine {
 public:
  // Keeps the enabled rules, compiles their patterns, orders them (priority
  // descending, then id ascending; stable) and installs them.
  void set_rules(std::vector<Rule> rules);
  // Runs the installed rules against `context` (the engine's own copy; a
  // redirect rewrites it). A delay or throttle acts once per exchange: in the
  // response phase, `request_phase_rules` (the rules that matched in the
  // exchange's request phase) have already waited or set the pace, so their
  // Delay and Throttle actions add no wait, rate or sentence there.
  RuleEvaluation evaluate(RulePhase phase, RuleContext context, std::span<const Uuid> request_phase_rules = {},
                          RedirectReach reach = RedirectReach::AnyTarget) const;
  // True when no rule is installed: nothing can match.
  bool is_empty() const;

 private:
  using RuleList = std::vector<CompiledRule>;
  std::shared_ptr<const RuleList> snapshot() const;

  mutable std::shared_mutex mutex_;  // guards rules_ (the pointer, not the list it points to)
  std::shared_ptr<const RuleList> rules_ = std::make_shared<const RuleList>();
};

}  // namespace norvanta::rules
