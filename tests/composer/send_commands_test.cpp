// send_composer_request and cancel_composer_send through the real browser bridge, against local
// origins: what arrives on the wire, what comes back, what history keeps.

#include "composer/model.hpp"
#include "composer/storage.hpp"
#include "composer_harness.hpp"
#include "proxy/proxy_harness.hpp"
#include "storage/settings.hpp"
#include "support/environment.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "tls/upstream.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <set>

namespace norvanta::composer {
namespace {

using testing::BridgeHarness;
using testing::LocalOrigin;

Json request_json(std::string method, std::string url) {
  ComposerRequest request = new_composer_request();
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout_ms = 10000;
  return composer_request_json<Json>(request);
}

Json environment_json_of(std::vector<EnvironmentVariable> variables) {
  return environment_json<Json>(Environment{Uuid::random_v4(), "test", std::move(variables)});
}

Json row(std::string name, std::string value, bool enabled = true) {
  return Json{{"name", std::move(name)}, {"value", std::move(value)}, {"enabled", enabled}};
}

// The request head and body as the origin received them.
std::pair<std::string, std::string> split_request(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  return {raw.substr(0, end), raw.substr(end + 4)};
}

// The session's listing once the exchange the proxy recorded in it is stored (or the wait gave up).
Json listing_once_it_holds_one(BridgeHarness& bridge, const Json& session_id) {
  const Json query = {{"session_id", session_id}, {"filter_text", ""}, {"sort_field", "timestamp"},
                      {"sort_direction", "desc"}, {"offset", 0}, {"limit", 10}, {"body_search_text", nullptr}};
  Json listed;
  norvanta::testing::eventually([&] {
    listed = bridge.call("list_traffic_events", {{"args", query}}).body;
    return listed.contains("total") && listed["total"] == 1;
  });
  return listed;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Sends a request opened without its body and checks that it is answered and that the origin got
// it as request number `count` of its own, without a body and without the headers announcing one.
void expect_answered_without_a_body(BridgeHarness& bridge, LocalOrigin& origin, const Json& opened, std::size_t count) {
  auto replayed = bridge.call("send_composer_request", {{"request", opened}});
  EXPECT_EQ(replayed.body["response"]["status_code"], 200) << replayed.body.dump();
  ASSERT_TRUE(origin.wait_for_requests(count));
  const auto [head, body] = split_request(origin.requests().at(count - 1));
  EXPECT_TRUE(head.starts_with("POST /upload HTTP/1.1\r\n")) << head;
  for (const char* announcing : {"content-length:", "transfer-encoding:", "expect:"}) {
    EXPECT_EQ(lowered(head).find(announcing), std::string::npos) << head;
  }
  EXPECT_EQ(body, "");
}

LocalOrigin echo_origin() {
  return LocalOrigin([](const std::string&) {
    return LocalOrigin::response("200 Fine", "Content-Type: text/plain\r\n", "hello");
  });
}

TEST(ComposerSend, FilledRequestArrivesByteForByte) {
  BridgeHarness bridge;
  LocalOrigin origin = echo_origin();
  Json request = request_json("PUT", "http://127.0.0.1:{{port}}/items/{{id}}?dropped=1");
  request["query_params"] = Json::array({row("q", "a b"), row("x", "~*"), row("off", "{{nope}}", false)});
  request["headers"] = Json::array({row("X-A", "1"), row("Accept", "*/*"), row("x-a", "{{token}}")});
  request["cookies"] = Json::array({row("sid", "{{token}}"), row("c", "3", false)});
  request["auth"] = Json{{"mode", "BEARER"}, {"token", "{{token}}"}};
  request["body"] = Json{{"mode", "JSON"}, {"text", "{\"id\":{{id}}}"}};
  Json env = environment_json_of({{"port", std::to_string(origin.port()), false}, {"id", "42", false}, {"token", "s3cr3t", true}});

  auto reply = bridge.call("send_composer_request", {{"request", request}, {"environment", env}});
  ASSERT_EQ(reply.status, 200u) << reply.body.dump();
  ASSERT_TRUE(reply.body["error"].is_null()) << reply.body.dump();
  ASSERT_EQ(origin.requests().size(), 1u);
  auto [head, body] = split_request(origin.requests()[0]);
  EXPECT_EQ(head,
            "PUT /items/42?q=a+b&x=%7E* HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n"
            "x-a: 1\r\n"
            "x-a: s3cr3t\r\n"
            "accept: */*\r\n"
            "cookie: sid=s3cr3t\r\n"
            "authorization: Bearer s3cr3t\r\n"
            "content-type: application/json\r\n"
            "Content-Length: 9");
  EXPECT_EQ(body, "{\"id\":42}");
}

TEST(ComposerSend, BodyModesArriveWithTheirTypes) {
  BridgeHarness bridge;
  LocalOrigin origin = echo_origin();
  struct Case {
    Json body;
    Json headers;
    std::string expected_body;
    std::string expected_type;  // "" when no content-type line is expected
  } cases[] = {
      {Json{{"mode", "FORM_URL_ENCODED"}, {"fields", Json::array({row("q", "a b"), row("x", "~*")})}}, Json::array(),
       "q=a+b&x=~%2A", "application/x-www-form-urlencoded"},
      {Json{{"mode", "RAW_TEXT"}, {"text", "line1\nline2"}}, Json::array(), "line1\nline2", "text/plain"},
      {Json{{"mode", "XML"}, {"text", "<a/>"}}, Json::array({row("Content-Type", "text/xml")}), "<a/>", "text/xml"},
      {Json{{"mode", "BINARY"}, {"base64", "AAEC/w=="}, {"content_type", "application/octet-stream"}}, Json::array(),
       std::string("\x00\x01\x02\xff", 4), "application/octet-stream"},
      {Json{{"mode", "BINARY"}, {"base64", "QQ"}, {"content_type", ""}}, Json::array(), "A", ""},
      {Json{{"mode", "NONE"}}, Json::array(), "", ""},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    Json request = request_json("POST", origin.url("/form"));
    request["body"] = c.body;
    request["headers"] = c.headers;
    auto reply = bridge.call("send_composer_request", {{"request", request}});
    ASSERT_EQ(reply.status, 200u) << reply.body.dump();
    ASSERT_EQ(origin.requests().size(), ++sent);
    auto [head, body] = split_request(origin.requests().back());
    EXPECT_EQ(body, c.expected_body) << c.body.dump();
    if (c.expected_type.empty()) EXPECT_EQ(head.find("ontent-type"), std::string::npos) << head;
    else EXPECT_NE(head.find("ontent-type: " + c.expected_type + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
    EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
    EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos) << head;
  }
}

TEST(ComposerSend, MultipartCarriesItsBoundaryInTheContentType) {
  BridgeHarness bridge;
  LocalOrigin origin = echo_origin();
  Json request = request_json("POST", origin.url("/upload"));
  request["body"] = Json{{"mode", "MULTIPART"},
                         {"fields", Json::array({Json{{"name", "n"}, {"value", "{{v}}"}, {"enabled", true}},
                                                 Json{{"name", "f"},
                                                      {"value", "ignored"},
                                                      {"enabled", true},
                                                      {"filename", "a.bin"},
                                                      {"content_base64", "AAE="}}})}};
  auto reply = bridge.call("send_composer_request",
                           {{"request", request}, {"environment", environment_json_of({{"v", "value", false}})}});
  ASSERT_EQ(reply.status, 200u) << reply.body.dump();
  auto [head, body] = split_request(origin.requests().at(0));
  const auto at = head.find("content-type: multipart/form-data; boundary=");
  ASSERT_NE(at, std::string::npos) << head;
  const std::string boundary = head.substr(at + 44, head.find("\r\n", at) - at - 44);
  EXPECT_EQ(boundary.size(), 18u + 32u);
  EXPECT_EQ(body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nvalue\r\n--" + boundary +
                      "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n" +
                      std::string("\x00\x01", 2) + "\r\n--" + boundary + "--\r\n");
}

// One origin answers each path with its canned reply; each row is what the result reports of one.
// The first reply's headers, cookies and history entry are then read in full.
// `text` in the zlib form of the deflate content coding.
std::string deflated(const std::string& text) {
  std::string out(compressBound(text.size()), '\0');
  uLongf size = out.size();
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6);
  out.resize(size);
  return out;
}

Json byte_values(std::string_view text) {
  Json out = Json::array();
  for (char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

TEST(ComposerSend, CannedRepliesAreReportedWithCanonicalTextGroupedHeadersAndHistory) {
  BridgeHarness bridge;
  const std::string coded = deflated(R"({"coded":true})");
  const std::map<std::string, std::string> replies = {
      {"/missing",
       "HTTP/1.1 404 Nothing Here\r\nB: 1\r\nA: 2\r\nB: 3\r\nSet-Cookie: s=1; Path=/\r\nX-Bin: caf\xC3\xA9\r\n"
       "Content-Type: text/plain\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope"},
      {"/custom", LocalOrigin::response("299 Custom", "", "")},
      // Announces a body it never sends, as HEAD responses do.
      {"/head", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"},
      {"/coded", LocalOrigin::response("200 OK", "Content-Encoding: deflate\r\n", coded)},
  };
  LocalOrigin origin([&](const std::string& raw) {
    const auto path = raw.find(' ') + 1;
    return std::optional<std::string>(replies.at(raw.substr(path, raw.find(' ', path) - path)));
  });
  const struct {
    std::string method;
    std::string path;
    int status_code;
    std::string status_text;  // the code's canonical text, whatever the reason phrase said
    Json body;
    int size_bytes;
  } cases[] = {
      {"GET", "/missing", 404, "Not Found", {{"kind", "LOADED"}, {"bytes", {110, 111, 112, 101}}, {"size_bytes", 4}}, 4},
      {"GET", "/custom", 299, "", {{"kind", "EMPTY"}}, 0},
      {"HEAD", "/head", 200, "OK", {{"kind", "EMPTY"}}, 0},
      // A coded body comes with its decoded form beside the bytes as received.
      {"GET", "/coded", 200, "OK",
       {{"kind", "LOADED"}, {"bytes", byte_values(coded)}, {"size_bytes", coded.size()},
        {"decoded", {{"encoding", "deflate"}, {"bytes", byte_values(R"({"coded":true})")}, {"size_bytes", 14}}}},
       static_cast<int>(coded.size())},
  };
  std::vector<Json> results;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Json request = request_json(c.method, origin.url(c.path));
    auto reply = bridge.call("send_composer_request", {{"request", request}});
    ASSERT_EQ(reply.status, 200u) << reply.body.dump();
    ASSERT_TRUE(reply.body["error"].is_null()) << reply.body.dump();
    const Json& response = reply.body["response"];
    EXPECT_EQ(response["status_code"], c.status_code);
    EXPECT_EQ(response["status_text"], c.status_text);
    EXPECT_EQ(response["size_bytes"], c.size_bytes);
    EXPECT_EQ(response["body"], c.body);
    EXPECT_TRUE(response["timing"]["total_ms"].is_number_float());
    EXPECT_TRUE(response["timing"]["dns_ms"].is_null());
    results.push_back(Json{{"request", request}, {"reply", reply.body}});
  }
  EXPECT_EQ(origin.requests().at(2).rfind("HEAD /head HTTP/1.1\r\n", 0), 0u);

  const Json& response = results[0]["reply"]["response"];
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : response["headers"]) headers.emplace_back(h["name"], h["value"]);
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"b", "1"},
                                                                      {"b", "3"},
                                                                      {"a", "2"},
                                                                      {"set-cookie", "s=1; Path=/"},
                                                                      {"x-bin", ""},
                                                                      {"content-type", "text/plain"},
                                                                      {"content-length", "4"},
                                                                      {"connection", "close"}}));
  EXPECT_EQ(response["cookies"].size(), 1u);
  EXPECT_EQ(response["cookies"][0]["name"], "s");
  EXPECT_EQ(response["content_type"], "text/plain");

