#pragma once
// Carrying out what the engine collected on a live exchange: header edits, body
// replacements of text bodies, and the complete responses of a block or a mock.
// Small pure functions; the proxy does the waiting (delay) and the pacing
// (throttle) on its own timers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule_model.hpp"

namespace norvanta::rules {

// A complete response made by a rule, in the order it is written.
struct RuleResponse {
  std::uint16_t status = 200;
  std::string reason;
  std::vector<Header> headers;
  std::string body;
};

// 200 "OK", 201 "Created", 204 "No Content", 400 "Bad Request", 401
// "Unauthorized", 403 "Forbidden", 404 "Not Found", 500 "Internal Server
// Error", 502 "Bad Gateway", 503 "Service Unavailable"; any other status
// "Norvanta Mock".
std::string_view rule_reason_phrase(std::uint16_t status);

// In list order, each on the list as the earlier ones left it; names compared
// ignoring ASCII case. An op whose name is not an HTTP token is skipped.
void apply_header_ops(std::vector<Header>& headers, const std::vector<HeaderOp>& ops);

// The mock's own headers, plus Content-Type from `content_type` and Content-Length
// from the body where the mock does not give them; a header whose name is not an
// HTTP token is left out. A status that carries no body
// (1xx, 204, 304) gets none, and no Content-Length or Transfer-Encoding either.
RuleResponse build_mock_response(const MockResponseSpec& spec);

// Body 'Blocked by Norvanta rule: "{text}"'; exactly Content-Type text/plain,
// Content-Length and X-Norvanta-Blocked-By with the text.
RuleResponse build_block_response(std::uint16_t status, std::string_view blocked_by);

// Decided by the content type's markers (non-text markers first), else by the
// bytes: valid UTF-8 without a zero byte (an empty body is text).
bool is_text_body(std::string_view body, const std::optional<std::string>& content_type);

struct ReplacedBody {
  std::string body;
  std::optional<std::string> content_type;
};
// None when the current body is not text (it stays as it is).
std::optional<ReplacedBody> apply_body_replacement(std::string_view body,
                                                   const std::optional<std::string>& content_type,
                                                   const BodyReplacement& replacement);

}  // namespace norvanta::rules
