#pragma once
// What a send hands back: the response (`ComposerResponse`) or the failure (`SendFailureKind`)
// inside a `ComposerExecutionResult`, with their texts and JSON forms, and the canonical reason
// phrases of status codes.

#include "storage/traffic_json.hpp"
#include "storage/traffic_model.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::composer {

// Why a send ended without a response.
struct SendFailureKind {
  enum class Kind { ConnectTimeout, ResponseTimeout, Cancelled, Certificate, Connect, Other };
  Kind kind = Kind::Other;
  std::string text;  // the client's description (Certificate, Connect) or the whole text (Other)
  bool operator==(const SendFailureKind&) const = default;
};

// "Connection timed out.", "The request timed out waiting for a response.", "Request cancelled.",
// "Certificate error: {}", "Connection failed: {}", or the carried text alone.
std::string send_failure_message(const SendFailureKind& failure);

// The registry's reason phrase of a status code, or "" for a code without one.
std::string_view canonical_reason(std::uint16_t status);

struct ComposerResponse {
  std::uint16_t status_code = 0;
  std::string status_text;
  std::vector<storage::Header> headers;  // lower-case names, grouped by first appearance
  std::vector<storage::Cookie> cookies;
  storage::Body body;  // EMPTY or LOADED
  std::optional<std::string> content_type;
  std::uint64_t size_bytes = 0;
  storage::Timing timing;  // only total_ms
};

struct ComposerExecutionResult {
  std::string execution_id;  // lower-case hyphenated
  std::optional<ComposerResponse> response;
  std::optional<std::string> error;
};

struct CodeSnippets {
  std::string curl_posix;
  std::string curl_powershell;
  std::string fetch;
  std::string raw_http;
};

// {"execution_id", "response", "error"}; streamed, since a response carries its whole body.
void write_composer_response(JsonWriter& writer, const ComposerResponse& response);
void write_execution_result(JsonWriter& writer, const ComposerExecutionResult& result);

template <class J>
J code_snippets_json(const CodeSnippets& snippets) {
  J out = J::object();
  out["curl_posix"] = snippets.curl_posix;
  out["curl_powershell"] = snippets.curl_powershell;
  out["fetch"] = snippets.fetch;
  out["raw_http"] = snippets.raw_http;
  return out;
}

}  // namespace norvanta::composer
