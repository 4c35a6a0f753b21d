// The HAR commands through the browser bridge, as the page calls them, with libcurl as the client:
// the shared browser HAR files, large documents above the bridge's usual body limit, every failure
// of the failure tables, and exports of what was imported.

#include "bridge/bridge_harness.hpp"
#include "support/ci.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace norvanta::bridge {
namespace {

using Reply = testing::BridgeReply;

class HarBridgeTest : public ::testing::Test {
 protected:
  Reply call(const std::string& command, const std::string& body) { return bridge_.call_text(command, body); }
  Reply call(const std::string& command, const Json& args) { return bridge_.call(command, args); }

  // Answers 200 and gives the result.
  Json ok(const std::string& command, const Json& args) {
    Reply reply = call(command, args);
    EXPECT_EQ(reply.status, 200u) << command << ": " << reply.body.dump();
    return reply.body;
  }

  Json session(const std::string& id) { return ok("get_session", {{"id", id}}); }

  testing::BridgeHarness bridge_;
  commands::AppState* const state_ = &bridge_.state();
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string entry(const std::string& url, int status, const std::string& comment = "") {
  Json e = {{"startedDateTime", "2024-01-02T03:04:05.250+02:00"},
            {"time", 10},
            {"request",
             {{"method", "GET"}, {"url", url}, {"httpVersion", "HTTP/1.1"}, {"cookies", Json::array()},
              {"headers", Json::array({{{"name", "Authorization"}, {"value", "Bearer secret"}}})},
              {"queryString", Json::array()}, {"headersSize", -1}, {"bodySize", 0}}},
            {"response",
             {{"status", status}, {"statusText", ""}, {"httpVersion", "HTTP/1.1"}, {"cookies", Json::array()},
              {"headers", Json::array()}, {"content", {{"size", 4}, {"mimeType", "text/plain"}, {"text", "body"}}},
              {"redirectURL", ""}, {"headersSize", -1}, {"bodySize", 4}}},
            {"cache", Json::object()},
            {"timings", {{"send", 1}, {"wait", 2}, {"receive", 3}}}};
  if (!comment.empty()) e["comment"] = comment;
  return e.dump();
}

std::string document(const std::vector<std::string>& entries) {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},"entries":[)" + list + "]}}";
}

// Every shared browser file imports as one event per entry with the counters raised by them, or
// is refused naming the key it lacks, leaving no session behind.
TEST_F(HarBridgeTest, ImportsTheSharedBrowserFiles) {
  const auto dir = norvanta::testing::shared_testdata_dir();
  if (dir.empty() || !std::filesystem::is_directory(dir / "har")) {
    NORVANTA_SKIP_UNLESS_CI("shared test data ../shared/testdata/har not found beside the checkout");
  }
  // The one file that is not a HAR document: it has no log version.
  const std::map<std::string, std::string> refused = {{"simple_ok.har", "version"}};
  int files = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir / "har")) {
    if (file.path().extension() != ".har") continue;
    ++files;
    const std::string name = file.path().filename().string();
    SCOPED_TRACE(name);
    const std::string text = read_file(file.path());
    const Reply reply = call("import_har", Json{{"harJson", text}, {"sessionName", name}});
    if (refused.contains(name)) {
      EXPECT_EQ(reply.status, 400u);
      EXPECT_EQ(reply.body["message"], "That doesn't look like a valid HAR file.");
      EXPECT_TRUE(reply.body["technical_detail"].get<std::string>().starts_with(
          "io error: Invalid HAR file: missing field `" + refused.at(name) + "`"))
          << reply.body.dump();
      for (const auto& s : ok("list_sessions", Json::object())) EXPECT_NE(s["metadata"]["name"], name);
      continue;
    }
    ASSERT_EQ(reply.status, 200u) << reply.body.dump();
    const Json har = Json::parse(text);
    std::uint64_t errors = 0, size = 0;
    for (const auto& e : har["log"]["entries"]) {
      const int status = e["response"]["status"].get<int>();
      if (status == 0 || status >= 400) ++errors;
      const auto content_size = e["response"]["content"]["size"].get<std::int64_t>();
      if (status != 0 && content_size > 0) size += static_cast<std::uint64_t>(content_size);
    }
    const Json& metadata = reply.body["session"]["metadata"];
    EXPECT_EQ(reply.body["imported_count"], har["log"]["entries"].size());
    EXPECT_EQ(metadata["request_count"], har["log"]["entries"].size());
    EXPECT_EQ(metadata["error_count"], errors);
    EXPECT_EQ(metadata["size_bytes"], size);
    EXPECT_EQ(metadata["name"], name);
    const Json events = reply.body["session"]["traffic_event_ids"];
    ASSERT_EQ(events.size(), har["log"]["entries"].size());
    const Json first = ok("get_traffic_event", {{"id", events[0]}});
    EXPECT_EQ(first["process_source"], "HAR Import");
    EXPECT_TRUE(first["request"]["timestamp"].get<std::string>().ends_with("Z"));
    EXPECT_FALSE(first["request"]["http_version"].get<std::string>().starts_with("HTTP/"));
  }
  EXPECT_EQ(files, 5);
}

