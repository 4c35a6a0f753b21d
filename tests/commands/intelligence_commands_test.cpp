#include "analysis/analytics_fixture.hpp"
#include "command_fixture.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <map>
#include <set>

namespace norvanta::commands {
namespace {

// The intelligence commands on the bridge's road, over traffic the development generator stored.
class IntelligenceCommandsTest : public testing::CommandFixture {
 protected:
  std::filesystem::path data_dir() const override { return store.dir.path(); }

  // The answer's text as the bridge sends it.
  std::string text_of(std::string_view name, const Json& args) { return call(name, args).text; }

  Uuid dev_session(std::uint32_t count) {
    const Uuid session = store.add_session();
    ok("set_dev_test_data_enabled", {{"enabled", true}});
    ok("generate_dev_test_data", {{"sessionId", session.to_string()}, {"count", count}});
    return session;
  }

  analysis::testing::AnalyticsDatabase store;
};

CommandError bad_uuid(std::string text) { return {"That request or session could not be found.", "invalid UUID: " + text}; }

// Whether time `a` is not after time `b`, compared as the points in time the texts name: the
// fraction has 3, 6 or 9 digits, so as text a time on a whole microsecond is a prefix of a later
// one and sorts after it.
::testing::AssertionResult not_after(const std::string& a, const std::string& b) {
  const auto first = parse_time(a);
  const auto second = parse_time(b);
  if (!first || !second) return ::testing::AssertionFailure() << "not a time: " << a << " or " << b;
  if (*first <= *second) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " is after " << b;
}

TEST(CreationTimeOrder, WholeMicrosecondsAndMillisecondsCompareAsTimes) {
  struct Pair {
    const char* earlier;
    const char* later;
  };
  const Pair pairs[] = {
      {"2025-03-01T08:30:36.522729Z", "2025-03-01T08:30:36.522729831Z"},  // whole microsecond, then nanoseconds
      {"2025-03-01T08:30:36.522Z", "2025-03-01T08:30:36.522001Z"},        // whole millisecond, then microseconds
      {"2025-03-01T08:30:36.522Z", "2025-03-01T08:30:36.522000001Z"},     // whole millisecond, then nanoseconds
      {"2025-03-01T08:30:36Z", "2025-03-01T08:30:36.001Z"},               // whole second, then milliseconds
      {"2025-03-01T08:30:36.999999999Z", "2025-03-01T08:30:37Z"},         // into the next second
  };
  for (const auto& [earlier, later] : pairs) {
    EXPECT_TRUE(not_after(earlier, later)) << earlier << " / " << later;
    EXPECT_TRUE(not_after(earlier, earlier));
    EXPECT_FALSE(not_after(later, earlier)) << later << " / " << earlier;
  }
}

struct Expected {
  std::string category;
  std::string severity;
  std::optional<double> score;
  std::uint32_t count = 0;
};

// What the fifteen families find in the generator's exchanges: exchange i is method i mod 4,
// path i mod 5, status i mod 10 of the generator's tables, JSON with a Content-Type and no other
// header, https on one host, all within a fraction of a second, with a distinct query each.
std::map<std::string, Expected> expected_dev_findings(std::uint32_t n) {
  constexpr std::array<const char*, 4> methods{"GET", "POST", "PUT", "DELETE"};
  constexpr std::array<const char*, 5> paths{"/api/users", "/api/login", "/api/products", "/api/checkout", "/api/orders"};
  constexpr std::array<int, 10> statuses{200, 200, 200, 201, 301, 400, 401, 404, 500, 503};
  std::map<std::string, Expected> out;
  auto add = [&](const std::string& title, Expected e) {
    auto [it, inserted] = out.try_emplace(title, e);
    if (!inserted) it->second.count += e.count;
  };
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> endpoint;  // count, failed
  std::uint32_t failed = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::string m = methods[i % 4];
    const std::string p = paths[i % 5];
    const int s = statuses[i % 10];
    if (s == 401) add(fmt::format("HTTP 401 on {} {}", m, p), {"AUTH", "MEDIUM", 0.15, 1});
    if (s == 400 || s == 404) add(fmt::format("HTTP {} on {} {}", s, m, p), {"API", "LOW", std::nullopt, 1});
    if (s == 500 || s == 503) add(fmt::format("HTTP {} on {} {}", s, m, p), {"API", "HIGH", 0.5, 1});
    if (s >= 200 && s <= 299) add(fmt::format("Missing Cache-Control on {} {}", m, p), {"API", "INFO", 0.35, 1});
    add("Missing HSTS header on api.norvanta-dev.test", {"SECURITY", "LOW", 0.35, 1});
    auto& [count, bad] = endpoint[m + " " + p];
    ++count;
    if (s >= 400) {
      ++bad;
      ++failed;
    }
  }
  for (const auto& [name, figures] : endpoint) {
    if (figures.first >= 2) add("Potential automatic retry on " + name, {"NETWORK", "LOW", 0.45, figures.first});
  }
  const double rate = n == 0 ? 0.0 : static_cast<double>(failed) / n;
  if (rate >= 0.1) {
    add("Elevated overall error rate", {"PERFORMANCE", rate < 0.25 ? "LOW" : rate < 0.5 ? "MEDIUM" : "HIGH", 0.5, failed});
  }
  std::vector<std::pair<double, std::string>> rates;
  for (const auto& [name, figures] : endpoint) rates.emplace_back(static_cast<double>(figures.second) / figures.first, name);
  std::sort(rates.rbegin(), rates.rend());
  for (std::size_t k = 0; k < rates.size() && k < 10; ++k) {
    const auto& [r, name] = rates[k];
    if (r >= 0.2 && endpoint[name].first >= 2) add("High error rate on " + name, {"PERFORMANCE", "MEDIUM", 0.45, endpoint[name].first});
  }
  return out;
}

TEST_F(IntelligenceCommandsTest, SessionAnalysisOfDevDataGivesWhatTheFamiliesFind) {
  const std::uint32_t n = 40;  // every endpoint twice, each pair with one status
  const Uuid session = dev_session(n);
  const Json findings = ok("analyze_session", {{"sessionId", session.to_string()}});
  const auto expected = expected_dev_findings(n);
  ASSERT_EQ(findings.size(), expected.size());

  std::set<std::string> ids;
  std::optional<std::string> previous_created;
  for (const auto& f : findings) {
    ASSERT_EQ(f.size(), 16u) << f.dump();
    const std::string title = f["title"];
    ASSERT_TRUE(expected.contains(title)) << title;
    const Expected& e = expected.at(title);
    EXPECT_EQ(f["category"], e.category) << title;
    EXPECT_EQ(f["severity"], e.severity) << title;
    EXPECT_EQ(f["occurrence_count"], e.count) << title;
    if (e.score) {
      EXPECT_EQ(f["confidence"]["score"].get<double>(), *e.score) << title;
    } else {
      EXPECT_TRUE(f["confidence"].is_null()) << title;
    }
    EXPECT_EQ(f["session_id"], session.to_string());
    EXPECT_FALSE(f["dismissed"].get<bool>());
    if (previous_created) {
      EXPECT_TRUE(not_after(f["created_at"], *previous_created)) << "newest first";
    }
    previous_created = f["created_at"];
    ids.insert(f["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), findings.size());

  // Scores leave as the shortest text of their 32-bit value.
  const std::string text = text_of("analyze_session", {{"sessionId", session.to_string()}});
  EXPECT_NE(text.find("\"score\":0.35"), std::string::npos);
  EXPECT_EQ(text.find("0.3499"), std::string::npos);
  EXPECT_EQ(text.find("0.4499"), std::string::npos);
}

TEST_F(IntelligenceCommandsTest, ReanalysisKeepsIdsAndTheUsersFlags) {
  const Uuid session = dev_session(20);
  const Json first = ok("analyze_session", {{"sessionId", session.to_string()}});
  ASSERT_GE(first.size(), 2u);
  const std::string dismissed = first[0]["id"];
  const std::string marked = first[1]["id"];
  EXPECT_EQ(ok("dismiss_finding", {{"id", dismissed}}), nullptr);
  EXPECT_EQ(ok("dismiss_finding", {{"id", dismissed}}), nullptr);  // already set: still fine
  EXPECT_EQ(ok("mark_finding_not_an_issue", {{"id", marked}}), nullptr);
  EXPECT_EQ(ok("dismiss_finding", {{"id", marked}}), nullptr);

  const Json again = ok("analyze_session", {{"sessionId", session.to_string()}});
  std::map<std::string, Json> by_id;
  for (const auto& f : again) by_id[f["id"]] = f;
  std::set<std::string> first_ids;
  for (const auto& f : first) first_ids.insert(f["id"].get<std::string>());
  for (const auto& [id, f] : by_id) EXPECT_TRUE(first_ids.contains(id)) << f["title"];
  EXPECT_EQ(by_id.size(), first.size());
  EXPECT_TRUE(by_id[dismissed]["dismissed"].get<bool>());
  EXPECT_FALSE(by_id[dismissed]["marked_not_an_issue"].get<bool>());
  EXPECT_TRUE(by_id[marked]["dismissed"].get<bool>());
  EXPECT_TRUE(by_id[marked]["marked_not_an_issue"].get<bool>());

  EXPECT_EQ(ok("clear_finding_state", {{"id", marked}}), nullptr);
  const Json cleared = ok("get_finding", {{"id", marked}});
  EXPECT_FALSE(cleared["dismissed"].get<bool>());
  EXPECT_FALSE(cleared["marked_not_an_issue"].get<bool>());
}

TEST_F(IntelligenceCommandsTest, ListsClampTheirLimitAndKeepToTheirSession) {
  const Uuid a = dev_session(20);
  const Uuid b = dev_session(10);
  const auto in_a = ok("analyze_session", {{"sessionId", a.to_string()}}).size();
  const auto in_b = ok("analyze_session", {{"sessionId", b.to_string()}}).size();
  EXPECT_EQ(ok("list_findings", {{"sessionId", nullptr}, {"limit", 0}}).size(), 1u);
  EXPECT_EQ(ok("list_findings", {{"limit", 4294967295U}}).size(), in_a + in_b);
  EXPECT_EQ(ok("list_findings", {{"sessionId", b.to_string()}, {"limit", 5000}}).size(), in_b);
  for (const auto& f : ok("list_findings", {{"sessionId", b.to_string()}, {"limit", 5000}})) {
    EXPECT_EQ(f["session_id"], b.to_string());
  }
}

TEST_F(IntelligenceCommandsTest, FailuresCarryTheirOwnSentences) {
  const std::string nobody = Uuid::random_v4().to_string();
  const std::pair<std::string, std::string> flag_commands[] = {
      {"get_finding", "Unable to load that finding."},
      {"dismiss_finding", "Unable to dismiss that finding."},
      {"mark_finding_not_an_issue", "Unable to mark that finding as not an issue."},
      {"clear_finding_state", "Unable to clear that finding's state."},
  };
  for (const auto& [name, message] : flag_commands) {
    EXPECT_EQ(failure(name, {{"id", nobody}}), (CommandError{message, "not found"})) << name;
    EXPECT_EQ(failure(name, {{"id", "x"}}), bad_uuid("x")) << name;
  }
  EXPECT_EQ(failure("analyze_request", {{"requestId", nobody}}),
            (CommandError{"Unable to complete that analysis.", "storage error: not found"}));
  EXPECT_EQ(failure("analyze_session", {{"sessionId", ""}}), bad_uuid(""));
  EXPECT_EQ(failure("export_diagnosis_report", {{"sessionId", ""}}), bad_uuid(""));
  EXPECT_EQ(failure("generate_test_from_request", {{"requestId", nobody}}),
            (CommandError{"Unable to load traffic history.", "not found"}));
  EXPECT_EQ(failure("generate_documentation_from_request", {{"requestId", nobody}}),
            (CommandError{"Unable to load traffic history.", "not found"}));
  EXPECT_EQ(failure("compare_requests_regression", {{"workingRequestId", "w"}, {"failingRequestId", "f"}}), bad_uuid("w"));
  EXPECT_EQ(failure("ask_ai_assistant", {{"question", "what is suspicious?"}, {"requestId", "nope"}}), bad_uuid("nope"));
  EXPECT_EQ(failure("ask_ai_assistant", {{"question", "why did this fail"}, {"requestId", nobody}}),
            (CommandError{"Unable to complete that analysis.", "storage error: not found"}));
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM intelligence_findings"), 0);
}

TEST_F(IntelligenceCommandsTest, ReportEchoesTheSessionTextAndCarriesTheFlags) {
  const Uuid session = dev_session(20);
  std::string upper = session.to_string();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Json report = ok("export_diagnosis_report", {{"sessionId", upper}});
  EXPECT_EQ(report["session_id"], upper);
  EXPECT_TRUE(report["analysis_note"].is_null());  // a pass over the whole session
  ASSERT_FALSE(report["findings"].empty());
  const std::string id = report["findings"][0]["id"];
  ok("dismiss_finding", {{"id", id}});
  const Json again = ok("export_diagnosis_report", {{"sessionId", session.to_string()}});
  EXPECT_EQ(again["findings"].size(), report["findings"].size());
  bool seen = false;
  for (const auto& f : again["findings"]) seen = seen || (f["id"] == id && f["dismissed"].get<bool>());
  EXPECT_TRUE(seen);

  const auto before = store.count("SELECT COUNT(*) FROM intelligence_findings");
  const Json all = ok("export_diagnosis_report", {{"sessionId", nullptr}});
  EXPECT_TRUE(all["session_id"].is_null());
  EXPECT_TRUE(all["analysis_note"].is_null());
  EXPECT_EQ(all["findings"].size(), static_cast<std::size_t>(before));
  EXPECT_EQ(ok("export_diagnosis_report")["findings"].size(), static_cast<std::size_t>(before));
}

TEST_F(IntelligenceCommandsTest, AssistantAnswersEachIntentAndStoresNothing) {
  const Uuid session = dev_session(40);
  const std::string s = session.to_string();
  struct Case {
    std::string question;
    bool with_session;
    std::string intent;
    std::vector<std::string> actions;
    std::set<std::string> categories;  // every finding's category lies here
  };
  const Case cases[] = {
      {"Why is this SLOWLY loading?", true, "performance", {"Open Performance", "Open Diagnosis"}, {"PERFORMANCE"}},
      {"Anything SUSPICIOUS?", true, "privacy_security", {"Open Diagnosis", "Open Privacy settings"}, {"PRIVACY", "SECURITY"}},
      {"Summarize this session and trackers", true, "privacy_security", {"Open Diagnosis", "Open Privacy settings"}, {"PRIVACY", "SECURITY"}},
      {"Summarize this session", true, "summarize_session", {"Open Diagnosis", "Open Sessions"}, {}},
      {"why did it fail", false, "explain_request", {"Open Traffic"}, {}},
      {"WHY", false, "unrecognized", {}, {}},
      // Full Unicode lower-casing: "İ" lower-cases to "i̇", so this is no keyword; "SLOW" in
      // Turkish dotless letters neither.
      {"EXPLAİN THIS", false, "unrecognized", {}, {}},
      {"ΣLOW", false, "unrecognized", {}, {}},
      {"Summary of the session", true, "unrecognized", {}, {}},
  };
  for (const auto& c : cases) {
    Json args = {{"question", c.question}};
    if (c.with_session) args["sessionId"] = s;
    const Json answer = ok("ask_ai_assistant", args);
    EXPECT_EQ(answer["matched_intent"], c.intent) << c.question;
    EXPECT_EQ(answer["suggested_actions"], Json(c.actions)) << c.question;
    for (const auto& f : answer["findings"]) {
      if (!c.categories.empty()) {
        EXPECT_TRUE(c.categories.contains(f["category"].get<std::string>())) << c.question;
      }
    }
  }
  const Json performance = ok("ask_ai_assistant", {{"question", "bottleneck?"}, {"sessionId", s}});
  ASSERT_FALSE(performance["findings"].empty());
  EXPECT_EQ(performance["summary"], fmt::format("Found {} for this session.",
                                                count_text(performance["findings"].size(), "performance-related finding",
                                                           "performance-related findings")));
  const Json none = ok("ask_ai_assistant", {{"question", "performance"}});
  EXPECT_EQ(none["summary"], "No performance findings for this session yet \u2014 analyze it first from the Diagnosis page.");
  EXPECT_EQ(ok("ask_ai_assistant", {{"question", "summarize session"}})["summary"],
            "This session has 0 findings across all categories (severity mix included below).");
  const Json summary = ok("ask_ai_assistant", {{"question", "summarize session"}, {"sessionId", s}});
  const Json analysed = ok("export_diagnosis_report", {{"sessionId", s}});
  EXPECT_EQ(summary["findings"].size(), analysed["findings"].size());
  // Findings come ordered by severity: no finding follows a lighter one.
  const std::map<std::string, int> rank{{"INFO", 0}, {"LOW", 1}, {"MEDIUM", 2}, {"HIGH", 3}, {"CRITICAL", 4}};
  for (std::size_t i = 1; i < summary["findings"].size(); ++i) {
    EXPECT_GE(rank.at(summary["findings"][i - 1]["severity"]), rank.at(summary["findings"][i]["severity"]));
  }
}

// Findings leave out an exchange whose client left, so "no finding" must not read as a success.
TEST_F(IntelligenceCommandsTest, AssistantNeverCallsAnExchangeItsClientLeftSuccessful) {
  using analysis::testing::at_second;
  const Uuid session = store.add_session();
  const std::string ordinary = store.add(session, {.url = "http://local.test/fine", .timestamp = at_second(0)});
  const std::string left = store.add(session, {.url = "http://local.test/stall",
                                               .timestamp = at_second(1),
                                               .error_state = "TRANSPORT_FAILURE",
                                               .errors = {"Failed to relay the response to the client."}});
  auto explain = [&](const std::string& id) {
    return ok("ask_ai_assistant", {{"question", "explain this"}, {"requestId", id}})["summary"].get<std::string>();
  };
  EXPECT_TRUE(explain(ordinary).starts_with("Found "));  // a plain GET without caching headers
  EXPECT_EQ(explain(left),
            "No issues found on the site's side \u2014 this request ended because the client closed the connection "
            "before the exchange finished.");
}

TEST_F(IntelligenceCommandsTest, RequestAnalysisCoversAnEventOlderThanTheNewest500) {
  const Uuid session = dev_session(510);
  const Json page = ok("list_traffic_events", {{"args", {{"session_id", session.to_string()}, {"filter_text", ""},
                                                          {"sort_field", "timestamp"}, {"sort_direction", "asc"},
                                                          {"offset", 0}, {"limit", 1}}}});
  ASSERT_EQ(page["total"], 510);
  const std::string oldest = page["events"][0]["id"];
  const Json findings = ok("analyze_request", {{"requestId", oldest}});
  // Exchange 0 answered 200 over https without HSTS or Cache-Control.
  std::set<std::string> titles;
  for (const auto& f : findings) titles.insert(f["title"].get<std::string>());
  EXPECT_TRUE(titles.contains("Missing HSTS header on api.norvanta-dev.test")) << findings.dump();
  EXPECT_TRUE(titles.contains("Missing Cache-Control on GET /api/users")) << findings.dump();
  for (const auto& f : findings) {
    const bool names_it = f["request_id"] == oldest ||
                          std::find(f["related_request_ids"].begin(), f["related_request_ids"].end(), oldest) !=
                              f["related_request_ids"].end();
    EXPECT_TRUE(names_it) << f["title"];
  }
  EXPECT_EQ(ok("list_findings_for_request", {{"requestId", oldest}}).size(), findings.size());
  const Json explained = ok("ask_ai_assistant", {{"question", "Explain this"}, {"requestId", oldest}});
  EXPECT_EQ(explained["matched_intent"], "explain_request");
  EXPECT_EQ(explained["summary"], fmt::format("Found {} explaining this request's behavior.",
                                                count_text(explained["findings"].size(), "finding", "findings")));
  EXPECT_FALSE(explained["findings"].empty());

  // The generators answer a record and a bare string.
  const Json tests = ok("generate_test_from_request", {{"requestId", oldest}});
  EXPECT_TRUE(tests["jest"].get<std::string>().starts_with("test('GET /api/users?seq=0 returns 200'"));
  EXPECT_TRUE(tests["pytest"].get<std::string>().starts_with("import requests\n\n\ndef test_get__api_users_seq_0():"));
  EXPECT_TRUE(ok("generate_documentation_from_request", {{"requestId", oldest}}).is_string());
  const Json verdict = ok("compare_requests_regression", {{"workingRequestId", oldest}, {"failingRequestId", oldest}});
  EXPECT_EQ(verdict["evidence"], Json::array({"Working: 200, Failing: 200, but no header/query/body differences detected."}));
}

TEST_F(IntelligenceCommandsTest, RequestAnalysisKeepsAStoredSessionFinding) {
  using analysis::testing::at_second;
  const Uuid session = store.add_session();
  std::vector<std::string> failures;
  for (int s : {0, 40, 80}) {  // further apart than the request pass's window
    failures.push_back(store.add(session, {.url = "https://api.test/x", .timestamp = at_second(s), .status = 500}));
  }
  auto stored_finding = [&] {
    for (const auto& f : ok("list_findings", {{"sessionId", session.to_string()}, {"limit", 100}})) {
      if (f["title"] == "HTTP 500 on GET /x") return f;
    }
    return Json();
  };
  ok("analyze_session", {{"sessionId", session.to_string()}});
  const Json before = stored_finding();
  ASSERT_EQ(before["occurrence_count"], 3) << before.dump();
  ok("dismiss_finding", {{"id", before["id"]}});

  const Json seen = ok("analyze_request", {{"requestId", failures[0]}});
  const Json after = stored_finding();
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after["occurrence_count"], 3);
  EXPECT_EQ(after["related_request_ids"], before["related_request_ids"]);
  EXPECT_EQ(after["facts"], before["facts"]);
  EXPECT_TRUE(after["dismissed"].get<bool>());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), after), 1) << seen.dump();
}

