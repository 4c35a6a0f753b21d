#include "event_fixture.hpp"
#include "intelligence/engine.hpp"
#include "intelligence/privacy_rules.hpp"
#include "intelligence/rules.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace norvanta::intelligence {
namespace {

using testing::ExchangeSpec;
using testing::exchange;
using storage::Header;

// "SEVERITY title | fact | fact … ~ score" for each finding: what a case expects at a glance.
std::vector<std::string> outline(const FindingList& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) {
    std::string line = std::string(severity_name(f.severity)) + " " + f.title;
    for (const auto& fact : f.facts) line += " | " + fact;
    if (f.confidence) line += " ~ " + std::to_string(f.confidence->score).substr(0, 5);
    out.push_back(line);
  }
  return out;
}

struct Case {
  std::string name;
  std::vector<ExchangeSpec> exchanges;
  std::vector<std::string> expected;
};

void run_cases(const std::vector<Case>& cases, const std::function<FindingList(const EventList&)>& family) {
  for (const auto& c : cases) {
    EventList events;
    for (const auto& spec : c.exchanges) events.push_back(exchange(spec));
    EXPECT_EQ(outline(family(events)), c.expected) << c.name;
  }
}

const storage::MetricThresholds kThresholds{};  // slow 1000 ms, large 1 MiB

TEST(StatusFamilies, UnauthorizedWithTheRefreshSearch) {
  run_cases(
      {
          {"no response", {{.status = std::nullopt}}, {}},
          {"no refresh nearby",
           {{.method = "get", .url = "https://a.test/users/42?x=1", .status = 401}},
           {"MEDIUM HTTP 401 on get /users/42 | get /users/42 returned HTTP 401. ~ 0.150"}},
          {"the nearer of two refreshes is cited",
           {{.url = "https://a.test/me", .status = 401, .at_ms = 10000},
            {.method = "POST", .url = "https://a.test/auth/token", .status = 200, .at_ms = 8000, .total_ms = 800},
            {.method = "POST", .url = "https://a.test/auth/token", .status = 200, .at_ms = 9000, .total_ms = 200}},
           {"MEDIUM HTTP 401 on GET /me | GET /me returned HTTP 401. | A token refresh request (POST /auth/token) "
            "completed 0.8s earlier. ~ 0.644"}},
          {"exactly 5000 ms counts",
           {{.url = "https://a.test/me", .status = 401, .at_ms = 6000},
            {.url = "https://a.test/OAuth/Refresh", .status = 200, .at_ms = 0, .total_ms = 1000}},
           {"MEDIUM HTTP 401 on GET /me | GET /me returned HTTP 401. | A token refresh request (GET /OAuth/Refresh) "
            "completed 5.0s earlier. ~ 0.350"}},
          {"5001 ms, a 204, a completion after the failure, the word only in the query do not",
           {{.url = "https://a.test/me", .status = 401, .at_ms = 6001},
            {.url = "https://a.test/token", .status = 200, .at_ms = 0, .total_ms = 1000},
            {.url = "https://a.test/token", .status = 204, .at_ms = 5000, .total_ms = 10},
            {.url = "https://a.test/token", .status = 200, .at_ms = 6000, .total_ms = 10},
            {.url = "https://a.test/login?token=x", .status = 200, .at_ms = 5500, .total_ms = 10}},
           {"MEDIUM HTTP 401 on GET /me | GET /me returned HTTP 401. ~ 0.150"}},
      },
      unauthorized_findings);
}