// Every shared browser file that imports keeps its session's counters through an export and an
// import of that export, and each response keeps the content size its file recorded.
TEST_F(HarBridgeTest, SharedBrowserFilesKeepTheirCountersThroughExportAndImport) {
  const auto dir = norvanta::testing::shared_testdata_dir();
  if (dir.empty() || !std::filesystem::is_directory(dir / "har")) {
    NORVANTA_SKIP_UNLESS_CI("shared test data ../shared/testdata/har not found beside the checkout");
  }
  const auto content_sizes = [](const Json& har) {
    std::multiset<std::int64_t> sizes;
    for (const auto& e : har["log"]["entries"]) sizes.insert(e["response"]["content"]["size"].get<std::int64_t>());
    return sizes;
  };
  int files = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir / "har")) {
    if (file.path().extension() != ".har") continue;
    SCOPED_TRACE(file.path().filename().string());
    const std::string text = read_file(file.path());
    const Reply first = call("import_har", Json{{"harJson", text}});
    if (first.status != 200) continue;  // the file that is not a HAR document (above)
    ++files;
    const Json original = Json::parse(text);
    for (const bool sanitize : {false, true}) {
      const std::string exported = ok("export_session_har", {{"sessionId", first.body["session"]["id"]}, {"sanitize", sanitize}});
      const Json har = Json::parse(exported);
      EXPECT_EQ(content_sizes(har), content_sizes(original)) << "sanitize " << sanitize;
      const Json again = ok("import_har", {{"harJson", exported}});
      for (const char* counter : {"request_count", "error_count", "size_bytes", "error_state"}) {
        EXPECT_EQ(again["session"]["metadata"][counter], first.body["session"]["metadata"][counter])
            << counter << ", sanitize " << sanitize;
      }
    }
  }
  EXPECT_EQ(files, 4);
}

TEST_F(HarBridgeTest, ImportsIntoANewOrAnExistingSession) {
  const Json created = ok("import_har", {{"harJson", document({entry("https://a.example/", 200, "first")})}});
  EXPECT_EQ(created["session"]["metadata"]["name"], "Imported HAR");
  const Json unnamed = ok("import_har", {{"harJson", document({})}, {"targetSessionId", nullptr}, {"sessionName", ""}});
  EXPECT_EQ(unnamed["session"]["metadata"]["name"], "");
  EXPECT_EQ(unnamed["imported_count"], 0);

  const std::string id = created["session"]["id"];
  const Json added = ok("import_har", {{"harJson", document({entry("http://b.example:81/", 0), entry("http://c/", 404)})},
                                       {"targetSessionId", id},
                                       {"sessionName", "not used"}});
  EXPECT_EQ(added["imported_count"], 2);
  const Json& m = added["session"]["metadata"];
  EXPECT_EQ(m["name"], "Imported HAR");
  EXPECT_EQ(m["request_count"], 3);
  EXPECT_EQ(m["error_count"], 2);
  EXPECT_EQ(m["error_state"], "HAS_ERRORS");
  EXPECT_EQ(m["size_bytes"], 8);  // the response without status has no size
  EXPECT_EQ(session(id)["metadata"], m);
}

TEST_F(HarBridgeTest, ImportsADocumentAboveTheUsualBodyLimit) {
  const std::string big_comment(3 * 1024 * 1024, 'x');
  const Reply reply = call("import_har", Json{{"harJson", document({entry("https://big.example/", 200, big_comment)})}});
  ASSERT_EQ(reply.status, 200u) << reply.body.dump().substr(0, 200);
  const Json event = ok("get_traffic_event", {{"id", reply.body["session"]["traffic_event_ids"][0]}});
  EXPECT_EQ(event["notes"].get<std::string>().size(), big_comment.size());
}

