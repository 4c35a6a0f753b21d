// History with its limit, saved requests, environments, snippets export and imports, through the
// real browser bridge on a real database; damaged rows written straight into the tables.

#include "composer/storage.hpp"
#include "composer_harness.hpp"
#include "core/debug_text.hpp"
#include "storage/session_repository.hpp"
#include "storage/settings.hpp"
#include "storage/traffic_persistence.hpp"

#include <gtest/gtest.h>

namespace norvanta::composer {
namespace {

using testing::BridgeHarness;

Json a_request(std::string url = "http://h/") {
  ComposerRequest request = new_composer_request();
  request.url = std::move(url);
  return composer_request_json<Json>(request);
}

ComposerHistoryEntry entry_at(std::string time, std::optional<std::string> error = std::nullopt) {
  ComposerHistoryEntry entry;
  entry.id = Uuid::random_v4();
  entry.request = new_composer_request();
  entry.error = std::move(error);
  entry.timestamp = *parse_time(time);
  return entry;
}

void exec(BridgeHarness& bridge, const std::string& sql) { ASSERT_TRUE(bridge.state().db.lock()->execute(sql)) << sql; }

const Json kNotFound = {{"message", "Unable to load traffic history."}, {"technical_detail", "not found"}};

TEST(ComposerStore, HistoryLimitAndPruning) {
  BridgeHarness bridge;
  auto& db = bridge.state().db;
  EXPECT_EQ(bridge.call("get_composer_history_limit").body, 500);
  for (const char* time : {"2026-01-01T00:00:01Z", "2026-01-01T00:00:02Z", "2026-01-01T00:00:03Z"}) {
    ASSERT_TRUE(insert_composer_history(db, entry_at(time), 500));
  }
  EXPECT_EQ(bridge.call("set_composer_history_limit", {{"limit", 2}}).body, nullptr);
  auto listed = bridge.call("list_composer_history").body;
  ASSERT_EQ(listed.size(), 2u);  // the lower limit lists fewer at once ...
  EXPECT_EQ(listed[0]["timestamp"], "2026-01-01T00:00:03Z");
  EXPECT_EQ(list_composer_history_rows(db, 10)->size(), 3u);  // ... and removes nothing yet
  ASSERT_TRUE(insert_composer_history(db, entry_at("2026-01-01T00:00:04Z"), 2));
  EXPECT_EQ(list_composer_history_rows(db, 10)->size(), 2u);
  ASSERT_TRUE(insert_composer_history(db, entry_at("2026-01-01T00:00:05Z"), 0));
  EXPECT_EQ(list_composer_history_rows(db, 10)->size(), 0u);

  struct Case {
    std::string stored;
    Json expected;
  } limits[] = {{"+20", 20}, {"", 500}, {"-1", 500}, {" 5", 500}, {"abc", 500}, {"18446744073709551616", 500},
                {"18446744073709551615", 18446744073709551615ull}};
  for (const auto& c : limits) {
    ASSERT_TRUE(storage::set_setting(db, storage::kComposerHistoryLimitKey, c.stored));
    EXPECT_EQ(bridge.call("get_composer_history_limit").body, c.expected) << c.stored;
  }
  // Above 2^63-1 the limit binds as negative, which SQLite reads as no limit.
  ASSERT_TRUE(insert_composer_history(db, entry_at("2026-01-01T00:00:06Z"), 18446744073709551615ull));
  EXPECT_EQ(bridge.call("list_composer_history").body.size(), 1u);
}

TEST(ComposerStore, HistoryDeleteClearAndUnreadableRows) {
  BridgeHarness bridge;
  auto& db = bridge.state().db;
  auto kept = entry_at("2026-01-01T00:00:01Z", "Request cancelled.");
  ASSERT_TRUE(insert_composer_history(db, kept, 500));
  exec(bridge, "INSERT INTO composer_history (id, request_json, timestamp) VALUES ('not-a-uuid', '{}', '2026-01-02T00:00:00+00:00')");
  exec(bridge, "INSERT INTO composer_history (id, request_json, timestamp) VALUES ('" + Uuid::random_v4().to_string() +
                   "', '{\"broken\"', '2026-01-03T00:00:00+00:00')");
  exec(bridge, "INSERT INTO composer_history (id, request_json, timestamp) VALUES ('" + Uuid::random_v4().to_string() + "', '" +
                   write_composer_request_json(new_composer_request()) + "', 'yesterday')");
  auto listed = bridge.call("list_composer_history").body;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["error"], "Request cancelled.");
  EXPECT_TRUE(listed[0]["response_status"].is_null());