  auto history = bridge.call("list_composer_history");
  ASSERT_EQ(history.body.size(), std::size(cases));
  const auto entry = std::ranges::find_if(history.body, [&](const Json& e) { return e["id"] == results[0]["reply"]["execution_id"]; });
  ASSERT_NE(entry, history.body.end()) << history.body.dump();
  EXPECT_EQ((*entry)["response_status"], 404);
  EXPECT_EQ((*entry)["response_status_text"], "Not Found");
  EXPECT_EQ((*entry)["duration_ms"], response["timing"]["total_ms"]);
  EXPECT_TRUE((*entry)["error"].is_null());
  EXPECT_EQ((*entry)["request"], results[0]["request"]);
}

TEST(ComposerSend, FailuresComeBackInTheResultAndInHistory) {
  BridgeHarness bridge;
  const std::uint16_t closed_port = norvanta::testing::closed_loopback_port();
  LocalOrigin origin = echo_origin();
  struct Case {
    std::string method;
    std::string url;
    Json headers;
    std::string error;
  } cases[] = {
      {"GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/x", Json::array(),
       "Connection failed: error sending request for url (http://127.0.0.1:" + std::to_string(closed_port) + "/x)"},
      {"GET ", origin.url(), Json::array(), "Invalid HTTP method: invalid HTTP method"},
      {"", origin.url(), Json::array(), "Invalid HTTP method: invalid HTTP method"},
      {"GET", origin.url(), Json::array({row("X-Evil", "a\r\nInjected: 1")}), "builder error"},
      {"GET", origin.url(), Json::array({row("Bad Name", "v")}), "builder error"},
      {"GET", origin.url(), Json::array({row("X-Nul", std::string("a\0b", 3))}), "builder error"},
  };
  for (const auto& c : cases) {
    Json request = request_json(c.method, c.url);
    request["headers"] = c.headers;
    auto reply = bridge.call("send_composer_request", {{"request", request}});
    ASSERT_EQ(reply.status, 200u) << reply.body.dump();
    EXPECT_TRUE(reply.body["response"].is_null());
    EXPECT_EQ(reply.body["error"], c.error);
  }
  // A generated Cookie or Authorization header is held to the same rule.
  Json generated = request_json("GET", origin.url());
  generated["cookies"] = Json::array({row("sid", "{{v}}")});
  Json env = environment_json_of({{"v", "1\r\nInjected: yes", false}});
  EXPECT_EQ(bridge.call("send_composer_request", {{"request", generated}, {"environment", env}}).body["error"], "builder error");
  generated["cookies"] = Json::array();
  generated["auth"] = Json{{"mode", "BEARER"}, {"token", "{{v}}"}};
  EXPECT_EQ(bridge.call("send_composer_request", {{"request", generated}, {"environment", env}}).body["error"], "builder error");
  EXPECT_TRUE(origin.requests().empty());  // nothing refused ever reached the wire
  auto history = bridge.call("list_composer_history");
  ASSERT_EQ(history.body.size(), std::size(cases) + 2);
  for (const auto& entry : history.body) {
    EXPECT_TRUE(entry["response_status"].is_null());
    EXPECT_TRUE(entry["duration_ms"].is_null());
    EXPECT_FALSE(entry["error"].is_null());
  }
}