TEST_F(IntelligenceCommandsTest, FindingTextsNeverCopyAQueryValue) {
  using analysis::testing::at_second;
  const Uuid session = store.add_session();
  std::vector<std::string> ids;
  for (int s : {0, 1, 2}) {
    ids.push_back(store.add(session, {.url = "https://api.test/items?access_token=SECRET&page=2", .timestamp = at_second(s)}));
  }
  ids.push_back(store.add(session, {.url = "https://api.test/me?session=SECRET", .timestamp = at_second(3), .status = 401}));
  ids.push_back(store.add(session, {.url = "/me?session=SECRET#SECRET", .timestamp = at_second(4), .status = 401}));
  // The timing families: a transport failure, and a slow download over the slow threshold.
  ids.push_back(store.add(session, {.url = "https://api.test/pay?card=SECRET",
                                    .timestamp = at_second(5),
                                    .status = std::nullopt,
                                    .error_state = "TRANSPORT_FAILURE"}));
  ids.push_back(store.add(session, {.url = "https://api.test/report?token=SECRET",
                                    .timestamp = at_second(7),
                                    .total_ms = 4000,
                                    .response_ms = 3000,
                                    .size = 300000}));
  // The same as a relative URL, as a HAR import keeps it: its path text holds the query.
  ids.push_back(store.add(session, {.url = "/slow?token=SECRET",
                                    .timestamp = at_second(9),
                                    .total_ms = 4000,
                                    .response_ms = 3000,
                                    .size = 300000}));

  const Json findings = ok("analyze_session", {{"sessionId", session.to_string()}});
  std::set<std::string> titles;
  for (const auto& f : findings) titles.insert(f["title"].get<std::string>());
  EXPECT_TRUE(titles.contains("Potential duplicate request: GET https://api.test/items?access_token=***&page=***"))
      << findings.dump();
  EXPECT_TRUE(titles.contains("HTTP 401 on GET /me")) << findings.dump();
  EXPECT_TRUE(titles.contains("HTTP 401 on GET /me?session=***#***")) << findings.dump();  // a relative URL
  EXPECT_TRUE(titles.contains("Connection establishment issue on GET /pay")) << findings.dump();
  EXPECT_TRUE(titles.contains("Slow download on GET /report")) << findings.dump();
  EXPECT_TRUE(titles.contains("Slow request: GET /report")) << findings.dump();
  EXPECT_TRUE(titles.contains("Slow download on GET /slow?token=***")) << findings.dump();
  EXPECT_TRUE(titles.contains("Slow request: GET /slow?token=***")) << findings.dump();
  // Stable titles: analysing again updates the same findings.
  EXPECT_EQ(ok("analyze_session", {{"sessionId", session.to_string()}}).size(), findings.size());

  std::vector<std::string> answers = {
      text_of("analyze_session", {{"sessionId", session.to_string()}}),
      text_of("export_diagnosis_report", {{"sessionId", session.to_string()}}),
      text_of("export_diagnosis_report", Json::object()),
      text_of("list_findings", {{"limit", 5000}}),
  };
  for (const char* question : {"summarize this session", "anything slow?", "anything suspicious?"}) {
    answers.push_back(text_of("ask_ai_assistant", {{"question", question}, {"sessionId", session.to_string()}}));
  }
  for (const auto& id : ids) {
    answers.push_back(text_of("analyze_request", {{"requestId", id}}));
    answers.push_back(text_of("list_findings_for_request", {{"requestId", id}}));
    answers.push_back(text_of("ask_ai_assistant", {{"question", "why did this fail?"}, {"requestId", id}}));
  }
  for (const auto& answer : answers) EXPECT_EQ(answer.find("SECRET"), std::string::npos) << answer;
}

