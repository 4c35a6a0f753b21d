// Failure texts and reason phrases.

#include "composer/execution_types.hpp"

#include "storage/body_decoding.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace norvanta::composer {

std::string send_failure_message(const SendFailureKind& failure) {
  using Kind = SendFailureKind::Kind;
  switch (failure.kind) {
    case Kind::ConnectTimeout: return "Connection timed out.";
    case Kind::ResponseTimeout: return "The request timed out waiting for a response.";
    case Kind::Cancelled: return "Request cancelled.";
    case Kind::Certificate: return "Certificate error: " + failure.text;
    case Kind::Connect: return "Connection failed: " + failure.text;
    default: return failure.text;
  }
}

std::string_view canonical_reason(std::uint16_t status) {
  static constexpr std::array<std::pair<std::uint16_t, std::string_view>, 62> kPhrases = {{
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  }};
  auto it = std::find_if(kPhrases.begin(), kPhrases.end(), [&](const auto& entry) { return entry.first == status; });
  return it == kPhrases.end() ? std::string_view() : it->second;
}

void write_composer_response(JsonWriter& writer, const ComposerResponse& response) {
  const auto decoding = storage::decode_message_body(response.body, response.headers);
  writer.object([&](ObjectWriter& out) {
    out.member("status_code", response.status_code);
    out.member("status_text", response.status_text);
    out.member("headers", [&](JsonWriter& w) { storage::write_headers(w, response.headers); });
    out.member("cookies", [&](JsonWriter& w) { storage::write_cookies(w, response.cookies); });
    out.member("body", [&](JsonWriter& w) { storage::write_shown_body(w, response.body, decoding); });
    out.member("content_type", response.content_type);
    out.member("size_bytes", response.size_bytes);
    out.member("timing", storage::timing_json<OrderedJson>(response.timing));
  });
}

void write_execution_result(JsonWriter& writer, const ComposerExecutionResult& result) {
  writer.object([&](ObjectWriter& out) {
    out.member("execution_id", result.execution_id);
    out.member("response", [&](JsonWriter& w) {
      if (result.response) write_composer_response(w, *result.response);
      else w.null();
    });
    out.member("error", result.error);
  });
}

}  // namespace norvanta::composer