TEST(ComposerSend, TimeoutZeroExpiresAtOnceAndAHangingOriginTimesOut) {
  BridgeHarness bridge;
  LocalOrigin hanging([](const std::string&) { return std::nullopt; });
  Json request = request_json("GET", hanging.url());
  request["timeout_ms"] = 0;
  auto reply = bridge.call("send_composer_request", {{"request", request}});
  EXPECT_EQ(reply.body["error"], "The request timed out waiting for a response.");
  request["timeout_ms"] = 300;
  reply = bridge.call("send_composer_request", {{"request", request}});
  EXPECT_EQ(reply.body["error"], "The request timed out waiting for a response.");
}

TEST(ComposerSend, PreparationErrorsAreCommandErrorsWithoutHistory) {
  BridgeHarness bridge;
  struct Case {
    std::string url;
    Json body;
    std::string message;
    std::string detail;
  } cases[] = {
      {"http://{{host}}/", Json{{"mode", "NONE"}}, "Missing environment variable: host", "MissingVariable(\"host\")"},
      {"http://h/{{say \"hi\"}}", Json{{"mode", "NONE"}}, "Missing environment variable: say \"hi\"",
       "MissingVariable(\"say \\\"hi\\\"\")"},
      {"example/x", Json{{"mode", "NONE"}}, "Invalid URL: relative URL without a base",
       "InvalidUrl(\"Invalid URL: relative URL without a base\")"},
      {"localhost:8080", Json{{"mode", "NONE"}}, "Missing host", "InvalidUrl(\"Missing host\")"},
      {"ftp://h/x", Json{{"mode", "NONE"}}, "Unsupported scheme: ftp", "InvalidUrl(\"Unsupported scheme: ftp\")"},
      {"http://h/", Json{{"mode", "BINARY"}, {"base64", "QQ Q"}, {"content_type", ""}},
       "Invalid JSON body: Invalid base64 binary body", "InvalidJson(\"Invalid base64 binary body\")"},
  };
  for (const auto& c : cases) {
    Json request = request_json("GET", c.url);
    request["body"] = c.body;
    auto reply = bridge.call("send_composer_request", {{"request", request}});
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, (Json{{"message", c.message}, {"technical_detail", c.detail}})) << c.url;
  }
  Json json_body = request_json("POST", "http://h/");
  json_body["body"] = Json{{"mode", "JSON"}, {"text", "{\"a\":1} x"}};
  auto reply = bridge.call("send_composer_request", {{"request", json_body}});
  EXPECT_EQ(reply.body["message"].get<std::string>().rfind("Invalid JSON body: ", 0), 0u);
  EXPECT_EQ(bridge.call("list_composer_history").body, Json::array());
  EXPECT_EQ(bridge.call("send_composer_request", {{"request", 5}}).body["message"], "Invalid request.");
}