TEST(StatusFamilies, ForbiddenAndGroupedErrors) {
  run_cases({{"403 per exchange",
              {{.method = "delete", .url = "https://a.test/x/1", .status = 403}},
              {"MEDIUM HTTP 403 on delete /x/1 | Observed authorization failure (403) for delete /x/1."}}},
            forbidden_findings);
  run_cases(
      {
          {"one group across method case and ids",
           {{.method = "get", .url = "https://a.test/users/1", .status = 404},
            {.url = "https://a.test/users/2", .status = 404},
            {.url = "https://a.test/users/2", .status = 418}},
           {"LOW HTTP 404 on GET /users/:id | 2 requests to GET /users/:id returned HTTP 404."}},
          {"429 quotes the first Retry-After",
           {{.status = 429}, {.status = 429, .response_headers = {{"retry-after", "7"}}}, {.status = 429, .response_headers = {{"Retry-After", "9"}}}},
           {"MEDIUM HTTP 429 on GET /items | 3 requests to GET /items returned HTTP 429. | A Retry-After header value of "
            "\"7\" was present on at least one response. ~ 0.550"}},
      },
      client_error_findings);
  run_cases({{"501 is not grouped", {{.status = 501}, {.status = 502}}, {"HIGH HTTP 502 on GET /items | 1 request to GET /items returned HTTP 502. ~ 0.500"}}},
            server_error_findings);
}

// A summary counts in the singular for one: "1 request", never "1 request(s)". A redirect chain
// holds two redirects at least, so its counts are plural.
TEST(StatusFamilies, SummariesCountInTheSingularForOne) {
  const auto summaries = [](const FindingList& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) out.push_back(f.summary);
    return out;
  };
  const struct {
    std::string name;
    std::vector<ExchangeSpec> exchanges;
    std::function<FindingList(const EventList&)> family;
    std::vector<std::string> expected;
  } cases[] = {
      {"one server error", {{.status = 500}}, server_error_findings, {"1 request to GET /items returned HTTP 500."}},
      {"two server errors", {{.status = 500}, {.status = 500}}, server_error_findings,
       {"2 requests to GET /items returned HTTP 500."}},
      {"one client error", {{.status = 404}}, client_error_findings, {"1 request to GET /items returned HTTP 404."}},
      {"two client errors", {{.status = 404}, {.status = 404}}, client_error_findings,
       {"2 requests to GET /items returned HTTP 404."}},
      {"two redirects",
       {{.url = "https://a.test/a", .status = 302, .at_ms = 0, .response_headers = {{"Location", "https://a.test/b"}}},
        {.url = "https://a.test/b", .status = 301, .at_ms = 1, .response_headers = {{"Location", "https://a.test/c"}}},
        {.url = "https://a.test/c", .status = 200, .at_ms = 2}},
       redirect_chain_findings, {"GET /a was redirected 2 times before reaching a final response."}},
  };
  for (const auto& c : cases) {
    EventList events;
    for (const auto& spec : c.exchanges) events.push_back(exchange(spec));
    EXPECT_EQ(summaries(c.family(events)), c.expected) << c.name;
  }
}