  const std::string upper = [&] {
    std::string text = kept.id.to_string();
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  EXPECT_EQ(bridge.call("delete_composer_history_entry", {{"id", upper}}).body, nullptr);
  EXPECT_EQ(bridge.call("delete_composer_history_entry", {{"id", upper}}).body, kNotFound);
  EXPECT_EQ(bridge.call("delete_composer_history_entry", {{"id", "x"}}).body["message"],
            "That request or session could not be found.");
  EXPECT_EQ(bridge.call("clear_composer_history").body, nullptr);
  EXPECT_EQ(list_composer_history_rows(db, 10)->size(), 0u);
  EXPECT_EQ(bridge.call("clear_composer_history").body, nullptr);
}

TEST(ComposerStore, SavedRequests) {
  BridgeHarness bridge;
  auto saved = bridge.call("save_composer_request", {{"name", ""}, {"tags", Json::array({"t", "t"})}, {"request", a_request()}});
  ASSERT_EQ(saved.status, 200u) << saved.body.dump();
  EXPECT_EQ(saved.body["created"], saved.body["updated"]);
  EXPECT_TRUE(saved.body["description"].is_null());
  EXPECT_EQ(bridge.call("save_composer_request", {{"name", "x"}, {"request", a_request()}}).body["message"], "Invalid request.");
  auto second = bridge.call("save_composer_request",
                            {{"name", "second"}, {"description", "d"}, {"tags", Json::array()}, {"request", a_request()}});
  EXPECT_EQ(bridge.call("list_saved_composer_requests").body[0]["name"], "second");

  Json update = saved.body;
  update["name"] = "renamed";
  update["created"] = "2000-01-01T00:00:00Z";
  EXPECT_EQ(bridge.call("update_saved_composer_request", {{"saved", update}}).body, nullptr);
  auto listed = bridge.call("list_saved_composer_requests").body;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "renamed");  // updating moves it to the top
  EXPECT_EQ(listed[0]["created"], saved.body["created"]);
  EXPECT_NE(listed[0]["updated"], saved.body["updated"]);
  EXPECT_EQ(listed[0]["tags"], Json::array({"t", "t"}));

  Json missing = update;
  missing["id"] = Uuid::random_v4().to_string();
  EXPECT_EQ(bridge.call("update_saved_composer_request", {{"saved", missing}}).body, kNotFound);
  missing.erase("updated");
  EXPECT_EQ(bridge.call("update_saved_composer_request", {{"saved", missing}}).body["message"], "Invalid request.");

  // Damaged rows: bad tags keep the row with none, a bad time or request hides it.
  exec(bridge, "UPDATE composer_saved_requests SET tags = '{}' WHERE name = 'second'");
  exec(bridge, "INSERT INTO composer_saved_requests (id, name, tags, request_json, created, updated) VALUES ('" +
                   Uuid::random_v4().to_string() + "', 'bad time', '[]', '" + write_composer_request_json(new_composer_request()) +
                   "', 'soon', '2026-01-01T00:00:00+00:00')");
  listed = bridge.call("list_saved_composer_requests").body;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["tags"], Json::array());

  EXPECT_EQ(bridge.call("delete_saved_composer_request", {{"id", second.body["id"]}}).body, nullptr);
  EXPECT_EQ(bridge.call("delete_saved_composer_request", {{"id", second.body["id"]}}).body, kNotFound);
}

TEST(ComposerStore, Environments) {
  BridgeHarness bridge;
  const std::string id = Uuid::random_v4().to_string();
  Json environment = {{"id", id}, {"name", "first"}, {"variables", Json::array({{{"name", "a"}, {"value", "1"}, {"secret", true}}})}};
  EXPECT_EQ(bridge.call("save_composer_environment", {{"environment", environment}}).body, nullptr);
  environment["name"] = "alpha";
  EXPECT_EQ(bridge.call("save_composer_environment", {{"environment", environment}}).body, nullptr);
  Json zeta = {{"id", Uuid::random_v4().to_string()}, {"name", "Zeta"}, {"variables", Json::array()}};
  bridge.call("save_composer_environment", {{"environment", zeta}});
  auto listed = bridge.call("list_composer_environments").body;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "Zeta");  // byte order: capitals first
  EXPECT_EQ(listed[1], environment);
  environment.erase("id");
  EXPECT_EQ(bridge.call("save_composer_environment", {{"environment", environment}}).body["message"], "Invalid request.");

  exec(bridge, "UPDATE composer_environments SET variables_json = 'oops' WHERE name = 'Zeta'");
  exec(bridge, "INSERT INTO composer_environments (id, name) VALUES ('nope', 'hidden')");
  listed = bridge.call("list_composer_environments").body;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["variables"], Json::array());
  EXPECT_EQ(bridge.call("delete_composer_environment", {{"id", id}}).body, nullptr);
  EXPECT_EQ(bridge.call("delete_composer_environment", {{"id", id}}).body, kNotFound);
}