TEST(ComposerSend, CallerChosenIdCancelsAHangingSend) {
  BridgeHarness bridge;
  LocalOrigin hanging([](const std::string&) { return std::nullopt; });
  const std::string id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  const std::string lower = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  auto send = std::async(std::launch::async, [&] {
    return bridge.call("send_composer_request", {{"request", request_json("GET", hanging.url())}, {"executionId", id}});
  });
  ASSERT_TRUE(hanging.wait_for_requests(1));
  // A second send may not take an id that a running send holds.
  auto clash = bridge.call("send_composer_request", {{"request", request_json("GET", hanging.url())}, {"executionId", lower}});
  EXPECT_EQ(clash.status, 400u);
  EXPECT_EQ(clash.body["message"], "That request is already running or was already sent.");

  EXPECT_EQ(bridge.call("cancel_composer_send", {{"executionId", id}}).body, Json(nullptr));
  auto reply = send.get();
  EXPECT_EQ(reply.body, (Json{{"execution_id", lower}, {"response", nullptr}, {"error", "Request cancelled."}}));
  auto again = bridge.call("cancel_composer_send", {{"executionId", id}});
  EXPECT_EQ(again.body, (Json{{"message", "That request has already finished."},
                              {"technical_detail", "no cancel token registered for " + lower}}));
  auto history = bridge.call("list_composer_history").body;
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["error"], "Request cancelled.");
  EXPECT_TRUE(history[0]["duration_ms"].is_null());
}

