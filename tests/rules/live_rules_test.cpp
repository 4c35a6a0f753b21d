// Rules on live traffic, end to end: rules are managed through the bridge's
// dispatcher (the same road as POST /api/<command>), the proxy is started by
// `start_proxy`, real curl sends through it to real loopback origins (plain and
// HTTPS), and the stored capture is read back.

#include "live_rules_fixture.hpp"

namespace norvanta::rules {
namespace {

using namespace live_testing;

TEST_F(LiveRules, BlockAnswersWithTheThreeHeadersAndCountsHits) {
  auto headers_id =
      create(rule_json("Tagger", path_contains("/ads"),
                       Json::array({{{"type", "MODIFY_REQUEST_HEADERS"},
                                     {"ops", Json::array({{{"op", "ADD"}, {"name", "X-T"}, {"value", "1"}}})}}}),
                       5));
  auto block_id = create(rule_json("Ads", path_contains("/ads"), Json::array({{{"type", "BLOCK"}}})));
  start_proxy();
  auto url = origin.url("/ads/banner");
  auto result = curl({"-i", url});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string effects = "Modified request headers by rule: \"Tagger\"; Blocked by rule: \"Ads\"";
  const std::string body = "Blocked by Norvanta rule: \"" + effects + "\"";
  EXPECT_EQ(result.out, "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nX-Norvanta-Blocked-By: " + effects + "\r\n\r\n" + body);
  EXPECT_TRUE(origin.requests().empty());

  auto event = stored(url);
  ASSERT_TRUE(event.response);
  EXPECT_EQ(event.response->status_code, 403);
  EXPECT_EQ(event.rules_matched.size(), 2u);
  EXPECT_EQ(event.rule_effects,
            (std::vector<std::string>{"Modified request headers by rule: \"Tagger\"", "Blocked by rule: \"Ads\""}));
  auto blocked = wait_for_hits(block_id, 1);
  EXPECT_EQ(blocked["hit_count"], 1);
  EXPECT_FALSE(blocked["last_matched_at"].is_null());
  EXPECT_EQ(wait_for_hits(headers_id, 1)["hit_count"], 1);

  ok("reset_rule_statistics", Json::object());
  EXPECT_EQ(rule_by_id(block_id)["hit_count"], 0);
  EXPECT_TRUE(rule_by_id(block_id)["last_matched_at"].is_null());
}

TEST_F(LiveRules, MockAnswersWithTheSpecAsIs) {
  create(rule_json("Teapot", path_contains("/tea"),
                   Json::array({{{"type", "MOCK_RESPONSE"},
                                 {"spec",
                                  {{"status", 418},
                                   {"headers", Json::array({{{"name", "X-Mock"}, {"value", "1"}}})},
                                   {"body", "{\"tea\":true}"},
                                   {"content_type", "application/json"}}}}})));
  start_proxy();
  auto result = curl({"-i", origin.url("/tea")});
  EXPECT_EQ(result.out,
            "HTTP/1.1 418 Norvanta Mock\r\nX-Mock: 1\r\nContent-Type: "
            "application/json\r\nContent-Length: 12\r\n\r\n"
            "{\"tea\":true}");
  EXPECT_TRUE(origin.requests().empty());
}

TEST_F(LiveRules, HeaderAndBodyEditsReachBothSidesWhileTheCaptureKeepsWhatWasReceived) {
  create(rule_json(
      "Edit", path_contains("/"),
      Json::array({{{"type", "MODIFY_REQUEST_HEADERS"},
                    {"ops", Json::array({{{"op", "ADD"}, {"name", "X-Added"}, {"value", "yes"}},
                                         {{"op", "DELETE"}, {"name", "X-Secret"}}})}},
                   {{"type", "MODIFY_REQUEST_BODY"}, {"replacement", {{"content", "replaced request"}}}},
                   {{"type", "MODIFY_RESPONSE_HEADERS"},
                    {"ops", Json::array({{{"op", "REPLACE"}, {"name", "x-origin"}, {"value", "edited"}}})}},
                   {{"type", "MODIFY_RESPONSE_BODY"}, {"replacement", {{"content", "replaced response body"}}}}})));
  start_proxy();
  auto url = origin.url("/edit");
  auto result = curl({"-i", "-H", "X-Secret: s", "-H", "Content-Type: text/plain", "--data-binary", "original", url});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("X-Origin: edited\r\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Content-Length: 22\r\n"), std::string::npos) << result.out;
  EXPECT_TRUE(result.out.ends_with("\r\n\r\nreplaced response body")) << result.out;

  auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].head.find("X-Added: yes\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].head.find("X-Secret"), std::string::npos);
  EXPECT_NE(requests[0].head.find("Content-Length: 16\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].body, "replaced request");

  auto event = stored(url);
  ASSERT_TRUE(event.response);
  auto has = [](const std::vector<storage::Header>& headers, std::string name, std::string value) {
    return std::find(headers.begin(), headers.end(), storage::Header{name, value}) != headers.end();
  };
  EXPECT_TRUE(has(event.request.headers, "X-Secret", "s"));
  EXPECT_TRUE(has(event.response->headers, "X-Origin", "yes"));
  // Both phases run the rule: each applies its own two actions and skips the
  // other two.
  EXPECT_EQ(event.rule_effects.size(), 8u);

  // A binary body is left alone, even though the rule matches.
  auto image = curl({origin.url("/image.png")});
  EXPECT_EQ(image.out, "PNGDATA");
}

TEST_F(LiveRules, RedirectsToPlainAndHttpsTargets) {
  LocalOrigin other{[](const OriginRequest& request, bool&) { return ok_reply("other:" + request.parsed.target); }};
  LocalOrigin secure{origin_certificate, secure_reply};
  create(rule_json("Plain", path_contains("/plain"),
                   Json::array({{{"type", "REDIRECT"}, {"to", other.url("/moved?x=1")}}})));
  create(rule_json(
      "Secure", path_contains("/secure"),
      Json::array({{{"type", "REDIRECT"}, {"to", "https://localhost:" + std::to_string(secure.port()) + "/tls"}}})));
  start_proxy();
  EXPECT_EQ(curl({origin.url("/plain")}).out, "other:/moved?x=1");
  EXPECT_EQ(curl({origin.url("/secure")}).out, "secure:/tls");
  EXPECT_TRUE(origin.requests().empty());
  // The recorded url keeps the request as the client sent it.
  EXPECT_EQ(stored(origin.url("/secure")).response->status_code, 200);
}

// A mock whose status carries no body is sent without one and without its framing, so the next
// response on the connection is read from its first byte.
TEST_F(LiveRules, BodylessMockStatusesKeepTheConnectionReadable) {
  for (int status : {204, 304}) {
    create(rule_json("Status " + std::to_string(status), path_contains("/s" + std::to_string(status)),
                     Json::array({{{"type", "MOCK_RESPONSE"},
                                   {"spec",
                                    {{"status", status},
                                     {"headers", Json::array({{{"name", "Content-Length"}, {"value", "7"}}})},
                                     {"body", "ignored"},
                                     {"content_type", "text/plain"}}}}})));
  }
  start_proxy();
  const std::pair<int, std::string> expected[] = {{204, "No Content"}, {304, "Norvanta Mock"}};
  for (const auto& [status, reason] : expected) {
    proxy::testing::RawClient client(proxy_port);
    client.send("GET " + origin.url("/s" + std::to_string(status)) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    client.send("GET " + origin.url("/after") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain\r\n\r\n";
    auto out = client.read_to_end();
    EXPECT_TRUE(out.starts_with(head + "HTTP/1.1 200 OK\r\n")) << out;
    EXPECT_TRUE(out.ends_with("origin:/after")) << out;
  }
}

TEST_F(LiveRules, PriorityReorderAndEnabling) {
  auto mock = [](int status) {
    return Json::array({{{"type", "MOCK_RESPONSE"}, {"spec", {{"status", status}, {"body", std::to_string(status)}}}}});
  };
  auto first = create(rule_json("First", path_contains("/p"), mock(201), 2));
  auto second = create(rule_json("Second", path_contains("/p"), mock(202), 1));
  start_proxy();
  EXPECT_EQ(curl({origin.url("/p")}).out, "201");
  ok("reorder_rules", Json{{"orderedIds", Json::array({second, first})}});
  EXPECT_EQ(curl({origin.url("/p")}).out, "202");
  ok("set_rule_enabled", Json{{"id", second}, {"enabled", false}});
  EXPECT_EQ(curl({origin.url("/p")}).out, "201");
  ok("set_all_rules_enabled", Json{{"enabled", false}});
  EXPECT_EQ(curl({origin.url("/p")}).out, "origin:/p");
  ok("set_all_rules_enabled", Json{{"enabled", true}});
  EXPECT_EQ(curl({origin.url("/p")}).out, "202");
}

TEST_F(LiveRules, RulesAreKeptAcrossARestart) {
  create(rule_json("Keep", path_contains("/kept"), Json::array({{{"type", "BLOCK"}}})));
  reopen();
  start_proxy();
  auto result = curl({"-o", "/dev/null", "-w", "%{http_code}", origin.url("/kept")});
  EXPECT_EQ(result.out, "403");
}

TEST_F(LiveRules, InsideADecryptedTunnel) {
  ok("generate_certificate");
  LocalOrigin secure{origin_certificate, secure_reply};
  auto base = "https://localhost:" + std::to_string(secure.port());
  auto block = create(rule_json("TunnelBlock", path_contains("/blocked"), Json::array({{{"type", "BLOCK"}}})));
  create(rule_json("TunnelMock", path_contains("/mocked"),
                   Json::array({{{"type", "MOCK_RESPONSE"}, {"spec", {{"status", 200}, {"body", "mocked"}}}}})));
  auto redirect =
      create(rule_json("TunnelRedirect", path_contains("/redirected"),
                       Json::array({{{"type", "REDIRECT"}, {"to", "http://elsewhere.test/"}}}), 0, "REQUEST"));
  create(rule_json("TunnelBody", path_contains("/edited"),
                   Json::array({{{"type", "MODIFY_RESPONSE_BODY"}, {"replacement", {{"content", "edited"}}}},
                                {{"type", "MODIFY_RESPONSE_HEADERS"},
                                 {"ops", Json::array({{{"op", "ADD"}, {"name", "X-Edited"}, {"value", "1"}}})}}})));
  start_proxy(true);
  const std::string ca = state_->ca_manager->ca_cert_path().string();
  auto blocked = curl({"--cacert", ca, "-i", "--suppress-connect-headers", base + "/blocked"});
  EXPECT_TRUE(blocked.out.starts_with("HTTP/1.1 403 Forbidden\r\n")) << blocked.err << blocked.out;
  EXPECT_TRUE(blocked.out.ends_with("Blocked by Norvanta rule: \"Blocked by rule: \"TunnelBlock\"\"")) << blocked.out;
  EXPECT_EQ(curl({"--cacert", ca, base + "/mocked"}).out, "mocked");
  EXPECT_EQ(curl({"--cacert", ca, base + "/redirected"}).out, "secure:/redirected");
  auto edited = curl({"--cacert", ca, "-i", "--suppress-connect-headers", base + "/edited"});
  EXPECT_TRUE(edited.out.ends_with("\r\n\r\nedited")) << edited.out;
  EXPECT_NE(edited.out.find("X-Edited: 1\r\n"), std::string::npos);

  auto event = stored(base + "/redirected");
  EXPECT_EQ(event.rule_effects, (std::vector<std::string>{"Redirect rules do not apply to an already-decrypted HTTPS "
                                                          "tunnel \u2014 request "
                                                          "forwarded to its original destination instead"}));
  // Matched in the request phase, and the note says why it did not act: one exchange, one hit.
  EXPECT_EQ(wait_for_hits(redirect, 1)["hit_count"], 1);
  EXPECT_EQ(wait_for_hits(block, 1)["hit_count"], 1);
}

// A redirect whose target matches its rule again (two passes), and a rule matched in both phases
// and both passes: one request is one hit for each, on the plain road and inside a decrypted tunnel.
// Inside the tunnel the redirect cannot act: no second pass, so the header is added once and the
// record says why the request went to its own target.
TEST_F(LiveRules, EachMatchedRuleCountsOneHitPerExchangeOnBothRoads) {
  ok("generate_certificate");
  LocalOrigin other{[](const OriginRequest& request, bool&) { return ok_reply("other:" + request.parsed.target); }};
  LocalOrigin secure{origin_certificate, secure_reply};
  auto hop = create(rule_json("Hop", path_contains("/hop"),
                              Json::array({{{"type", "REDIRECT"}, {"to", other.url("/hop/landed")}}}), 1, "REQUEST"));
  auto tag = create(rule_json(
      "Tag", path_contains("/hop"),
      Json::array({{{"type", "MODIFY_REQUEST_HEADERS"}, {"ops", Json::array({{{"op", "ADD"}, {"name", "X-T"}, {"value", "1"}}})}}})));
  start_proxy(true);
  const std::string ca = state_->ca_manager->ca_cert_path().string();
  const std::string tunnelled = "https://localhost:" + std::to_string(secure.port()) + "/hop";
  const std::string tag_effect = "Modified request headers by rule: \"Tag\"";
  const std::string tag_in_response = "Request header modification only applies in the request phase (rule: \"Tag\")";
  struct Road {
    std::vector<std::string> curl_args;
    std::string url;
    std::string client_sees;
    const LocalOrigin* reached;
    std::vector<std::string> effects;
  } roads[] = {
      {{origin.url("/hop")}, origin.url("/hop"), "other:/hop/landed", &other,
       {"Redirected by rule: \"Hop\"", tag_effect, tag_in_response}},
      {{"--cacert", ca, tunnelled}, tunnelled, "secure:/hop", &secure,
       {tag_effect,
        "Redirect rules do not apply to an already-decrypted HTTPS tunnel \u2014 request forwarded to its original "
        "destination instead",
        tag_in_response}},
  };
  std::uint64_t exchanges = 0;
  for (const auto& road : roads) {
    EXPECT_EQ(curl(road.curl_args).out, road.client_sees);
    auto received = road.reached->requests();
    ASSERT_EQ(received.size(), 1u) << road.url;
    const auto& head = received[0].head;
    EXPECT_EQ(head.find("\r\nX-T: 1\r\n"), head.rfind("\r\nX-T: 1\r\n")) << head;
    EXPECT_NE(head.find("\r\nX-T: 1\r\n"), std::string::npos) << head;
    auto event = stored(road.url);
    EXPECT_EQ(event.rule_effects, road.effects) << road.url;
    EXPECT_EQ(event.rules_matched.size(), 2u) << road.url;
    ++exchanges;
    // Every hit of the exchange has been submitted before it was stored.
    state_->session_manager->flush();
    EXPECT_EQ(rule_by_id(hop)["hit_count"], exchanges) << road.url;
    EXPECT_EQ(rule_by_id(tag)["hit_count"], exchanges) << road.url;
  }
}

TEST_F(LiveRules, CommandFailuresCarryTheirExactTexts) {
  struct Case {
    std::string command;
    Json args;
    std::uint16_t status;
    std::string message;
    std::string detail;
  };
  auto blank = rule_json(" ", path_contains("/"), Json::array({{{"type", "BLOCK"}}}));
  auto crlf = rule_json("a\r\nX: 1", path_contains("/"), Json::array({{{"type", "BLOCK"}}}));
  auto v2 = rule_json("v2", path_contains("/"), Json::array({{{"type", "BLOCK"}}}));
  v2["version"] = 2;
  auto bad_name = rule_json(
      "Bad", path_contains("/"),
      Json::array({{{"type", "MODIFY_REQUEST_HEADERS"}, {"ops", Json::array({{{"op", "ADD"}, {"name", "Bad Name"}, {"value", "1"}}})}}}));
  auto bad_mock = rule_json(
      "BadMock", path_contains("/"),
      Json::array({{{"type", "MOCK_RESPONSE"}, {"spec", {{"status", 200}, {"headers", Json::array({{{"name", "Bad Name"}, {"value", "1"}}})}}}}}));
  auto missing_id = rule_json("x", path_contains("/"), Json::array({{{"type", "BLOCK"}}}));
  missing_id.erase("id");
  const std::string well_formed = "6f1c2b1e-0b7e-4a55-9d3c-2f1e8d9a7b10";
  auto unknown = v2;
  unknown["version"] = 1;
  unknown["id"] = well_formed;
  const Case cases[] = {
      {"create_rule", {{"rule", blank}}, 400, "That rule isn't valid.", "rule name must not be empty"},
      {"create_rule", {{"rule", crlf}}, 400, "That rule isn't valid.", "rule name must not contain CR, LF or NUL"},
      {"update_rule", {{"rule", v2}}, 400, "That rule isn't valid.", "unsupported rule schema version: 2"},
      {"update_rule", {{"rule", unknown}}, 400, "Unable to reload the rule.", "not found"},
      {"create_rule", {{"rule", bad_name}}, 400, "That rule isn't valid.", "header name must be a valid HTTP field name"},
      {"create_rule", {{"rule", bad_mock}}, 400, "That rule isn't valid.", "header name must be a valid HTTP field name"},
      {"import_rules",
       {{"export", {{"version", 1}, {"rules", Json::array({bad_mock})}}}},
       400,
       "Some rules in that file could not be imported.",
       "rule 1 (\"BadMock\"): header name must be a valid HTTP field name"},
      // A rule the file cannot give is refused with its place in the file, not as a bad request.
      {"import_rules",
       {{"export", {{"version", 1}, {"rules", Json::array({bad_name, missing_id})}}}},
       400,
       "Some rules in that file could not be imported.",
       "rule 2 (\"x\"): missing field `id`"},
      {"create_rule", {{"rule", missing_id}}, 400, "Invalid request.", "missing field `id`"},
      {"create_rule", Json::object(), 400, "Invalid request.", "missing field `rule`"},
      {"get_rule", {{"id", "nope"}}, 400, "That request or session could not be found.", "invalid UUID: nope"},
      {"get_rule", {{"id", well_formed}}, 400, "Unable to load that rule.", "not found"},
      {"reorder_rules",
       {{"orderedIds", Json::array({well_formed, "bad"})}},
       400,
       "That request or session could not be found.",
       "invalid UUID: bad"},
      {"reset_rule_statistics",
       {{"id", "bad"}},
       400,
       "That request or session could not be found.",
       "invalid UUID: bad"},
      {"import_rules",
       {{"export", {{"version", 2}, {"rules", Json::array()}}}},
       400,
       "Some rules in that file could not be imported.",
       "unsupported rule export version: 2"},
      {"import_rules",
       {{"export", {{"version", 1}, {"rules", Json::array({v2, blank})}}}},
       400,
       "Some rules in that file could not be imported.",
       "rule 1 (\"v2\"): unsupported rule schema version: 2"},
      {"test_rule",
       {{"rule", blank},
        {"sample",
         {{"method", "GET"}, {"url", "http://a/"}, {"headers", Json::array()}, {"query_params", Json::array()}}}},
       400,
       "That rule isn't valid.",
       "rule name must not be empty"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    ASSERT_FALSE(reply.ok()) << c.command;
    EXPECT_EQ(reply.status, c.status) << c.command;
    EXPECT_EQ(reply.body, (Json{{"message", c.message}, {"technical_detail", c.detail}})) << c.command;
  }
  EXPECT_TRUE(ok("list_rules").empty());
  EXPECT_TRUE(ok("delete_rule", Json{{"id", well_formed}}).is_null());
  EXPECT_TRUE(ok("set_rule_enabled", Json{{"id", well_formed}, {"enabled", false}}).is_null());
}

TEST_F(LiveRules, CreateForcesItsOwnFieldsAndExportImportRoundTrips) {
  auto sent = rule_json("Fresh", path_contains("/f"), Json::array({{{"type", "DELAY"}, {"ms", 1}}}), 4, "REQUEST");
  sent["hit_count"] = 12;
  sent["version"] = 2;
  sent["description"] = "kept";
  auto created = ok("create_rule", Json{{"rule", sent}});
  EXPECT_NE(created["id"], sent["id"]);
  EXPECT_EQ(created["created_at"], created["updated_at"]);
  EXPECT_EQ(created["hit_count"], 0);
  EXPECT_EQ(created["version"], 1);
  EXPECT_TRUE(created["last_matched_at"].is_null());
  create(rule_json("Second", path_contains("/s"), Json::array({{{"type", "BLOCK"}}}), 1));

  auto exported = ok("export_rules");
  EXPECT_EQ(exported["version"], 1);
  ASSERT_EQ(exported["rules"].size(), 2u);
  EXPECT_EQ(ok("import_rules", Json{{"export", exported}}), 2);
  auto all = ok("list_rules");
  ASSERT_EQ(all.size(), 4u);
  auto strip = [](Json rule) {
    for (auto key : {"id", "created_at", "updated_at", "hit_count", "last_matched_at"}) rule.erase(key);
    return rule;
  };
  std::vector<Json> imported, originals;
  for (const auto& rule : all) {
    bool original = rule["id"] == exported["rules"][0]["id"] || rule["id"] == exported["rules"][1]["id"];
    (original ? originals : imported).push_back(rule);
  }
  ASSERT_EQ(imported.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(strip(imported[i]), strip(originals[i]));
    EXPECT_EQ(imported[i]["hit_count"], 0);
  }
}

TEST_F(LiveRules, TestRuleExplainsWithoutTouchingAnything) {
  auto rule = rule_json(
      "Try",
      Json::array(
          {{{"field", {{"field", "REQUEST_HEADER"}, {"name", "Authorization"}}},
            {"operator", "EQUALS"},
            {"value", "Bearer x"}},
           {{"field", {{"field", "METHOD"}}}, {"operator", "EQUALS"}, {"value", "get"}, {"case_insensitive", true}}}),
      Json::array({{{"type", "MOCK_RESPONSE"}, {"spec", {{"status", 503}}}}}));
  auto result = ok("test_rule", Json{{"rule", rule},
                                     {"sample",
                                      {{"method", "GET"},
                                       {"url", "https://api.test/x"},
                                       {"headers", Json::array({{{"name", "authorization"}, {"value", "Bearer x"}}})},
                                       {"query_params", Json::array()}}}});
  EXPECT_EQ(result, (Json{{"matched", true},
                          {"condition_results",
                           Json::array({"Authorization header matched", "Method equals \"get\" \u2014 matched"})},
                          {"disposition", "Mock response (HTTP 503)"},
                          {"rule_effects", Json::array({"Mocked by rule: \"Try\""})}}));
  EXPECT_TRUE(ok("list_rules").empty());
}

}  // namespace
}  // namespace norvanta::rules