TEST(ComposerStore, DuplicateSnippetsAndImports) {
  BridgeHarness bridge;
  Json request = a_request("http://h/{{p}}");
  auto copy = bridge.call("duplicate_composer_request", {{"request", request}}).body;
  EXPECT_NE(copy["id"], request["id"]);
  copy["id"] = request["id"];
  EXPECT_EQ(copy, request);

  Json environment = {{"id", Uuid::random_v4().to_string()},
                      {"name", "e"},
                      {"variables", Json::array({{{"name", "p"}, {"value", "secret-path"}, {"secret", true}}})}};
  auto snippets = bridge.call("export_composer_request_snippets", {{"request", request}, {"environment", environment}});
  ASSERT_EQ(snippets.status, 200u) << snippets.body.dump();
  EXPECT_EQ(snippets.body["curl_posix"], "curl -X 'GET' \\\n  --globoff \\\n  'http://h/secret-path'");
  EXPECT_EQ(snippets.body["raw_http"], "GET /secret-path HTTP/1.1\r\nHost: h\r\n\r\n");
  auto missing = bridge.call("export_composer_request_snippets", {{"request", request}});
  EXPECT_EQ(missing.body, (Json{{"message", "Missing environment variable: p"}, {"technical_detail", "MissingVariable(\"p\")"}}));
  Json injected = a_request();
  injected["headers"] = Json::array({{{"name", "X-Evil"}, {"value", "a\r\nSet-Cookie: x"}, {"enabled", true}}});
  EXPECT_EQ(bridge.call("export_composer_request_snippets", {{"request", injected}}).body["message"],
            "The header \"X-Evil\" cannot be exported.");
  // A method typed by the user that is not an HTTP token is refused, as a send refuses it.
  for (const char* method : {"PO$(id)ST", "GET /x", "A\nB", ""}) {
    Json bad_method = a_request();
    bad_method["method"] = method;
    auto refused = bridge.call("export_composer_request_snippets", {{"request", bad_method}});
    EXPECT_EQ(refused.status, 400u) << method;
    EXPECT_EQ(refused.body["message"], "The method " + debug_quoted(method) + " cannot be exported.") << method;
  }

  auto curl = bridge.call("import_curl_command", {{"command", "curl -X DELETE http://h/x"}});
  EXPECT_EQ(curl.body["method"], "DELETE");
  EXPECT_EQ(bridge.call("import_curl_command", {{"command", "curl -s"}}).body,
            (Json{{"message", "Could not find a URL in the pasted command."},
                  {"technical_detail", "Could not find a URL in the pasted command."}}));
  // More headers than the bridge would take in a request is refused at once, with its sentence.
  std::string many = "curl http://h/";
  for (int i = 0; i <= 10'000; ++i) many += " -H 'X-" + std::to_string(i) + ": v'";
  const auto refused = bridge.call("import_curl_command", {{"command", many}});
  EXPECT_EQ(refused.status, 400u);
  const std::string too_many = "The list `headers` has more than 10,000 entries; the limit is 10,000.";
  EXPECT_EQ(refused.body, (Json{{"message", too_many}, {"technical_detail", too_many}}));
  EXPECT_EQ(bridge.call("import_raw_http_request", {{"raw", ""}}).body["message"], "Empty input.");
  EXPECT_EQ(bridge.call("import_raw_http_request", {{"raw", "GET /a HTTP/1.1\nHost: h\n\n"}}).body["url"], "https://h/a");
}

TEST(ComposerStore, OpenRecordedEvent) {
  BridgeHarness bridge;
  EXPECT_EQ(bridge.call("open_traffic_event_in_composer", {{"id", "x"}}).body["message"],
            "That request or session could not be found.");
  EXPECT_EQ(bridge.call("open_traffic_event_in_composer", {{"id", Uuid::random_v4().to_string()}}).body, kNotFound);

  auto session = bridge.call("create_session", {{"name", "s"}}).body;
  bridge.call("set_dev_test_data_enabled", {{"enabled", true}});
  auto generated = bridge.call("generate_dev_test_data", {{"sessionId", session["id"]}, {"count", 1}});
  ASSERT_EQ(generated.status, 200u) << generated.body.dump();
  Json query = {{"session_id", session["id"]}, {"filter_text", ""}, {"sort_field", "timestamp"},
                {"sort_direction", "desc"}, {"offset", 0}, {"limit", 1}, {"body_search_text", nullptr}};
  auto listed = bridge.call("list_traffic_events", {{"args", query}}).body;
  ASSERT_FALSE(listed["events"].empty()) << listed.dump();
  const Json event = listed["events"][0];
  auto first = bridge.call("open_traffic_event_in_composer", {{"id", event["id"]}}).body;
  auto second = bridge.call("open_traffic_event_in_composer", {{"id", event["id"]}}).body;
  EXPECT_EQ(first["method"], event["request"]["method"]);
  EXPECT_EQ(first["url"], event["request"]["url"]);
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(first["auth"]["mode"], "NONE");
  EXPECT_EQ(first["timeout_ms"], 30000);
}

}  // namespace
}  // namespace norvanta::composer