TEST_F(HarBridgeTest, AnswersEveryFailureWithItsTexts) {
  const std::string missing = "0b7f3a5e-8a4e-4c55-9d2a-6f1f3e2c1a00";
  const std::string good = ok("import_har", {{"harJson", document({entry("https://a/", 200)})}})["session"]
                               ["traffic_event_ids"][0];
  struct Case {
    std::string command;
    std::string body;
    std::string message;
    std::string detail;  // a prefix of the technical detail
  };
  const Case cases[] = {
      {"export_session_har", R"({"sessionId":"","sanitize":false})", "That request or session could not be found.",
       "invalid UUID: "},
      {"export_session_har", R"({"sessionId":"abc","sanitize":false})", "That request or session could not be found.",
       "invalid UUID: abc"},
      {"export_session_har", R"({"sessionId":"abc"})", "Invalid request.", "missing field `sanitize`"},
      {"export_session_har", R"({"sessionId":"abc","sanitize":"true"})", "Invalid request.",
       "invalid type: string \"true\", expected a boolean"},
      {"export_traffic_events_har", R"({"ids":"x","sanitize":true})", "Invalid request.", "invalid type: string"},
      {"export_traffic_events_har", R"({"ids":[1],"sanitize":true})", "Invalid request.", "invalid type: integer"},
      {"export_traffic_events_har", R"({"ids":[")" + good + R"(","abc",")" + missing + R"("],"sanitize":true})",
       "That request or session could not be found.", "invalid UUID: abc"},
      {"export_traffic_events_har", R"({"ids":[")" + missing + R"("],"sanitize":false})",
       "Unable to load traffic history.", "not found"},
      {"import_har", R"({})", "Invalid request.", "missing field `harJson`"},
      {"import_har", R"({"harJson":"{}","targetSessionId":5})", "Invalid request.", "invalid type: integer `5`"},
      {"import_har", R"({"harJson":"{}","targetSessionId":""})", "That request or session could not be found.",
       "invalid UUID: "},
      {"import_har", R"({"harJson":"{}","targetSessionId":")" + missing + "\"}", "Unable to load traffic history.",
       "not found"},
      {"import_har", R"({"harJson":"not json"})", "That doesn't look like a valid HAR file.",
       "io error: Invalid HAR file: expected value at line 1 column 0"},
      {"import_har", R"({"harJson":"{\"log\":{\"version\":\"1.2\",\"creator\":{\"name\":\"a\",\"version\":\"b\"},)"
                     R"(\"entries\":[{\"time\":1}]}}"})",
       "That doesn't look like a valid HAR file.", "io error: Invalid HAR file: missing field `startedDateTime`"},
      {"import_har", R"({"harJson":"{\"log\":{\"version\":\"1.2\",\"creator\":{\"name\":\"a\",\"version\":\"b\"},)"
                     R"(\"entries\":5}}","sessionName":"wrong types"})",
       "That doesn't look like a valid HAR file.", "io error: Invalid HAR file: invalid type: integer `5`"},
      {"import_har", R"({"harJson":[0,0,0]})", "Invalid request.", "invalid type: sequence, expected a string"},
      {"import_har", R"({"harJson":{"log":{}}})", "Invalid request.", "invalid type: map, expected a string"},
  };
  const std::size_t sessions_before = ok("list_sessions", Json::object()).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body.substr(0, 120));
    const Reply reply = call(c.command, c.body);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body["message"], c.message);
    EXPECT_TRUE(reply.body["technical_detail"].get<std::string>().starts_with(c.detail)) << reply.body.dump();
  }
  // No refusal left a session behind.
  EXPECT_EQ(ok("list_sessions", Json::object()).size(), sessions_before);
}

// A refused document changes nothing of the session it was meant for.
TEST_F(HarBridgeTest, ARefusedImportLeavesItsTargetAsItWas) {
  const Json target = ok("import_har", {{"harJson", document({entry("https://a/", 200)})}})["session"];
  for (const std::string& har : {std::string("not json"), std::string(R"({"log":{}})"), document({"5"})}) {
    SCOPED_TRACE(har);
    EXPECT_EQ(call("import_har", Json{{"harJson", har}, {"targetSessionId", target["id"]}}).status, 400u);
    EXPECT_EQ(session(target["id"]), target);
  }
}