// An execution id keys the send's history row: a send under an id that a finished send of this
// run or a recorded send of an earlier run holds is refused before anything goes out.
TEST(ComposerSend, AReusedExecutionIdIsRefusedBeforeSending) {
  BridgeHarness bridge;
  LocalOrigin origin = echo_origin();
  const std::string id = "0b7e1a7c-3c1f-4f52-9a55-2d1f0c0f7a01";
  auto first = bridge.call("send_composer_request", {{"request", request_json("GET", origin.url())}, {"executionId", id}});
  ASSERT_EQ(first.status, 200u) << first.body;
  // From an earlier run: only the history row is left.
  const Uuid earlier = Uuid::random_v4();
  ComposerHistoryEntry recorded;
  recorded.id = earlier;
  recorded.request = new_composer_request();
  recorded.timestamp = now_utc();
  ASSERT_TRUE(insert_composer_history(bridge.state().db, recorded, 500));

  for (const std::string& reused : {id, earlier.to_string()}) {
    auto again = bridge.call("send_composer_request", {{"request", request_json("POST", origin.url())}, {"executionId", reused}});
    EXPECT_EQ(again.status, 400u);
    EXPECT_EQ(again.body["message"], "That request is already running or was already sent.") << again.body;
  }
  EXPECT_EQ(origin.requests().size(), 1u);
  auto history = bridge.call("list_composer_history").body;
  ASSERT_EQ(history.size(), 2u);
  std::set<std::string> ids = {history[0]["id"].get<std::string>(), history[1]["id"].get<std::string>()};
  EXPECT_EQ(ids, (std::set<std::string>{id, earlier.to_string()}));
  // A fresh id still goes out.
  auto fresh = bridge.call("send_composer_request", {{"request", request_json("GET", origin.url())}, {"executionId", Uuid::random_v4().to_string()}});
  EXPECT_EQ(fresh.status, 200u) << fresh.body;
  EXPECT_EQ(origin.requests().size(), 2u);
}

TEST(ComposerSend, AHangingSendBlocksNoOtherCommand) {
  BridgeHarness bridge;
  LocalOrigin hanging([](const std::string&) { return std::nullopt; });
  LocalOrigin origin = echo_origin();
  std::vector<std::future<testing::BridgeReply>> hung;
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(Uuid::random_v4().to_string());
    hung.push_back(std::async(std::launch::async, [&, id = ids.back()] {
      return bridge.call("send_composer_request", {{"request", request_json("GET", hanging.url())}, {"executionId", id}});
    }));
  }
  ASSERT_TRUE(hanging.wait_for_requests(ids.size()));
  // More hanging sends than the runtime has threads, and still a send and a listing go through.
  auto reply = bridge.call("send_composer_request", {{"request", request_json("GET", origin.url())}});
  EXPECT_EQ(reply.body["response"]["status_code"], 200);
  EXPECT_EQ(bridge.call("get_composer_history_limit").body, 500);
  for (const auto& id : ids) bridge.call("cancel_composer_send", {{"executionId", id}});
  for (auto& send : hung) EXPECT_EQ(send.get().body["error"], "Request cancelled.");
}

TEST(ComposerSend, CancelRefusals) {
  BridgeHarness bridge;
  auto not_uuid = bridge.call("cancel_composer_send", {{"executionId", "nope"}});
  EXPECT_EQ(not_uuid.body,
            (Json{{"message", "That request or session could not be found."}, {"technical_detail", "invalid UUID: nope"}}));
  auto bad_id = bridge.call("send_composer_request", {{"request", request_json("GET", "http://127.0.0.1:1/")}, {"executionId", "x"}});
  EXPECT_EQ(bad_id.body["message"], "That request or session could not be found.");
}