TEST(TimingFamilies, PhasesSlowAndLarge) {
  run_cases(
      {
          {"transport failure without response",
           {{.status = std::nullopt, .error_state = storage::ErrorState::TransportFailure}},
           {"HIGH Connection establishment issue on GET /items | GET /items failed at the transport level (connection "
            "reset, timeout, or DNS failure) before a response was received. ~ 0.500"}},
          {"transport failure after the response began",
           {{.status = 200, .connect_ms = 150, .error_state = storage::ErrorState::TransportFailure}},
           {"HIGH Connection establishment issue on GET /items | GET /items failed at the transport level (connection "
            "reset or timeout) after its response had begun (HTTP 200). | Connection establishment (connect_ms) took "
            "150ms. ~ 0.500"}},
          {"connect 2000 exactly", {{.connect_ms = 2000}}, {"HIGH Connection establishment issue on GET /items | Connection establishment (connect_ms) took 2000ms. ~ 0.500"}},
          {"connect 1999.9 then judged for delay", {{.total_ms = 1600, .waiting_ms = 1000, .connect_ms = 1999.9}},
           {"MEDIUM Server response delay on GET /items | Time to first byte was 1000ms out of 1600ms total. ~ 0.550"}},
          {"delay share exactly 0.6", {{.total_ms = 2000, .waiting_ms = 1200}},
           {"MEDIUM Server response delay on GET /items | Time to first byte was 1200ms out of 2000ms total. ~ 0.550"}},
          {"delay share below 0.6", {{.total_ms = 1700, .waiting_ms = 1000}}, {}},
          {"delay wins over download", {{.total_ms = 1600, .waiting_ms = 1000, .response_ms = 1000, .size = 300000}},
           {"MEDIUM Server response delay on GET /items | Time to first byte was 1000ms out of 1600ms total. ~ 0.550"}},
          {"slow download at 256 KiB", {{.response_ms = 1000, .size = 262144}},
           {"LOW Slow download on GET /items | Download phase took 1000ms for a 262144-byte response. ~ 0.550"}},
          {"one byte short", {{.response_ms = 1000, .size = 262143}}, {}},
      },
      timing_findings);
  run_cases(
      {
          {"tie goes before first byte", {{.total_ms = 1000, .waiting_ms = 400, .response_ms = 400}},
           {"MEDIUM Slow request: GET /items | TTFB = 0.40s, Download = 400ms. ~ 0.500"}},
          {"no breakdown", {{.total_ms = 2500}},
           {"MEDIUM Slow request: GET /items | Total duration was 2500ms; a TTFB/download breakdown was not available for "
            "this request. ~ 0.200"}},
          {"just under", {{.total_ms = 999.9}}, {}},
      },
      [](const EventList& e) { return slow_request_findings(e, kThresholds); });
  run_cases({{"exactly large, no type", {{.size = 1048576}},
              {"LOW Large response: GET /items | Response size was 1048576 bytes (content type: unknown). ~ 0.300"}}},
            [](const EventList& e) { return large_response_findings(e, kThresholds); });
  // A count of one reads in the singular.
  const storage::MetricThresholds one_byte{1000.0, 1, 400};
  const auto large = large_response_findings({exchange({.size = 1})}, one_byte);
  ASSERT_EQ(large.size(), 1u);
  EXPECT_EQ(large[0].summary,
            "GET /items returned a 1-byte response, exceeding the configured large-response threshold of 1 byte.");
  EXPECT_EQ(large[0].facts[0], "Response size was 1 byte (content type: unknown).");
}

TEST(HeaderFamilies, HygieneAndContentTypes) {
  run_cases(
      {
          {"empty 2xx body", {{.size = 0}}, {}},
          {"all three in order",
           {{.method = "get", .url = "https://a.test/users/42", .status = 299, .size = 8192,
             .request_headers = {{"Accept-Encoding", "gzip"}}, .response_headers = {{"Content-Type ", "x"}}}},
           {"INFO Missing Content-Type on get /users/42 | get /users/42 returned a 8192-byte body with no Content-Type header. ~ 0.400",
            "INFO Missing Cache-Control on get /users/42 | get /users/42 returned no Cache-Control header. ~ 0.350",
            "INFO Missing compression on get /users/42 | The request sent an Accept-Encoding header, but the 8192-byte "
            "response had no Content-Encoding header. ~ 0.450"}},
          {"identity encoding and lower-case names count",
           {{.size = 9000, .request_headers = {{"accept-encoding", ""}},
             .response_headers = {{"CONTENT-TYPE", "a"}, {"cache-control", "no"}, {"Content-Encoding", "identity"}}}},
           {}},
          {"404 without headers", {{.status = 404, .size = 5}}, {}},
      },
      header_hygiene_findings);
  run_cases(
      {
          {"two types on one endpoint",
           {{.url = "https://a.test/users/1", .content_type = "application/json"},
            {.method = "get", .url = "https://a.test/users/2", .content_type = "text/html"},
            {.url = "https://a.test/users/3"}},
           {"LOW Unexpected response content type on GET /users/:id | Observed content type: application/json. | "
            "Observed content type: text/html. ~ 0.400"}},
          {"one type and none", {{.content_type = "application/json"}, {}}, {}},
      },
      content_type_findings);
}