// Sizes that add up past 2^63-1 hold there, as one such size does: the session stays readable
// by every command, and the import answers with what it stored.
TEST_F(HarBridgeTest, SizesThatAddUpPastTheLargestIntegerSaturate) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto sized = [](std::int64_t size) {
    Json e = Json::parse(entry("https://big.example/", 200));
    e["response"]["content"] = {{"size", size}, {"mimeType", "application/octet-stream"}};
    e["response"]["bodySize"] = size;
    return e.dump();
  };
  const struct {
    std::vector<std::string> entries;
  } cases[] = {{{sized(kMax), sized(kMax)}}, {{sized(kMax / 2 + 1), sized(kMax / 2 + 1), sized(kMax / 2 + 1)}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries.size());
    const Json imported = ok("import_har", {{"harJson", document(c.entries)}, {"sessionName", "huge"}});
    EXPECT_EQ(imported["imported_count"], c.entries.size());
    const Json& metadata = imported["session"]["metadata"];
    EXPECT_EQ(metadata["size_bytes"], kMax);
    EXPECT_EQ(metadata["request_count"], c.entries.size());
    const std::string id = imported["session"]["id"];

    bool listed = false;
    for (const auto& s : ok("list_sessions", Json::object())) listed = listed || s["id"] == id;
    EXPECT_TRUE(listed);
    EXPECT_EQ(session(id)["metadata"], metadata);
    const Json copy = ok("duplicate_session", {{"id", id}, {"name", "copy"}});
    EXPECT_EQ(copy["metadata"]["size_bytes"], kMax);
    const Json query = {{"session_id", id}};
    EXPECT_EQ(ok("get_performance_summary", {{"query", query}})["total_transfer_bytes"], kMax);
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"analyze_session", {{"sessionId", id}}},
             {"list_endpoint_stats", {{"query", query}, {"sortBy", "TOTAL_BYTES"}, {"limit", 10}}},
             {"list_host_stats", {{"query", query}, {"limit", 10}}},
             {"compare_sessions", {{"sessionA", id}, {"sessionB", copy["id"]}}},
             {"export_performance_report", {{"query", query}}},
             {"list_traffic_events",
              {{"args", {{"session_id", id}, {"filter_text", ""}, {"sort_field", "size"}, {"sort_direction", "desc"},
                         {"offset", 0}, {"limit", 10}}}}},
         }) {
      SCOPED_TRACE(command);
      ok(command, args);
    }
  }
}

// Storage failures answer "Unable to load traffic history." with the database's text; an import
// that fails part-way keeps what it stored, counted.
TEST_F(HarBridgeTest, AnswersStorageFailuresWithTheDatabaseText) {
  const Json target = ok("create_session", {{"name", "target"}});
  ASSERT_TRUE(state_->db.lock()->execute("CREATE TRIGGER refuse_second BEFORE INSERT ON requests "
                                         "WHEN NEW.url = 'https://two/' BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  const Reply failed = call("import_har", Json{{"harJson", document({entry("https://one/", 500), entry("https://two/", 200),
                                                                     entry("https://three/", 200)})},
                                               {"targetSessionId", target["id"]}});
  EXPECT_EQ(failed.status, 400u);
  EXPECT_EQ(failed.body, (Json{{"message", "Unable to load traffic history."}, {"technical_detail", "database error: disk full"}}));
  const Json after = session(target["id"]);
  EXPECT_EQ(after["traffic_event_ids"].size(), 1u);
  EXPECT_EQ(after["metadata"]["request_count"], 1);
  EXPECT_EQ(after["metadata"]["error_count"], 1);

  ASSERT_TRUE(state_->db.lock()->execute("ALTER TABLE requests RENAME TO requests_moved"));
  const Reply listing = call("export_session_har", Json{{"sessionId", target["id"]}, {"sanitize", false}});
  EXPECT_EQ(listing.status, 400u);
  EXPECT_EQ(listing.body["message"], "Unable to load traffic history.");
  EXPECT_TRUE(listing.body["technical_detail"].get<std::string>().starts_with("database error: ")) << listing.body.dump();
}

