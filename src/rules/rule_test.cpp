#include "rules/rule_test.hpp"

#include <fmt/format.h>

#include "core/url.hpp"
#include "rules/engine.hpp"

namespace norvanta::rules {
namespace {

using Fail = std::unexpected<std::string>;

JsonRead<std::vector<storage::QueryParameter>> read_query_params(const Json& value) {
  auto headers = read_headers(value);  // the same {name, value} shape
  if (!headers) return Fail(headers.error());
  std::vector<storage::QueryParameter> out;
  for (auto& h : *headers) out.push_back({std::move(h.name), std::move(h.value)});
  return out;
}

template <class T, class Reader>
auto nullable(Reader reader) {
  return [reader](const Json& value) -> JsonRead<std::optional<T>> {
    if (value.is_null()) return std::optional<T>{};
    auto read = reader(value);
    if (!read) return Fail(read.error());
    return std::optional<T>(std::move(*read));
  };
}

JsonRead<std::uint16_t> read_status(const Json& value) {
  auto status = read_unsigned(value, 0xFFFF, "u16");
  if (!status) return Fail(status.error());
  return static_cast<std::uint16_t>(*status);
}

RuleContext context_from_sample(const RuleTestSample& sample) {
  RuleContext context;
  context.method = sample.method;
  context.url = sample.url;
  if (auto url = parse_url(sample.url)) {
    context.scheme = url->scheme();
    context.host = std::string(url->host());
    context.port = url->port_or_default().value_or(80);
    context.path = url->pathname();
  } else {
    context.path = sample.url;
  }
  context.request_headers = sample.headers;
  context.query_params = sample.query_params;
  context.request_content_type = first_header_value(sample.headers, "content-type");
  context.response_headers = sample.response_headers;
  if (sample.response_headers)
    context.response_content_type = first_header_value(*sample.response_headers, "content-type");
  context.request_body = sample.body;
  context.response_body = sample.response_body;
  context.status = sample.status;
  return context;
}

std::string disposition_text(const RuleDisposition& disposition) {
  return std::visit(
      [](const auto& d) -> std::string {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, disposition::Forward>)
          return "Forward (no blocking action matched)";
        else if constexpr (std::is_same_v<D, disposition::Block>)
          return fmt::format("Block (HTTP {})", d.status);
        else if constexpr (std::is_same_v<D, disposition::Redirect>)
          return fmt::format("Redirect to {}", d.url);
        else
          return fmt::format("Mock response (HTTP {})", d.spec.status);
      },
      disposition);
}

}  // namespace

JsonRead<RuleTestSample> read_rule_test_sample(const Json& value) {
  static constexpr std::array<std::string_view, 8> kKeys{"method", "url",    "headers",          "query_params",
                                                         "body",   "status", "response_headers", "response_body"};
  RuleTestSample sample;
  auto fill = [&](std::size_t i, const Json& v) -> JsonRead<void> {
    switch (i) {
      case 0:
        return read_into(sample.method, v, read_text);
      case 1:
        return read_into(sample.url, v, read_text);
      case 2:
        return read_into(sample.headers, v, read_headers);
      case 3:
        return read_into(sample.query_params, v, read_query_params);
      case 4:
        return read_into(sample.body, v, nullable<std::string>(read_text));
      case 5:
        return read_into(sample.status, v, nullable<std::uint16_t>(read_status));
      case 6:
        return read_into(sample.response_headers, v, nullable<std::vector<Header>>(read_headers));
      default:
        return read_into(sample.response_body, v, nullable<std::string>(read_text));
    }
  };
  if (value.is_array()) {
    if (value.size() != kKeys.size()) {
      return Fail(fmt::format("invalid length {}, expected struct RuleTestSample with 8 elements", value.size()));
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (auto r = fill(i, value[i]); !r) return Fail(r.error());
    }
    return sample;
  }
  if (!value.is_object()) return Fail(invalid_type_text(value, "struct RuleTestSample"));
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto it = value.find(kKeys[i]);
    if (it == value.end()) {
      if (i < 4) return Fail(fmt::format("missing field `{}`", kKeys[i]));
      continue;
    }
    if (auto r = fill(i, *it); !r) return Fail(r.error());
  }
  return sample;
}

JsonShape rule_test_sample_shape() {
  JsonShape text = text_shape();
  JsonShape optional_text = text;
  optional_text.nullable = true;
  JsonShape status = unsigned_shape(0xFFFF, "u16");
  status.nullable = true;
  JsonShape optional_headers = headers_shape("response_headers");
  optional_headers.nullable = true;
  JsonShape shape = record_shape("RuleTestSample", {{"method", text},
                                                   {"url", text},
                                                   {"headers", headers_shape("headers")},
                                                   {"query_params", headers_shape("query_params")},
                                                   {"body", optional_text},
                                                   {"status", status},
                                                   {"response_headers", optional_headers},
                                                   {"response_body", optional_text}});
  shape.too_long = [](std::size_t length) {
    return fmt::format("invalid length {}, expected struct RuleTestSample with 8 elements", length);
  };
  return shape;
}

std::expected<RuleTestResult, RuleValidationError> test_rule(const Rule& rule, const RuleTestSample& sample) {
  if (auto fault = validate_rule(rule)) return std::unexpected(*fault);
  const RuleContext context = context_from_sample(sample);

  RuleTestResult result;
  auto group = evaluate_group_all(rule.condition_group, context, compile_conditions(rule.condition_group.conditions));
  result.matched = group.matched;
  for (auto& r : group.results) result.condition_results.push_back(std::move(r.explanation));

  RuleEngine engine;
  engine.set_rules({rule});
  auto request = engine.evaluate(RulePhase::RequestPhase, context);
  result.disposition = disposition_text(request.disposition);
  result.rule_effects = std::move(request.rule_effects);
  if (rule.match_scope != MatchScope::Request && sample.status) {
    // As on the proxy: a rule that matched in both phases waits or sets the pace once.
    auto response = engine.evaluate(RulePhase::ResponsePhase, context, request.matched_rule_ids);
    result.rule_effects.insert(result.rule_effects.end(), response.rule_effects.begin(), response.rule_effects.end());
  }
  return result;
}

}  // namespace norvanta::rules