TEST(RedirectFamily, ChainsFromLocationAndTime) {
  auto hop = [](std::string url, std::uint16_t status, std::int64_t at, std::string location, std::optional<double> total) {
    ExchangeSpec s{.url = std::move(url), .status = status, .at_ms = at, .total_ms = total};
    if (!location.empty()) s.response_headers = {{"Location", std::move(location)}};
    return s;
  };
  run_cases(
      {
          {"three requests, newest first",
           {hop("https://a.test/c", 200, 9000, "", std::nullopt), hop("https://a.test/b/", 301, 5000, "https://a.test/c/", 80.2),
            hop("https://a.test/a", 302, 0, "https://a.test/b", 120.4)},
           {"LOW Redirect chain from GET /a | 2 redirects observed, totaling approximately 201ms across the chain. ~ 0.600"}},
          {"5001 ms is too late", {hop("https://a.test/a", 302, 0, "https://a.test/b", {}), hop("https://a.test/b", 301, 5001, "https://a.test/c", {}), hop("https://a.test/c", 200, 5002, "", {})}, {}},
          {"a relative Location never matches", {hop("https://a.test/a", 302, 0, "/b", {}), hop("https://a.test/b", 301, 1, "https://a.test/c", {}), hop("https://a.test/c", 200, 2, "", {})}, {}},
          {"a single redirect", {hop("https://a.test/a", 301, 0, "https://a.test/b", {}), hop("https://a.test/b", 200, 10, "", {})}, {}},
      },
      redirect_chain_findings);
}

TEST(PrivacyFamily, CredentialsNamesAndShapes) {
  run_cases(
      {
          {"request then response headers",
           {{.request_headers = {{"Authorization", "Bearer secret"}, {"api_key", "v"}, {"Proxy-Authorization", "v"}},
             .response_headers = {{"Set-Cookie", "sid=secret"}}}},
           {"HIGH Authorization credential detected in captured traffic. | A Authorization header was present.",
            "HIGH Cookie credential detected in captured traffic. | A Set-Cookie header was present."}},
          {"X-APIKEY without a response", {{.status = std::nullopt, .request_headers = {{"X-APIKEY", "v"}}}},
           {"HIGH API key credential detected in captured traffic. | A X-APIKEY header was present."}},
          {"name first, then the value's shapes",
           {{.query = {{"EMAIL", "Ann.Lee@Example.ORG and 555-123-4567"}, {"auth_token", "x"}}}},
           {"MEDIUM Potential sensitive parameter: EMAIL | Query parameter \"EMAIL\" was present in the request URL. ~ 0.500",
            "MEDIUM Potential email address detected | A value matching an email-address shape (user@example.com) was "
            "found. ~ 0.400",
            "MEDIUM Potential phone number detected | A value matching a delimited phone-number shape was found. ~ 0.350"}},
      },
      privacy_findings);
  // No value of a header or a query parameter reaches a finding.
  EventList events{exchange({.request_headers = {{"Cookie", "sid=SECRET1"}}, .query = {{"q", "SECRET2@mail.example"}}})};
  for (const auto& f : privacy_findings(events)) {
    std::string all = f.title + f.summary;
    for (const auto& t : f.facts) all += t;
    EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
  }
}

