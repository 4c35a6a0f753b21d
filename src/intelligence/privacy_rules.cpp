// Privacy findings: credential headers, query parameters with sensitive names, and e-mail or
// phone shapes in query values. No header or query value is ever copied into a finding.

#include "intelligence/privacy_rules.hpp"

#include "core/sensitive_header.hpp"
#include "core/text.hpp"
#include "intelligence/rules.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>

namespace norvanta::intelligence {

namespace {

constexpr std::array<std::string_view, 8> kSensitiveParameterNames = {
    "ssn", "email", "phone", "token", "apikey", "api_key", "password", "access_token"};
constexpr std::string_view kCredentialRotationRecommendation =
    "Treat this credential as exposed in local capture and consider rotating it, since it will be stored in "
    "Norvanta's local database.";
constexpr std::string_view kQueryParameterRecommendation =
    "Avoid passing sensitive values in URL query parameters \u2014 they are commonly logged by proxies and servers.";

// A Unicode word character (letters, marks, decimal and letter numbers, connector punctuation,
// the two joiners), White_Space, and "a word boundary after a word character" as a consumed
// non-word character or the end of the text.
#define NV_WORD R"([\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}])"
#define NV_NON_WORD R"([^\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}])"
#define NV_SPACE_INNER R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"
#define NV_END_BOUNDARY "(?:$|" NV_NON_WORD ")"

// \b[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,}\b, case-insensitive: the leading boundary is either a
// start or non-word character before a word character, or a word character before a non-word one.
constexpr const char* kEmailPattern =
    "(?i)(?:(?:^|" NV_NON_WORD ")[a-z0-9]|" NV_WORD "[._%+-])[a-z0-9._%+-]*@[a-z0-9.-]+\\.[a-z]{2,}" NV_END_BOUNDARY;
constexpr const char* kPhonePattern =
    "(?:\\+\\p{Nd}{1,2}[-." NV_SPACE_INNER "])?\\(?\\p{Nd}{3}\\)?[-." NV_SPACE_INNER "]\\p{Nd}{3}[-." NV_SPACE_INNER
    "]\\p{Nd}{4}" NV_END_BOUNDARY;

const RE2& email_regex() {
  static const RE2 regex(kEmailPattern);
  return regex;
}
const RE2& phone_regex() {
  static const RE2 regex(kPhonePattern);
  return regex;
}

struct PrivacyDetection {
  std::string title;
  std::string summary;
  std::string fact;
  std::optional<std::string> inference;
  std::optional<std::string> recommendation;
  std::optional<Confidence> confidence;
  FindingSeverity severity = FindingSeverity::Medium;
};

Finding privacy_finding(PrivacyDetection d, const TrafficEvent& e) {
  FindingDraft draft = event_draft(e, FindingCategory::Privacy, d.severity);
  draft.title = std::move(d.title);
  draft.summary = std::move(d.summary);
  draft.facts = {std::move(d.fact)};
  if (d.inference) draft.inferences = {std::move(*d.inference)};
  if (d.recommendation) draft.recommendations = {std::move(*d.recommendation)};
  draft.confidence = std::move(d.confidence);
  return build_finding(std::move(draft));
}

std::optional<PrivacyDetection> credential_header_detection(const storage::Header& h) {
  if (!is_sensitive_header(h.name)) return std::nullopt;
  const std::string lowered = ascii_lower(h.name);
  const std::string_view label = (lowered == "cookie" || lowered == "set-cookie") ? "Cookie"
                                 : lowered == "authorization"                     ? "Authorization"
                                                                                  : "API key";
  PrivacyDetection d;
  d.title = fmt::format("{} credential detected in captured traffic.", label);
  d.summary = fmt::format("A {} header was present on captured traffic. Its value is never shown here.", label);
  d.fact = fmt::format("A {} header was present.", h.name);
  d.recommendation = std::string(kCredentialRotationRecommendation);
  d.severity = FindingSeverity::High;
  return d;
}

std::optional<PrivacyDetection> sensitive_parameter_detection(const storage::QueryParameter& q) {
  bool sensitive = false;
  for (auto name : kSensitiveParameterNames) sensitive = sensitive || equals_ignore_ascii_case(q.name, name);
  if (!sensitive) return std::nullopt;
  PrivacyDetection d;
  d.title = fmt::format("Potential sensitive parameter: {}", q.name);
  d.summary = fmt::format("The query parameter \"{}\" has a name commonly associated with sensitive data.", q.name);
  d.fact = fmt::format("Query parameter \"{}\" was present in the request URL.", q.name);
  d.inference = "This parameter's name suggests it may carry sensitive data; its actual value was not assumed to be sensitive.";
  d.recommendation = std::string(kQueryParameterRecommendation);
  d.confidence = confidence_new(0.5F,
                                "The parameter name matches a common sensitive-data naming convention; whether its "
                                "value is actually sensitive cannot be determined without inspecting it.");
  return d;
}

std::vector<PrivacyDetection> pii_pattern_detections(std::string_view text) {
  static constexpr std::string_view kInference =
      "This value may be personally identifying, though this check does not confirm the value's actual sensitivity.";
  std::vector<PrivacyDetection> out;
  if (contains_email_shape(text)) {
    out.push_back({"Potential email address detected",
                   "A value matching a conservative email-address shape was found in a targeted field.",
                   "A value matching an email-address shape (user@example.com) was found.", std::string(kInference),
                   std::string(kQueryParameterRecommendation),
                   confidence_new(0.4F, "A conservative, low-false-positive email pattern matched; unusually formatted "
                                        "addresses may not be detected \u2014 a deliberate false-negative-favoring "
                                        "tradeoff."),
                   FindingSeverity::Medium});
  }
  if (contains_phone_shape(text)) {
    out.push_back({"Potential phone number detected",
                   "A value matching a conservative, delimited phone-number shape was found in a targeted field.",
                   "A value matching a delimited phone-number shape was found.", std::string(kInference),
                   std::string(kQueryParameterRecommendation),
                   confidence_new(0.35F, "Only clearly delimited digit groups were matched, to avoid mistaking an "
                                         "id/timestamp/hash for a phone number \u2014 a deliberate "
                                         "false-negative-favoring tradeoff."),
                   FindingSeverity::Medium});
  }
  return out;
}

}  // namespace

bool contains_email_shape(std::string_view text) { return RE2::PartialMatch(text, email_regex()); }
bool contains_phone_shape(std::string_view text) { return RE2::PartialMatch(text, phone_regex()); }

FindingList privacy_findings(const EventList& events) {
  FindingList out;
  for (const auto& e : events) {
    std::vector<PrivacyDetection> headers;
    auto collect = [&](const std::vector<storage::Header>& list) {
      for (const auto& h : list) {
        if (auto d = credential_header_detection(h)) headers.push_back(std::move(*d));
      }
    };
    collect(e.request.headers);
    if (e.response) collect(e.response->headers);
    for (auto& d : headers) out.push_back(privacy_finding(std::move(d), e));
    for (const auto& q : e.request.query_params) {
      if (auto d = sensitive_parameter_detection(q)) out.push_back(privacy_finding(std::move(*d), e));
    }
    for (const auto& q : e.request.query_params) {
      for (auto& d : pii_pattern_detections(q.value)) out.push_back(privacy_finding(std::move(d), e));
    }
  }
  return out;
}

}  // namespace norvanta::intelligence
