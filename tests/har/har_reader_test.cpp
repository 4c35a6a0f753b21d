// Reading HAR documents: what is accepted, and every kind of refusal with its text and position.

#include "har/har_reader.hpp"
#include "har/har_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace norvanta::har {
namespace {

// A complete entry with every required key; `extra` is spliced in before its last member.
std::string entry_json(const std::string& extra = "") {
  return R"({"startedDateTime":"2024-01-02T03:04:05Z","time":12,)" + extra +
         R"("request":{"method":"GET","url":"http://a/","httpVersion":"HTTP/1.1","cookies":[],"headers":[],)"
         R"("queryString":[],"headersSize":-1,"bodySize":0},)"
         R"("response":{"status":200,"statusText":"OK","httpVersion":"HTTP/1.1","cookies":[],"headers":[],)"
         R"("content":{"size":0,"mimeType":""},"redirectURL":"","headersSize":-1,"bodySize":0},)"
         R"("cache":{},"timings":{"send":0,"wait":1,"receive":2}})";
}

std::string document(const std::string& entries) {
  return R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},"entries":[)" + entries + "]}}";
}

// The document with `from` replaced by `to` (once).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(HarReader, ReadsTheSmallestDocumentAndAnEntry) {
  auto smallest = har_file_from_json(R"({"log":{"version":"1.2","creator":{"name":"n","version":"v"},"entries":[]}})");
  ASSERT_TRUE(smallest) << smallest.error().text();
  EXPECT_TRUE(smallest->log.entries.empty());

  auto one = har_file_from_json(document(entry_json()));
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_EQ(one->log.entries.size(), 1u);
  const HarEntry& e = one->log.entries[0];
  EXPECT_EQ(e.time, 12.0);
  EXPECT_EQ(e.response.status, 200);
  EXPECT_FALSE(e.timings.ssl);  // left out by browsers: not available
  EXPECT_FALSE(e.comment);
}

TEST(HarReader, AcceptsWhatTheFormatAllows) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::string base = document(entry_json());
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + base},
      {"surrounding white space", " \t\r\n" + base + "\n "},
      {"unknown keys at any depth, with deep values",
       replaced(replaced(base, R"("log":{)", R"("_x":[[{"a":[null,true,-1.5e3,"\u00e9"]}]],"log":{"pages":[{}],)"),
                R"("cache":{})", R"("_priority":"High","cache":{"beforeRequest":null,"x":[1,{}]})")},
      {"cache as the empty array", replaced(base, R"("cache":{})", R"("cache":[])")},
      {"null optional fields", replaced(base, R"("time":12,)", R"("time":12,"comment":null,"serverIPAddress":null,)")},
      {"status bounds", replaced(base, R"("status":200)", R"("status":65535)")},
      {"negative body size", replaced(base, R"("bodySize":0},)", R"("bodySize":-1},)")},
      {"keys in any order", replaced(base, R"({"send":0,"wait":1,"receive":2})", R"({"receive":2,"wait":1,"send":0})")},
      {"positional entry", document(R"(["2024-01-02T03:04:05Z",1.5,)"
                                    R"(["GET","http://a/","HTTP/1.1",[],[],[],null,-1,0],)"
                                    R"([0,"","",[],[],[0,"",null,null,null],"",-1,0],)"
                                    R"({},[null,null,null,0,0,0,null],null,"c"])")},
  };
  for (const auto& c : cases) {
    auto read = har_file_from_json(c.text);
    EXPECT_TRUE(read) << c.name << ": " << read.error().text();
  }
}

