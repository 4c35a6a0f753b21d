#include "rules/effects.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/http_token.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "proxy/http_head.hpp"

namespace norvanta::rules {
namespace {

constexpr std::string_view kNonTextMarkers[] = {"image/", "video/", "audio/", "octet-stream",
                                                "gzip",   "zip",    "font/",  "pdf"};
constexpr std::string_view kTextMarkers[] = {"json", "text/", "xml", "javascript", "html", "x-www-form-urlencoded"};

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return equals_ignore_ascii_case(h.name, name); });
}

}  // namespace

std::string_view rule_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Norvanta Mock";
  }
}

void apply_header_ops(std::vector<Header>& headers, const std::vector<HeaderOp>& ops) {
  for (const auto& op : ops) {
    // Validation refuses such names; a rule stored before it did must not put one on the wire.
    if (!is_http_token(op.name)) continue;
    auto named = [&](const Header& h) { return equals_ignore_ascii_case(h.name, op.name); };
    switch (op.kind) {
      case HeaderOp::Kind::Add:
        headers.push_back({op.name, op.value});
        break;
      case HeaderOp::Kind::Replace: {
        bool found = false;
        for (auto& header : headers) {
          if (!named(header)) continue;
          header.value = op.value;
          found = true;
        }
        if (!found) headers.push_back({op.name, op.value});
        break;
      }
      case HeaderOp::Kind::Delete:
        std::erase_if(headers, named);
        break;
    }
  }
}

RuleResponse build_mock_response(const MockResponseSpec& spec) {
  RuleResponse response{spec.status, std::string(rule_reason_phrase(spec.status)), spec.headers, spec.body};
  std::erase_if(response.headers, [](const Header& h) { return !is_http_token(h.name); });
  if (spec.content_type && !has_header(response.headers, "content-type")) {
    response.headers.push_back({"Content-Type", *spec.content_type});
  }
  if (proxy::status_has_no_body(spec.status)) {
    // A client reads no body after these, so a body or its framing would be taken for the start
    // of the next response on the connection.
    response.body.clear();
    std::erase_if(response.headers, [](const Header& h) {
      return equals_ignore_ascii_case(h.name, "content-length") || equals_ignore_ascii_case(h.name, "transfer-encoding");
    });
    return response;
  }
  if (!has_header(response.headers, "content-length")) {
    response.headers.push_back({"Content-Length", std::to_string(spec.body.size())});
  }
  return response;
}

RuleResponse build_block_response(std::uint16_t status, std::string_view blocked_by) {
  auto body = fmt::format("Blocked by Norvanta rule: \"{}\"", blocked_by);
  std::vector<Header> headers{{"Content-Type", "text/plain"},
                              {"Content-Length", std::to_string(body.size())},
                              {"X-Norvanta-Blocked-By", std::string(blocked_by)}};
  return RuleResponse{status, std::string(rule_reason_phrase(status)), std::move(headers), std::move(body)};
}

bool is_text_body(std::string_view body, const std::optional<std::string>& content_type) {
  if (content_type) {
    auto lowered = to_unicode_lower(*content_type);
    auto contains = [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; };
    if (std::any_of(std::begin(kNonTextMarkers), std::end(kNonTextMarkers), contains)) return false;
    if (std::any_of(std::begin(kTextMarkers), std::end(kTextMarkers), contains)) return true;
  }
  return is_valid_utf8(body) && body.find('\0') == std::string_view::npos;
}

std::optional<ReplacedBody> apply_body_replacement(std::string_view body,
                                                   const std::optional<std::string>& content_type,
                                                   const BodyReplacement& replacement) {
  if (!is_text_body(body, content_type)) return std::nullopt;
  return ReplacedBody{replacement.content, replacement.content_type ? replacement.content_type : content_type};
}

}  // namespace norvanta::rules
