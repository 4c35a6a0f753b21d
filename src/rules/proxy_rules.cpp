#include "rules/proxy_rules.hpp"

#include "core/url.hpp"
#include "proxy/request_target.hpp"
#include "rules/effects.hpp"

namespace norvanta::rules {
namespace {

constexpr std::string_view kTunnelRedirectNote =
    "Redirect rules do not apply to an already-decrypted HTTPS tunnel — request forwarded to its original "
    "destination instead";

std::string as_text(const storage::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A body is shown to the rules when it was held whole and is not empty.
std::optional<std::string> shown_body(const std::optional<storage::Bytes>& body) {
  if (!body || body->empty()) return std::nullopt;
  return as_text(*body);
}

proxy::LocalResponse local_response(RuleResponse response) {
  return proxy::LocalResponse{response.status, std::move(response.reason), std::move(response.headers),
                              storage::Bytes(response.body.begin(), response.body.end())};
}

std::string join_effects(const std::vector<std::string>& effects) {
  std::string out;
  for (const auto& effect : effects) {
    if (!out.empty()) out += "; ";
    out += effect;
  }
  return out;
}

void redirect_target(proxy::RequestTarget& target, const std::string& to) {
  auto url = parse_url(to);
  if (!url) return;
  target.scheme = url->scheme();
  if (url->has_host()) target.host = std::string(url->host());
  if (auto port = url->port_or_default()) target.port = *port;
  target.path = url->pathname();
  if (auto query = url->query()) target.path += "?" + std::string(*query);
}

// Replaces a held body when the replacement applies to it; a body streamed
// unseen stays.
void replace_body(std::optional<storage::Bytes>& body, const std::optional<std::string>& content_type,
                  const BodyReplacement& replacement) {
  if (!body) return;
  if (auto replaced = apply_body_replacement(as_text(*body), content_type, replacement)) {
    body = storage::Bytes(replaced->body.begin(), replaced->body.end());
  }
}

}  // namespace

proxy::RequestPhaseResult EngineRuleHook::request_phase(const proxy::RequestPhaseInput& input,
                                                        proxy::ForwardedRequest& request) {
  RuleContext context;
  context.method = input.head.method;
  context.url = std::string(input.url);
  context.scheme = input.url_parts.scheme;
  context.host = input.url_parts.host;
  context.port = input.url_parts.port;
  context.path = std::string(proxy::target_path(input.url_parts.path));
  context.request_headers = input.head.headers;
  context.query_params = input.query_params;
  context.request_content_type = first_header_value(input.head.headers, "content-type");
  context.request_body = shown_body(request.body);
  const auto content_type = context.request_content_type;

  const auto reach = input.decrypted_tunnel ? RedirectReach::TunnelTarget : RedirectReach::AnyTarget;
  auto evaluation = engine_->evaluate(RulePhase::RequestPhase, std::move(context), {}, reach);
  proxy::RequestPhaseResult result;
  result.delay_ms = evaluation.delay_ms;
  result.throttle_bytes_per_sec = evaluation.throttle_bytes_per_sec;
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, disposition::Block>) {
          result.action = proxy::RequestPhaseResult::Action::Answer;
          result.local_response = local_response(build_block_response(d.status, join_effects(evaluation.rule_effects)));
        } else if constexpr (std::is_same_v<D, disposition::Mock>) {
          result.action = proxy::RequestPhaseResult::Action::Answer;
          result.local_response = local_response(build_mock_response(d.spec));
        } else if constexpr (std::is_same_v<D, disposition::Redirect>) {
          if (input.decrypted_tunnel) evaluation.rule_effects.emplace_back(kTunnelRedirectNote);
          else redirect_target(request.target, d.url);
        }
      },
      evaluation.disposition);
  if (result.action == proxy::RequestPhaseResult::Action::Forward) {
    if (!evaluation.header_ops.empty()) apply_header_ops(request.headers, evaluation.header_ops);
    if (evaluation.body_replacement) replace_body(request.body, content_type, *evaluation.body_replacement);
  }
  result.matched_rule_ids = std::move(evaluation.matched_rule_ids);
  result.effects = std::move(evaluation.rule_effects);
  return result;
}

proxy::ResponsePhaseResult EngineRuleHook::response_phase(const proxy::ResponsePhaseInput& input,
                                                          proxy::RelayedResponse& response) {
  const auto& forwarded = input.forwarded;
  RuleContext context;
  context.method = forwarded.method;
  context.url = std::string(input.url);
  context.scheme = forwarded.target.scheme;
  context.host = forwarded.target.host;
  context.port = forwarded.target.port;
  context.path = std::string(proxy::target_path(forwarded.target.path));
  context.request_headers = forwarded.headers;
  context.query_params = input.query_params;
  const auto& received = input.received_headers ? *input.received_headers : forwarded.headers;
  context.request_content_type = first_header_value(received, "content-type");
  context.request_body = shown_body(forwarded.body);
  context.response_headers = response.headers;
  context.response_content_type = first_header_value(response.headers, "content-type");
  context.response_body = shown_body(response.body);
  context.status = input.status;
  const auto content_type = context.response_content_type;

  auto evaluation = engine_->evaluate(RulePhase::ResponsePhase, std::move(context), input.request_phase_rules);
  if (!evaluation.header_ops.empty()) apply_header_ops(response.headers, evaluation.header_ops);
  if (evaluation.body_replacement) replace_body(response.body, content_type, *evaluation.body_replacement);
  return proxy::ResponsePhaseResult{std::move(evaluation.matched_rule_ids), std::move(evaluation.rule_effects),
                                    evaluation.delay_ms, evaluation.throttle_bytes_per_sec};
}

}  // namespace norvanta::rules