TEST(PrivacyFamily, ShapesUseUnicodeClasses) {
  const std::pair<std::string, std::pair<bool, bool>> cases[] = {
      {"user@example.com", {true, false}},
      {"a.b+c@sub.example.co", {true, false}},
      {"xuser@example.c", {false, false}},            // one-letter ending
      {"user@example.comé", {false, false}},          // é is a word character: no boundary
      {"USER@EXAMPLE.\u212Aom", {true, false}},       // Kelvin sign folds to k
      {"555-123-4567", {false, true}},
      {"(555) 123.4567", {false, true}},
      {"+1 555 123 4567", {false, true}},
      {"5551234567", {false, false}},
      {"9995551234-123-4567", {false, true}},         // no boundary before the first group
      {"555-123-45678", {false, false}},
      {"555-123-4567x", {false, false}},
      {"\u0665\u0665\u0665-\u0661\u0662\u0663-\u0664\u0665\u0666\u0667", {false, true}},  // Arabic-Indic digits
      {"555\u3000123\u30004567", {false, true}},      // ideographic space
      {"555\u00A0123-4567", {false, true}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(contains_email_shape(text), expected.first) << text;
    EXPECT_EQ(contains_phone_shape(text), expected.second) << text;
  }
  // Linear time on a long hostile value.
  EXPECT_FALSE(contains_email_shape(std::string(200000, 'a') + "@"));
  EXPECT_FALSE(contains_phone_shape(std::string(200000, '5')));
}

TEST(SecurityFamily, TransportCertificatesCookiesHsts) {
  storage::TlsInfo invalid_future;
  invalid_future.certificate_not_after = now_utc() + std::chrono::hours(24);
  invalid_future.valid = false;
  storage::TlsInfo expired_invalid = invalid_future;
  expired_invalid.certificate_not_after = testing::kT0;
  auto cookie = [](std::string name, std::optional<bool> secure, std::optional<bool> http_only,
                   std::optional<std::string> same_site) {
    storage::Cookie c;
    c.name = std::move(name);
    c.secure = secure;
    c.http_only = http_only;
    c.same_site = std::move(same_site);
    return c;
  };
  run_cases(
      {
          {"cleartext credentials, names in order",
           {{.url = "http://a.test/p", .status = std::nullopt, .request_headers = {{"Authorization", "x"}, {"Cookie", "y"}}}},
           {"CRITICAL Credential sent in cleartext on GET /p | GET /p was sent over plain HTTP while carrying: "
            "Authorization, Cookie. ~ 0.900"}},
          {"HTTPS in capitals is secure",
           {{.url = "HTTPS://a.test/p", .request_headers = {{"Authorization", "x"}}, .response_headers = {{"strict-transport-security", "max-age=1"}}}},
           {}},
          {"invalid certificate, expiry first when both",
           {{.url = "https://a.test/", .response_headers = {{"Strict-Transport-Security", "x"}}, .tls = invalid_future},
            {.url = "https://b.test/", .response_headers = {{"Strict-Transport-Security", "x"}}, .tls = expired_invalid}},
           {"CRITICAL TLS certificate problem for a.test | The certificate for a.test was marked invalid during validation. ~ 0.850",
            "CRITICAL TLS certificate problem for b.test | The certificate for b.test expired on 2024-05-01T10:00:00+00:00. | "
            "The certificate for b.test was marked invalid during validation. ~ 0.850"}},
          {"cookie issues in order, then HSTS",
           {{.status = 404,
             .cookies = {cookie("ok", true, true, "Lax"), cookie("sid", std::nullopt, std::nullopt, "NONE")}}},
           {"MEDIUM Cookie security attributes on \"sid\" | Cookie \"sid\" was set without the Secure attribute. | Cookie "
            "\"sid\" was set without the HttpOnly attribute. | Cookie \"sid\" was set with SameSite=None but without Secure. ~ 0.600",
            "LOW Missing HSTS header on api.test | No Strict-Transport-Security header was present on a response from "
            "api.test. ~ 0.350"}},
          {"plain http cookies are not examined", {{.url = "http://a.test/", .cookies = {cookie("sid", false, false, std::nullopt)}}}, {}},
      },
      security_findings);
}

Finding finding(FindingCategory category, std::string title, FindingSeverity severity, std::optional<float> score,
                std::uint32_t count = 1) {
  FindingDraft d;
  d.category = category;
  d.title = std::move(title);
  d.severity = severity;
  if (score) d.confidence = confidence_new(*score, "r");
  d.occurrence_count = count;
  d.facts = {d.title};
  return build_finding(std::move(d));
}

TEST(Engine, MergeAndSort) {
  FindingList list{
      finding(FindingCategory::Api, "Slow Upload", FindingSeverity::Low, 0.4F),
      finding(FindingCategory::Api, "slow upload", FindingSeverity::Medium, 0.6F, 0),
      finding(FindingCategory::Performance, "Slow Upload", FindingSeverity::Medium, std::nullopt, 4294967295U),
      finding(FindingCategory::Performance, "slow UPLOAD", FindingSeverity::Low, 0.2F, 3),
      finding(FindingCategory::Network, "n", FindingSeverity::Medium, 0.2F),
  };
  const Uuid first_id = list[0].id;
  FindingList merged = merge_findings(std::move(list));
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].id, first_id);
  EXPECT_EQ(merged[0].title, "Slow Upload");
  EXPECT_EQ(merged[0].occurrence_count, 2u);  // a count of 0 adds 1
  EXPECT_EQ(merged[0].severity, FindingSeverity::Medium);
  EXPECT_FLOAT_EQ(merged[0].confidence->score, 0.6F);
  EXPECT_EQ(merged[0].facts, (std::vector<std::string>{"Slow Upload", "slow upload"}));
  EXPECT_EQ(merged[1].occurrence_count, 4294967295U);  // saturates
  EXPECT_FLOAT_EQ(merged[1].confidence->score, 0.2F);  // taken when the held one has none

  sort_findings(merged);
  EXPECT_EQ(merged[0].title, "Slow Upload");
  EXPECT_EQ(merged[1].title, "Slow Upload");
  EXPECT_EQ(merged[1].category, FindingCategory::Performance);
  EXPECT_EQ(merged[2].title, "n");

  FindingList unscored{finding(FindingCategory::Api, "none", FindingSeverity::Low, std::nullopt),
                       finding(FindingCategory::Api, "some", FindingSeverity::Low, 0.2F)};
  sort_findings(unscored);
  EXPECT_EQ(unscored[0].title, "some");
}