TEST(ComposerSend, RedirectsFollowAndDropCredentialsAcrossHosts) {
  BridgeHarness bridge;
  LocalOrigin target = echo_origin();
  LocalOrigin redirector([&](const std::string& raw) {
    if (raw.rfind("GET /same", 0) == 0) return LocalOrigin::response("302 Found", "Location: /landed\r\n", "");
    if (raw.rfind("GET /landed", 0) == 0) return LocalOrigin::response("200 OK", "", "same");
    return LocalOrigin::response("302 Found", "Location: " + target.url("/elsewhere") + "\r\n", "");
  });
  Json request = request_json("GET", redirector.url("/away"));
  request["headers"] = Json::array({row("Authorization", "Bearer t"), row("Cookie", "a=1"), row("X-Keep", "k")});
  auto reply = bridge.call("send_composer_request", {{"request", request}});
  EXPECT_EQ(reply.body["response"]["status_code"], 200);
  const std::string arrived = target.requests().at(0);
  EXPECT_EQ(arrived.find("uthorization"), std::string::npos) << arrived;
  EXPECT_EQ(arrived.find("ookie"), std::string::npos) << arrived;
  EXPECT_NE(arrived.find("x-keep: k"), std::string::npos) << arrived;

  request["url"] = redirector.url("/away");
  request["follow_redirects"] = false;
  reply = bridge.call("send_composer_request", {{"request", request}});
  EXPECT_EQ(reply.body["response"]["status_code"], 302);
  EXPECT_EQ(target.requests().size(), 1u);
}

TEST(ComposerSend, NorvantaProxyNeedsTheListenerAndThenRecordsTheSend) {
  BridgeHarness bridge;
  LocalOrigin origin = echo_origin();
  Json request = request_json("GET", origin.url("/via-proxy"));
  request["proxy_mode"] = "NORVANTA_PROXY";
  auto stopped = bridge.call("send_composer_request", {{"request", request}});
  EXPECT_EQ(stopped.body["error"], "Norvanta Proxy mode requires the proxy to be running.");
  EXPECT_EQ(bridge.call("cancel_composer_send", {{"executionId", stopped.body["execution_id"]}}).body["message"],
            "That request has already finished.");

  auto session = bridge.call("create_session", {{"name", "composer"}});
  ASSERT_EQ(session.status, 200u) << session.body.dump();
  auto started = bridge.call("start_proxy", {{"port", 0}, {"sessionId", session.body["id"]}, {"enableHttpsInspection", false}});
  ASSERT_EQ(started.status, 200u) << started.body.dump();
  auto reply = bridge.call("send_composer_request", {{"request", request}});
  ASSERT_EQ(reply.body["response"]["status_code"], 200) << reply.body.dump();
  const Json listed = listing_once_it_holds_one(bridge, session.body["id"]);
  ASSERT_EQ(listed["total"], 1) << listed.dump();
}

// An upload past the capture limit, recorded by the proxy, opened in the composer and sent again:
// it goes without the body that was never captured and without the Content-Length that would keep
// the origin waiting for it, and is answered; the opened request and its snippets say why.
TEST(ComposerSend, AnUploadPastTheCaptureLimitOpensWithoutItsBodyAndIsAnswered) {
  BridgeHarness bridge;
  LocalOrigin origin = echo_origin();
  auto session = bridge.call("create_session", {{"name", "uploads"}}).body;
  auto started = bridge.call("start_proxy", {{"port", 0}, {"sessionId", session["id"]}, {"enableHttpsInspection", false}});
  ASSERT_EQ(started.status, 200u) << started.body.dump();
  Json upload = request_json("POST", origin.url("/upload"));
  upload["proxy_mode"] = "NORVANTA_PROXY";
  upload["body"] = {{"mode", "RAW_TEXT"}, {"text", std::string(20'000'000, 'u')}};
  upload["timeout_ms"] = 120000;
  auto uploaded = bridge.call("send_composer_request", {{"request", upload}});
  ASSERT_EQ(uploaded.body["response"]["status_code"], 200) << uploaded.body.dump().substr(0, 300);

  const Json listed = listing_once_it_holds_one(bridge, session["id"]);
  ASSERT_EQ(listed["total"], 1) << listed.dump();
  const Json opened = bridge.call("open_traffic_event_in_composer", {{"id", listed["events"][0]["id"]}}).body;
  EXPECT_EQ(opened["body"], (Json{{"mode", "NONE"}}));
  EXPECT_EQ(opened["body_not_captured"], "it was larger than the 10 MiB capture limit");
  for (const auto& header : opened["headers"]) EXPECT_NE(lowered(header["name"]), "content-length") << opened.dump();

  expect_answered_without_a_body(bridge, origin, opened, 2);

  auto snippets = bridge.call("export_composer_request_snippets", {{"request", opened}}).body;
  const std::string curl = snippets["curl_posix"];
  EXPECT_TRUE(curl.ends_with(
      "# body omitted from generated command: it was not captured (it was larger than the 10 MiB capture limit)"))
      << curl;
  EXPECT_EQ(lowered(curl).find("content-length"), std::string::npos) << curl;
}