// A session analysed while small, then grown past the 500 requests a pass reads with ordinary
// traffic: the newest 500 hold none of what Diagnosis stored. Each session answer says what was
// analysed, and where it found nothing of its kind it names what Diagnosis holds instead of
// asking for an analysis that was made; the report says what it analysed too.
TEST_F(IntelligenceCommandsTest, SessionAnswersSayWhatWasAnalysedAndWhatDiagnosisHolds) {
  using analysis::testing::at_second;
  const Uuid session = store.add_session();
  const std::string s = session.to_string();
  for (int i = 0; const char* path : {"/alpha", "/beta", "/gamma"}) {  // slow, and no HSTS header
    store.add(session, {.url = std::string("https://secure.test") + path, .host = "secure.test",
                        .timestamp = at_second(i++), .total_ms = 9000.0});
  }
  ok("analyze_session", {{"sessionId", s}});
  auto stored = [&](const char* categories) {
    return store.count(std::string("SELECT COUNT(*) FROM intelligence_findings WHERE category IN (") + categories + ")");
  };
  ASSERT_EQ(stored("'PERFORMANCE'"), 3);                 // a slow request each
  ASSERT_EQ(stored("'PRIVACY', 'SECURITY'"), 1);         // one host without HSTS
  const auto stored_total = store.count("SELECT COUNT(*) FROM intelligence_findings");
  for (int i = 0; i < 520; ++i) {
    store.add(session, {.url = "http://plain.test/page", .host = "plain.test", .timestamp = at_second(60 + i),
                        .total_ms = 5.0, .scheme = "http"});
  }
  const std::string scope = " Only the newest 500 of this session's 523 requests were checked one by one.";

  const Json summary = ok("ask_ai_assistant", {{"question", "Summarize this session"}, {"sessionId", s}});
  const std::size_t n = summary["findings"].size();
  ASSERT_NE(static_cast<std::int64_t>(n), stored_total);
  const struct {
    std::string question;
    std::string summary;
  } cases[] = {
      {"Find performance bottlenecks",
       "This analysis found no performance findings; Diagnosis holds 3 performance findings for this session." + scope},
      {"Find suspicious requests",
       "This analysis found no privacy/security findings; Diagnosis holds 1 privacy/security finding for this session." +
           scope},
      {"Summarize this session",
       fmt::format("This session has {} across all categories (severity mix included below). Diagnosis "
                   "holds {} findings for this session.",
                   count_text(n, "finding", "findings"), stored_total) +
           scope},
  };
  for (const auto& c : cases) {
    const Json answer = ok("ask_ai_assistant", {{"question", c.question}, {"sessionId", s}});
    EXPECT_EQ(answer["summary"], c.summary) << c.question;
  }
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM intelligence_findings"), stored_total);  // answers store nothing

  const Json report = ok("export_diagnosis_report", {{"sessionId", s}});
  EXPECT_EQ(report["analysis_note"], scope.substr(1));
}

// A session the pass reads whole, with nothing of the kind asked about stored: the answer asks for
// an analysis, as it always did, and says nothing of a part.
TEST_F(IntelligenceCommandsTest, AnAnalysisIsAskedForOnlyWhenDiagnosisHoldsNothingOfItsKind) {
  const Uuid session = store.add_session();
  store.add(session, {.url = "http://plain.test/", .host = "plain.test", .scheme = "http"});
  const Json answer = ok("ask_ai_assistant", {{"question", "anything suspicious?"}, {"sessionId", session.to_string()}});
  EXPECT_EQ(answer["summary"],
            "No privacy/security findings for this session yet \u2014 analyze it first from the Diagnosis page.");
  EXPECT_TRUE(ok("export_diagnosis_report", {{"sessionId", session.to_string()}})["analysis_note"].is_null());
}

TEST_F(IntelligenceCommandsTest, AssistantDoesNotStore) {
  const Uuid session = dev_session(20);
  ok("ask_ai_assistant", {{"question", "summarize session"}, {"sessionId", session.to_string()}});
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM intelligence_findings"), 0);
}

}  // namespace
}  // namespace norvanta::commands