TEST(Engine, ConfidenceLevels) {
  const std::tuple<float, float, ConfidenceLevel> cases[] = {
      {0.75F, 0.75F, ConfidenceLevel::High},   {0.7499F, 0.7499F, ConfidenceLevel::Medium},
      {0.4F, 0.4F, ConfidenceLevel::Medium},   {0.3999F, 0.3999F, ConfidenceLevel::Low},
      {-0.2F, 0.0F, ConfidenceLevel::Low},     {1.6F, 1.0F, ConfidenceLevel::High},
  };
  for (const auto& [in, score, level] : cases) {
    const auto c = confidence_new(in, "why");
    EXPECT_EQ(c.score, score) << in;
    EXPECT_EQ(c.level, level) << in;
  }
  EXPECT_EQ(score_as_real(0.35F), 0.35);
  EXPECT_EQ(score_as_real(0.644F), 0.644);
  EXPECT_FALSE(score_as_real(std::numeric_limits<float>::quiet_NaN()));
}

TEST(Engine, RequestWindowKeepsTheTargetEvenWhenOlder) {
  EventList loaded{exchange({.at_ms = 61000}), exchange({.at_ms = 30000}), exchange({.at_ms = 29999}),
                   exchange({.at_ms = -30001})};
  const auto target = exchange({.at_ms = 0});
  const auto kept = analysis_time_window(loaded, target, kRequestPassWindow);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].id, loaded[1].id);
  EXPECT_EQ(kept[1].id, loaded[2].id);
  EXPECT_EQ(kept[2].id, target.id);  // joined at its place, newest first
}

}  // namespace
}  // namespace norvanta::intelligence
