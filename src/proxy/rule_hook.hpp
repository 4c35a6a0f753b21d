#pragma once
// The point where rules act on proxied traffic. The connection calls the hook twice per forwarded
// exchange: in the request phase (after the request body was read, or right after the head for a
// body past the capture limit, which is not shown; before anything goes to the destination) and in
// the response phase (after the response body was read, before anything is relayed). The hook may
// change what is forwarded or relayed and says which rules matched; the connection does the
// waiting, the writing and the capture events. A delay waits at the point of its phase; a throttle
// from either phase paces the response body; a rule matched in both phases waits or paces once.
//
// `NoRules` is the hook of a proxy without rules: nothing changes and no rule events are sent.

#include "core/uuid.hpp"
#include "proxy/http_head.hpp"
#include "proxy/request_target.hpp"
#include "storage/traffic_model.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::proxy {

// What the request phase sees of the exchange as the client sent it.
struct RequestPhaseInput {
  Uuid traffic_event_id;
  std::string_view url;            // "{scheme}://{host}:{port}{path}"
  const RequestTarget& url_parts;  // as the client sent it
  const ParsedRequestHead& head;
  const std::vector<storage::QueryParameter>& query_params;
  // Inside a decrypted tunnel the request can only go to the CONNECT target: a redirect rule
  // cannot act, and the hook says so instead of changing the target.
  bool decrypted_tunnel = false;
};

// The request as it will be forwarded; the hook may edit every field. `body` is none when the
// body is larger than the capture limit and is streamed to the destination unseen.
struct ForwardedRequest {
  std::string method;
  RequestTarget target;
  std::vector<storage::Header> headers;
  std::optional<storage::Bytes> body;
};

// A complete response made by a rule (block or mock); written to the client as given.
struct LocalResponse {
  std::uint16_t status = 200;
  std::string reason;
  std::vector<storage::Header> headers;
  storage::Bytes body;
};

struct RequestPhaseResult {
  std::vector<Uuid> matched_rule_ids;  // in engine order, repeats possible
  std::vector<std::string> effects;
  std::optional<std::uint64_t> delay_ms;  // waited before the request goes on
  // Paces the relay of this exchange's response body, whatever the response phase adds.
  std::optional<std::uint64_t> throttle_bytes_per_sec;
  // Forward: send `ForwardedRequest` on. Answer: send `local_response` instead. MockMissing: a
  // mock matched without a response; the exchange fails with a 502.
  enum class Action { Forward, Answer, MockMissing } action = Action::Forward;
  std::optional<LocalResponse> local_response;
};

struct ResponsePhaseInput {
  Uuid traffic_event_id;
  std::string_view url;
  const ForwardedRequest& forwarded;
  const std::vector<storage::QueryParameter>& query_params;
  std::uint16_t status = 0;
  // The request headers as the client sent them (the request phase's view of its content type).
  const std::vector<storage::Header>* received_headers = nullptr;
  // The rules that matched in the request phase: their delay or throttle has acted already.
  std::span<const Uuid> request_phase_rules = {};
};

// The response as it will be relayed; `body` is none when it is streamed unseen.
struct RelayedResponse {
  std::vector<storage::Header> headers;
  std::optional<storage::Bytes> body;
};

struct ResponsePhaseResult {
  std::vector<Uuid> matched_rule_ids;
  std::vector<std::string> effects;
  std::optional<std::uint64_t> delay_ms;  // waited before the response is relayed
  std::optional<std::uint64_t> throttle_bytes_per_sec;
};

class RuleHook {
 public:
  virtual ~RuleHook() = default;
  // True when no rule can match (none installed): the connection then skips both phases and the
  // copies of the exchange that they would need.
  virtual bool is_empty() const { return false; }
  virtual RequestPhaseResult request_phase(const RequestPhaseInput& input, ForwardedRequest& request) = 0;
  virtual ResponsePhaseResult response_phase(const ResponsePhaseInput& input, RelayedResponse& response) = 0;
};

class NoRules final : public RuleHook {
 public:
  bool is_empty() const override { return true; }
  RequestPhaseResult request_phase(const RequestPhaseInput&, ForwardedRequest&) override { return {}; }
  ResponsePhaseResult response_phase(const ResponsePhaseInput&, RelayedResponse&) override { return {}; }
};

}  // namespace norvanta::proxy