// An imported entry that announces 100 bytes of body the file does not carry opens the same way:
// without the body and the headers that announce it, and its send is answered instead of keeping
// the origin waiting for those 100 bytes.
TEST(ComposerSend, AnImportedBodyTheFileDoesNotCarryOpensWithoutItAndIsAnswered) {
  BridgeHarness bridge;
  LocalOrigin origin = echo_origin();
  const Json entry = {
      {"startedDateTime", "2024-01-02T03:04:05Z"},
      {"time", 1},
      {"request",
       {{"method", "POST"}, {"url", origin.url("/upload")}, {"httpVersion", "HTTP/1.1"}, {"cookies", Json::array()},
        {"headers", {{{"name", "Content-Length"}, {"value", "100"}}, {{"name", "Expect"}, {"value", "100-continue"}}}},
        {"queryString", Json::array()}, {"headersSize", -1}, {"bodySize", 100}}},
      {"response",
       {{"status", 200}, {"statusText", "OK"}, {"httpVersion", "HTTP/1.1"}, {"cookies", Json::array()},
        {"headers", Json::array()}, {"content", {{"size", 0}, {"mimeType", ""}}}, {"redirectURL", ""},
        {"headersSize", -1}, {"bodySize", 0}}},
      {"cache", Json::object()},
      {"timings", {{"send", 0}, {"wait", 0}, {"receive", 0}}}};
  const Json document = {{"log", {{"version", "1.2"}, {"creator", {{"name", "t"}, {"version", "1"}}}, {"entries", {entry}}}}};
  const auto imported = bridge.call("import_har", {{"harJson", document.dump()}});
  ASSERT_EQ(imported.status, 200u) << imported.body.dump();
  const Json listed = listing_once_it_holds_one(bridge, imported.body["session"]["id"]);
  ASSERT_EQ(listed["total"], 1) << listed.dump();

  Json opened = bridge.call("open_traffic_event_in_composer", {{"id", listed["events"][0]["id"]}}).body;
  EXPECT_EQ(opened["body"], (Json{{"mode", "NONE"}}));
  EXPECT_EQ(opened["body_not_captured"], "The HAR file did not carry this body; it announced 100 bytes");
  EXPECT_EQ(opened["headers"], Json::array()) << opened.dump();

  opened["timeout_ms"] = 10000;  // a send that waited for the body would end as a timeout, not hang the test
  expect_answered_without_a_body(bridge, origin, opened, 1);
}

TEST(ComposerSend, UnreadableHistoryLimitStillReturnsTheResult) {
  BridgeHarness bridge;
  LocalOrigin origin = echo_origin();
  ASSERT_TRUE(storage::set_setting(bridge.state().db, storage::kComposerHistoryLimitKey, "lots"));
  EXPECT_EQ(bridge.call("get_composer_history_limit").body, 500);
  ASSERT_TRUE(bridge.state().db.lock()->execute("DROP TABLE composer_history"));
  auto reply = bridge.call("send_composer_request", {{"request", request_json("GET", origin.url())}});
  EXPECT_EQ(reply.body["response"]["status_code"], 200);
}

}  // namespace
}  // namespace norvanta::composer