TEST_F(HarBridgeTest, ExportsWhatWasImported) {
  const Json imported = ok("import_har", {{"harJson", document({entry("https://a.example/1", 200, "one"),
                                                                 entry("https://a.example/2", 0, "two")})}});
  const std::string id = imported["session"]["id"];
  const Json ids = imported["session"]["traffic_event_ids"];

  const std::string plain = ok("export_session_har", {{"sessionId", id}, {"sanitize", false}});
  const Json har = Json::parse(plain);
  ASSERT_EQ(har["log"]["entries"].size(), 2u);
  EXPECT_EQ(har["log"]["creator"]["name"], "Norvanta Desktop");
  // Both entries start at the same time: their order is by id.
  const bool first_is_one = har["log"]["entries"][0]["request"]["url"] == "https://a.example/1";
  const Json& one = har["log"]["entries"][first_is_one ? 0 : 1];
  const Json& two = har["log"]["entries"][first_is_one ? 1 : 0];
  EXPECT_EQ(one["startedDateTime"], "2024-01-02T01:04:05.250+00:00");
  EXPECT_EQ(one["request"]["headers"][0]["value"], "Bearer secret");
  EXPECT_EQ(one["comment"], "HAR Import");
  EXPECT_EQ(two["response"]["content"]["comment"], "Request never completed");
  EXPECT_FALSE(plain.ends_with("\n"));

  const Json clean = Json::parse(ok("export_session_har", {{"sessionId", id}, {"sanitize", true}}).get<std::string>());
  for (const auto& e : clean["log"]["entries"]) EXPECT_EQ(e["request"]["headers"][0]["value"], "[REDACTED]");

  const Json chosen = Json::parse(
      ok("export_traffic_events_har", {{"ids", {ids[1], ids[0], ids[1]}}, {"sanitize", false}}).get<std::string>());
  ASSERT_EQ(chosen["log"]["entries"].size(), 3u);
  EXPECT_EQ(chosen["log"]["entries"][0]["request"]["url"], "https://a.example/2");
  EXPECT_EQ(chosen["log"]["entries"][2], chosen["log"]["entries"][0]);

  const Json none = Json::parse(ok("export_traffic_events_har", {{"ids", Json::array()}, {"sanitize", false}}).get<std::string>());
  EXPECT_EQ(none["log"]["entries"], Json::array());
  const Json unknown = Json::parse(
      ok("export_session_har", {{"sessionId", "0b7f3a5e-8a4e-4c55-9d2a-6f1f3e2c1a00"}, {"sanitize", true}}).get<std::string>());
  EXPECT_EQ(unknown["log"]["entries"], Json::array());

  // The export imports back with the same counters.
  const Json again = ok("import_har", {{"harJson", plain}});
  EXPECT_EQ(again["session"]["metadata"]["request_count"], 2);
  EXPECT_EQ(again["session"]["metadata"]["error_count"], 1);
  EXPECT_EQ(again["session"]["metadata"]["size_bytes"], imported["session"]["metadata"]["size_bytes"]);
}

// A browser's HAR of an HTTP/2 request carries the path in the pseudo-header ":path", names
// without separators and a JSON body behind a byte order mark; the sanitised export of its import
// holds none of the secrets and every neighbouring value.
TEST_F(HarBridgeTest, SanitisedExportHidesWhatBrowsersWrite) {
  const Json request_headers = Json::array({{{"name", ":method"}, {"value", "POST"}},
                                            {{"name", ":path"}, {"value", "/p?token=secret-1&page=2"}},
                                            {{"name", "accessKey"}, {"value", "secret-2"}},
                                            {{"name", "X-PrivateKey"}, {"value", "secret-3"}},
                                            {{"name", "X-Trace"}, {"value", "trace-kept"}}});
  Json e = Json::parse(entry("https://h.example/p?token=secret-1&AWSAccessKeyId=secret-4&page=2", 200));
  e["request"]["method"] = "POST";
  e["request"]["httpVersion"] = "http/2.0";
  e["request"]["headers"] = request_headers;
  e["request"]["postData"] = {{"mimeType", "application/json"}, {"text", "\xEF\xBB\xBF{\"token\":\"secret-5\",\"user\":\"ann\"}"}};
  e["response"]["content"] = {{"size", 40}, {"mimeType", "application/json"}, {"text", "{\"note\":\"a\tb\",\"refresh_token\":\"secret-6\"}"}};
  const Json imported = ok("import_har", {{"harJson", document({e.dump()})}});

  const std::string clean = ok("export_session_har", {{"sessionId", imported["session"]["id"]}, {"sanitize", true}});
  for (const char* secret : {"secret-1", "secret-2", "secret-3", "secret-4", "secret-5", "secret-6"})
    EXPECT_EQ(clean.find(secret), std::string::npos) << secret << " in " << clean;
  const Json har = Json::parse(clean);
  const Json& request = har["log"]["entries"][0]["request"];
  EXPECT_EQ(request["url"], "https://h.example/p?token=[REDACTED]&AWSAccessKeyId=[REDACTED]&page=2");
  Json expected_headers = request_headers;
  expected_headers[1]["value"] = "/p?token=[REDACTED]&page=2";
  expected_headers[2]["value"] = expected_headers[3]["value"] = "[REDACTED]";
  EXPECT_EQ(request["headers"], expected_headers);
  EXPECT_EQ(request["postData"]["text"], "\xEF\xBB\xBF{\"token\":\"[REDACTED]\",\"user\":\"ann\"}");
  EXPECT_EQ(har["log"]["entries"][0]["response"]["content"]["text"], "{\"note\":\"a\tb\",\"refresh_token\":\"[REDACTED]\"}");
}

}  // namespace
}  // namespace norvanta::bridge