// Developer tools write why an exchange failed as the response's `_error`; a tool that writes it in
// another shape still gives a readable document.
TEST(HarReader, TakesTheResponsesErrorTextAndSkipsOtherShapes) {
  const std::string base = document(entry_json());
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"(,"_error":"net::ERR_CONNECTION_REFUSED"})", "net::ERR_CONNECTION_REFUSED"},
      {R"(,"_error":""})", ""},
      {R"(,"_error":null})", std::nullopt},
      {R"(,"_error":{"code":-102,"text":["x"]}})", std::nullopt},
      {R"(,"_error":7})", std::nullopt},
      {"}", std::nullopt},
  };
  for (const auto& [member, expected] : cases) {
    auto read = har_file_from_json(replaced(base, R"("bodySize":0},"cache")", R"("bodySize":0)" + member + R"(,"cache")"));
    ASSERT_TRUE(read) << member << ": " << read.error().text();
    EXPECT_EQ(read->log.entries[0].response.error, expected) << member;
  }
  auto twice = har_file_from_json(replaced(base, R"("bodySize":0},"cache")", R"("bodySize":0,"_error":"a","_error":"b"},"cache")"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `_error`");
}

// The timings' extensions, `_tcp_connect` (the connect time without the handshake), `_tunnel_ssl`
// (a decrypted tunnel's set-up before the request) and `_unmeasured` (phases that read 0 only
// because HAR wants a number), are taken in their shape; another tool's field of one of these
// names in another shape is skipped.
TEST(HarReader, TakesTheTimingsExtensionsAndSkipsOtherShapes) {
  const std::string base = document(entry_json());
  struct Case {
    std::string member;
    std::optional<double> tcp_connect;
    std::optional<double> tunnel_ssl;
    std::vector<std::string> unmeasured;
  };
  const Case cases[] = {
      {R"(,"_tcp_connect":2.5,"_tunnel_ssl":142.875,"_unmeasured":["send","receive"])", 2.5, 142.875, {"send", "receive"}},
      {R"(,"_tcp_connect":0,"_tunnel_ssl":0,"_unmeasured":[])", 0.0, 0.0, {}},
      {R"(,"_tcp_connect":null,"_tunnel_ssl":null,"_unmeasured":null)", std::nullopt, std::nullopt, {}},
      {R"(,"_tcp_connect":true,"_tunnel_ssl":"142","_unmeasured":"send")", std::nullopt, std::nullopt, {}},
      {R"(,"_tunnel_ssl":[1],"_unmeasured":["send",1])", std::nullopt, std::nullopt, {}},
      {R"(,"_unmeasured":[{"send":true}],"_tunnel_ssl":{})", std::nullopt, std::nullopt, {}},
      {"", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto read = har_file_from_json(replaced(base, R"("receive":2})", R"("receive":2)" + c.member + "}"));
    ASSERT_TRUE(read) << c.member << ": " << read.error().text();
    EXPECT_EQ(read->log.entries[0].timings.tcp_connect, c.tcp_connect) << c.member;
    EXPECT_EQ(read->log.entries[0].timings.tunnel_ssl, c.tunnel_ssl) << c.member;
    EXPECT_EQ(read->log.entries[0].timings.unmeasured, c.unmeasured) << c.member;
  }
  auto cut = har_file_from_json(replaced(base, R"("receive":2})", R"("receive":2,"_unmeasured":["send",]})"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "trailing comma");
}

TEST(HarReader, RefusesWithTheKindOfErrorAndWhereItStopped) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const std::string base = document(entry_json());
  const Case cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"not JSON", "<html>", "expected value at line 1 column 0"},
      {"missing log", R"({"Log":{}})", "missing field `log` at line 1 column 10"},
      {"missing version named first", R"({"log":{"entries":[]}})", "missing field `version` at line 1 column 21"},
      {"first missing key in field order",
       replaced(replaced(base, R"("time":12,)", ""), R"("cache":{},)", ""), "missing field `time`"},
      {"required timing", replaced(base, R"("send":0,)", ""), "missing field `send`"},
      {"missing cache", replaced(base, R"("cache":{},)", ""), "missing field `cache`"},
      {"duplicate key", replaced(base, R"("url":"http://a/",)", R"("url":"http://a/","url":"x",)"),
       "duplicate field `url`"},
      {"duplicate optional after null", replaced(base, R"("time":12,)", R"("time":12,"comment":null,"comment":"x",)"),
       "duplicate field `comment`"},
      {"status too large", replaced(base, R"("status":200)", R"("status":65536)"),
       "invalid value: integer `65536`, expected u16"},
      {"status negative", replaced(base, R"("status":200)", R"("status":-1)"),
       "invalid value: integer `-1`, expected u16"},
      {"status with fraction", replaced(base, R"("status":200)", R"("status":200.0)"),
       "invalid type: floating point `200.0`, expected u16"},
      {"body size with exponent", replaced(base, R"("bodySize":0},)", R"("bodySize":1e3},)"),
       "invalid type: floating point `1000.0`, expected i64"},
      {"body size above i64", replaced(base, R"("bodySize":0},)", R"("bodySize":9223372036854775808},)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"time as string", replaced(base, R"("time":12)", R"("time":"12")"),
       R"(invalid type: string "12", expected f64)"},
      {"time null", replaced(base, R"("time":12)", R"("time":null)"), "invalid type: null, expected f64"},
      {"cache null", replaced(base, R"("cache":{})", R"("cache":null)"),
       "invalid type: null, expected struct HarCache"},
      {"cache non-empty array", replaced(base, R"("cache":{})", R"("cache":[1])"), "trailing characters"},
      {"request of the wrong kind", replaced(base, R"("request":{)", R"("request":7,"x":{)"),
       "invalid type: integer `7`, expected struct HarRequest"},
      {"headers not a list", replaced(base, R"("headers":[],"queryString")", R"("headers":{},"queryString")"),
       "invalid type: map, expected a sequence"},
      {"short positional entry", document(R"(["t",1])"),
       "invalid length 2, expected struct HarEntry with 8 elements"},
      {"long positional name-value",
       replaced(base, R"("headers":[],"queryString")", R"("headers":[["a","b","c"]],"queryString")"),
       "trailing characters"},
      {"second value after the document", base + " {}", "trailing characters"},
      {"malformed skipped value", replaced(base, R"("cache":{})", R"("_x":[1,],"cache":{})"), "trailing comma"},
      {"unterminated string", R"({"log":{"version":"1.2)", "EOF while parsing a string"},
      {"invalid escape", replaced(base, R"("method":"GET")", R"("method":"G\x")"), "invalid escape"},
      {"missing colon", R"({"log" {}})", "expected `:`"},
      {"missing comma", replaced(base, R"("time":12,)", R"("time":12 )"), "expected `,` or `}`"},
      {"invalid number", replaced(base, R"("time":12)", R"("time":012)"), "expected `,` or `}`"},
  };
  for (const auto& c : cases) {
    auto read = har_file_from_json(c.text);
    ASSERT_FALSE(read) << c.name;
    const std::string text = read.error().text();
    EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find(" at line "), std::string::npos) << c.name;
  }
}

TEST(HarReader, CountsLinesAndColumns) {
  auto read = har_file_from_json("{\n  \"log\": {\n    \"version\": 5\n  }\n}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "invalid type: integer `5`, expected a string at line 3 column 16");
}

TEST(HarReader, SkipsAMillionLevelsOfNestingWithoutRecursing) {
  const std::size_t depth = 1'000'000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  auto read = har_file_from_json(replaced(document(entry_json()), R"("cache":{})", R"("_deep":)" + deep + R"(,"cache":{})"));
  EXPECT_TRUE(read) << read.error().text();

  std::string unclosed = std::string(depth, '{');
  auto refused = har_file_from_json(R"({"_x":)" + unclosed);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("key must be a string"), std::string::npos) << refused.error().text();
}

TEST(HarReader, ResolvesEscapesInKeysAndValues) {
  auto read = har_file_from_json(
      replaced(document(entry_json()), R"("method":"GET")", R"("m\u0065thod":"\u00e9\ud83d\ude00\n\"\/")"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->log.entries[0].request.method, "\xC3\xA9\xF0\x9F\x98\x80\n\"/");
}

TEST(HarReader, ReadsNumbersBeyondTheDoubleRangeAsInfinity) {
  auto read = har_file_from_json(replaced(document(entry_json()), R"("time":12)", R"("time":1e400)"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(std::isinf(read->log.entries[0].time));
  auto tiny = har_file_from_json(replaced(document(entry_json()), R"("time":12)", R"("time":-1e-400)"));
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->log.entries[0].time, 0.0);
}

TEST(HarWriter, WritesTheFixedLayoutAndReadsBack) {
  HarFile file;
  file.log.version = "1.2";
  file.log.creator = {"Norvanta Desktop", "1.0.0"};
  HarEntry e;
  e.started_date_time = "2024-01-02T03:04:05+00:00";
  e.time = 250;
  e.request.method = "GET";
  e.request.url = "http://a/?q=\"x\"";
  e.request.http_version = "HTTP/1.1";
  e.request.headers = {{"X", "tab\there\x01\x7f\xC3\xA9"}};
  e.response.content.comment = "Request never completed";
  e.response.error = "connection refused\nsecond";
  e.timings.send = 0.25;
  e.timings.wait = -1;
  e.timings.receive = 1e300;
  e.timings.tunnel_ssl = 142.875;
  e.timings.unmeasured = {"receive"};
  e.comment = "HAR Import";
  file.log.entries.push_back(e);

  std::string text;
  har_file_to_json(file, text);
  const std::string expected = R"({
  "log": {
    "version": "1.2",
    "creator": {
      "name": "Norvanta Desktop",
      "version": "1.0.0"
    },
    "entries": [
      {
        "startedDateTime": "2024-01-02T03:04:05+00:00",
        "time": 250.0,
        "request": {
          "method": "GET",
          "url": "http://a/?q=\"x\"",
          "httpVersion": "HTTP/1.1",
          "cookies": [],
          "headers": [
            {
              "name": "X",
              "value": "tab\there\u0001)" "\x7f\xC3\xA9" R"("
            }
          ],
          "queryString": [],
          "headersSize": -1,
          "bodySize": 0
        },
        "response": {
          "status": 0,
          "statusText": "",
          "httpVersion": "",
          "cookies": [],
          "headers": [],
          "content": {
            "size": 0,
            "mimeType": "",
            "comment": "Request never completed"
          },
          "redirectURL": "",
          "headersSize": -1,
          "bodySize": 0,
          "_error": "connection refused\nsecond"
        },
        "cache": {},
        "timings": {
          "blocked": -1.0,
          "dns": -1.0,
          "connect": -1.0,
          "send": 0.25,
          "wait": -1.0,
          "receive": 1e300,
          "ssl": -1.0,
          "_tunnel_ssl": 142.875,
          "_unmeasured": [
            "receive"
          ]
        },
        "comment": "HAR Import"
      }
    ]
  }
})";
  EXPECT_EQ(text, expected);

  auto back = har_file_from_json(text);
  ASSERT_TRUE(back) << back.error().text();
  HarFile again = *back;
  std::string rewritten;
  har_file_to_json(again, rewritten);
  EXPECT_EQ(rewritten, text);
}

TEST(HarWriter, WritesAnEmptyLogCompactly) {
  HarFile file;
  file.log.version = "1.2";
  file.log.creator = {"n", "v"};
  std::string text;
  har_file_to_json(file, text);
  EXPECT_EQ(text, "{\n  \"log\": {\n    \"version\": \"1.2\",\n    \"creator\": {\n      \"name\": \"n\",\n"
                  "      \"version\": \"v\"\n    },\n    \"entries\": []\n  }\n}");
}

}  // namespace
}  // namespace norvanta::har