namespace norvanta::composer {
namespace {

// The proxy decrypts HTTPS with the local authority, which the composer never trusts.
TEST(ComposerSendTls, InterceptedHttpsFailsWithACertificateError) {
  BridgeHarness bridge;
  LocalOrigin origin = echo_origin();
  ASSERT_EQ(bridge.call("generate_certificate").status, 200u);
  auto session = bridge.call("create_session", {{"name", "tls"}}).body;
  auto started = bridge.call("start_proxy", {{"port", 0}, {"sessionId", session["id"]}, {"enableHttpsInspection", true}});
  ASSERT_EQ(started.status, 200u) << started.body.dump();
  Json request = request_json("GET", "https://localhost:" + std::to_string(origin.port()) + "/secure");
  request["proxy_mode"] = "NORVANTA_PROXY";
  const std::string refused =
      "Certificate error: error sending request for url (https://localhost:" + std::to_string(origin.port()) + "/secure)";
  auto reply = bridge.call("send_composer_request", {{"request", request}});
  EXPECT_EQ(reply.body["error"], refused) << reply.body.dump();

  // A new authority is no more trusted than the old one.
  ASSERT_EQ(bridge.call("delete_certificate").status, 200u);
  ASSERT_EQ(bridge.call("generate_certificate").status, 200u);
  reply = bridge.call("send_composer_request", {{"request", request}});
  EXPECT_EQ(reply.body["error"], refused) << reply.body.dump();
}

// The roots are read when the program starts, never by a send: a root file removed afterwards
// still counts until the next start, which no longer trusts the origin it signed.
TEST(ComposerSendTls, OriginsAreVerifiedWithTheRootsReadAtStart) {
  proxy::testing::ThrowawayCertificate certificate;
  proxy::testing::LocalOrigin origin(certificate, [](const proxy::testing::OriginRequest&, bool& close) {
    close = true;
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  const Json request = request_json("GET", origin.url("/secure"));
  std::optional<BridgeHarness> started;
  {
    norvanta::testing::ScopedEnvironment extra(std::string(tls::kExtraCaFileVariable), certificate.cert);
    started.emplace();
  }
  for (int send = 0; send < 2; ++send) {
    auto reply = started->call("send_composer_request", {{"request", request}});
    EXPECT_EQ(reply.body["response"]["status_code"], 200) << reply.body.dump();
    EXPECT_EQ(reply.body["response"]["size_bytes"], 2) << reply.body.dump();
    std::filesystem::remove(certificate.cert);
  }

  norvanta::testing::ScopedEnvironment extra(std::string(tls::kExtraCaFileVariable), certificate.cert);
  BridgeHarness restarted;
  auto reply = restarted.call("send_composer_request", {{"request", request}});
  EXPECT_EQ(reply.body["error"], "Certificate error: error sending request for url (" + origin.url("/secure") + ")")
      << reply.body.dump();
}

}  // namespace
}  // namespace norvanta::composer

namespace norvanta::composer {
namespace {

TEST(ComposerSendEnvironment, DirectIgnoresProxyVariablesAndLargeBodiesGoWithoutExpect) {
  BridgeHarness bridge;
  LocalOrigin origin = echo_origin();
  // A proxy that does not exist: a send that read these variables would fail to connect.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  Json request = request_json("POST", origin.url("/big"));
  request["body"] = Json{{"mode", "RAW_TEXT"}, {"text", std::string(1536 * 1024, 'x')}};
  auto reply = bridge.call("send_composer_request", {{"request", request}});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(reply.body["error"].is_null()) << reply.body.dump().substr(0, 300);
  auto [head, body] = split_request(origin.requests().at(0));
  EXPECT_EQ(head.find("xpect"), std::string::npos) << head;
  EXPECT_EQ(body.size(), 1536u * 1024);
}

}  // namespace
}  // namespace norvanta::composer

namespace norvanta::composer {
namespace {

TEST(ComposerSendBody, ABodyPastTheLimitEndsWithItsErrorAndAHistoryRow) {
  BridgeHarness bridge;
  LocalOrigin origin([](const std::string&) {
    return std::optional<std::string>(LocalOrigin::response("200 OK", "", std::string(65 * 1024 * 1024, 'z')));
  });
  // 65 MiB takes a while on a loaded machine; the limit, not the clock, must end this send.
  Json request = request_json("GET", origin.url("/big"));
  request["timeout_ms"] = 120000;
  auto reply = bridge.call("send_composer_request", {{"request", request}});
  ASSERT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.body["response"].is_null());
  EXPECT_EQ(reply.body["error"], "Response body is larger than 64 MiB.");
  auto history = bridge.call("list_composer_history");
  ASSERT_EQ(history.body.size(), 1u);
  EXPECT_EQ(history.body[0]["id"], reply.body["execution_id"]);
  EXPECT_EQ(history.body[0]["error"], "Response body is larger than 64 MiB.");
  EXPECT_TRUE(history.body[0]["response_status"].is_null());
}

TEST(ComposerSendBody, ABodyCutShortIsABodyError) {
  BridgeHarness bridge;
  LocalOrigin origin([](const std::string&) {
    return std::optional<std::string>("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
  });
  auto reply = bridge.call("send_composer_request", {{"request", request_json("GET", origin.url("/partial"))}});
  EXPECT_TRUE(reply.body["response"].is_null());
  EXPECT_EQ(reply.body["error"], "request or response body error for url (" + origin.url("/partial") + ")");
}

}  // namespace
}  // namespace norvanta::composer
