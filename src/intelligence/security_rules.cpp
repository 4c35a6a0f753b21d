// Security findings: credential headers over plain HTTP, certificate problems, cookies set over
// HTTPS without Secure, HttpOnly or a consistent SameSite, and HTTPS responses without HSTS.
// No header or cookie value is ever copied into a finding.

#include "core/sensitive_header.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "intelligence/rules.hpp"

#include <fmt/format.h>

namespace norvanta::intelligence {

namespace {

bool counts_as_https(const TrafficEvent& e) { return equals_ignore_ascii_case(e.request.scheme, "https"); }

void cleartext_credentials(const TrafficEvent& e, const std::string& m, const std::string& p, FindingList& out) {
  if (counts_as_https(e)) return;
  std::vector<std::string> names;
  for (const auto& h : e.request.headers) {
    if (is_sensitive_header(h.name)) names.push_back(h.name);
  }
  if (names.empty()) return;
  FindingDraft d = event_draft(e, FindingCategory::Security, FindingSeverity::Critical);
  d.title = fmt::format("Credential sent in cleartext on {} {}", m, p);
  d.summary = fmt::format("{} {} carried a credential header over plain HTTP.", m, p);
  d.facts = {fmt::format("{} {} was sent over plain HTTP while carrying: {}.", m, p, join_text(names, ", "))};
  d.inferences = {"This credential was transmitted without transport encryption and could be intercepted on the network path."};
  d.recommendations = {"Use HTTPS for any request carrying credentials \u2014 this traffic was observed in cleartext."};
  d.confidence = confidence_new(
      0.9F, "A credential-bearing header was directly observed on a non-HTTPS request \u2014 strong, direct evidence.");
  out.push_back(build_finding(std::move(d)));
}

void certificate_problem(const TrafficEvent& e, FindingList& out) {
  if (!e.response || !e.response->tls_info) return;
  const auto& tls = *e.response->tls_info;
  const auto& host = e.request.host;
  const bool expired = tls.certificate_not_after && *tls.certificate_not_after < now_utc();
  const bool invalid = tls.valid && !*tls.valid;
  if (!expired && !invalid) return;
  FindingDraft d = event_draft(e, FindingCategory::Security, FindingSeverity::Critical);
  d.title = fmt::format("TLS certificate problem for {}", host);
  d.summary = fmt::format("The TLS certificate presented for {} failed validation or has expired.", host);
  if (expired) {
    d.facts.push_back(
        fmt::format("The certificate for {} expired on {}.", host, format_time_column(*tls.certificate_not_after)));
  }
  if (invalid) d.facts.push_back(fmt::format("The certificate for {} was marked invalid during validation.", host));
  d.inferences = {"Traffic to this host may not be genuinely protected by TLS as intended."};
  d.recommendations = {"Renew the TLS certificate for this host."};
  d.confidence =
      confidence_new(0.85F, "An expired or failed-validation certificate is strong, direct evidence of a real TLS problem.");
  out.push_back(build_finding(std::move(d)));
}

void cookie_attributes(const TrafficEvent& e, FindingList& out) {
  if (!counts_as_https(e) || !e.response) return;
  for (const auto& c : e.response->cookies) {
    const bool secure = c.secure.value_or(false);
    std::vector<std::string> issues;
    std::vector<std::string> fixes;
    if (!secure) {
      issues.push_back(fmt::format("Cookie \"{}\" was set without the Secure attribute.", c.name));
      fixes.emplace_back("Add the Secure attribute so this cookie is never sent over an unencrypted connection.");
    }
    if (!c.http_only.value_or(false)) {
      issues.push_back(fmt::format("Cookie \"{}\" was set without the HttpOnly attribute.", c.name));
      fixes.emplace_back("Add the HttpOnly attribute so this cookie is inaccessible to client-side scripts.");
    }
    if (c.same_site && equals_ignore_ascii_case(*c.same_site, "none") && !secure) {
      issues.push_back(fmt::format("Cookie \"{}\" was set with SameSite=None but without Secure.", c.name));
      fixes.emplace_back("SameSite=None requires the Secure attribute \u2014 add it or relax SameSite.");
    }
    if (issues.empty()) continue;
    FindingDraft d = event_draft(e, FindingCategory::Security, FindingSeverity::Medium);
    d.title = fmt::format("Cookie security attributes on \"{}\"", c.name);
    d.summary = fmt::format("Cookie \"{}\" was set with one or more missing/inconsistent security attributes.", c.name);
    d.facts = std::move(issues);
    d.inferences = {"Potential improvement: this cookie's attributes may leave it more exposed than necessary."};
    d.recommendations = std::move(fixes);
    d.confidence = confidence_new(0.6F,
                                  "Cookie attribute flags are directly observed; the practical risk depends on what "
                                  "the cookie is used for, which is not known here.");
    out.push_back(build_finding(std::move(d)));
  }
}

void missing_hsts(const TrafficEvent& e, FindingList& out) {
  if (!counts_as_https(e) || !e.response) return;
  if (find_header(e.response->headers, "Strict-Transport-Security")) return;
  const auto& host = e.request.host;
  FindingDraft d = event_draft(e, FindingCategory::Security, FindingSeverity::Low);
  d.title = fmt::format("Missing HSTS header on {}", host);
  d.summary = fmt::format("{}'s HTTPS response did not include a Strict-Transport-Security header.", host);
  d.facts = {fmt::format("No Strict-Transport-Security header was present on a response from {}.", host)};
  d.inferences = {
      "Potential improvement: without HSTS, browsers may still attempt an initial plain-HTTP connection to this host."};
  d.recommendations = {"Consider adding a Strict-Transport-Security header for this HTTPS host."};
  d.confidence = confidence_new(0.35F,
                                "A missing HSTS header is directly observed; whether it matters depends on how clients "
                                "actually reach this host, which is not fully knowable from capture alone.");
  out.push_back(build_finding(std::move(d)));
}

}  // namespace

FindingList security_findings(const EventList& events) {
  FindingList out;
  for (const auto& e : events) {
    const auto p = path_in_text(e.request.url);
    cleartext_credentials(e, e.request.method, p, out);
    certificate_problem(e, out);
    cookie_attributes(e, out);
    missing_hsts(e, out);
  }
  return out;
}

}  // namespace norvanta::intelligence
