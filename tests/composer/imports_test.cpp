// The curl, raw HTTP and recorded-event imports.

#include "composer/imports.hpp"
#include "composer/preparation.hpp"
#include "composer/snippets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace norvanta::composer {
namespace {

TEST(ShellWords, Splitting) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"a  b\tc\nd", {"a", "b", "c", "d"}},
      {"'a b'\"c d\"e", {"a bc de"}},
      {"''", {""}},
      {"a\\ b \\'x", {"a b", "'x"}},
      {"a\\\nb", {"ab"}},
      {"a \\\n  b", {"a", "b"}},
      {"end\\", {"end\\"}},
      {"'a\\b'", {"a\\b"}},
      {"\"\\\" \\$ \\\\ \\` \\n\"", {"\" $ \\ ` \\n"}},
      {"# comment\nx a#b", {"x", "a#b"}},
      {"$'a\\n\\t\\'\\x41\\u00e9\\101'", {"a\n\t'A\xC3\xA9" "A"}},
      {"a\rb", {"a\rb"}},
  };
  for (const auto& c : cases) {
    auto words = split_shell_words(c.text);
    ASSERT_TRUE(words) << c.text;
    EXPECT_EQ(*words, c.words) << c.text;
  }
  for (const char* open : {"'a", "\"a", "$'a"}) EXPECT_EQ(split_shell_words(open).error(), "missing closing quote");
}

TEST(CurlImport, Requests) {
  struct Case {
    std::string command;
    std::string method;
    std::string url;
    std::vector<EditableKeyValue> headers;
    ComposerBody body;
  } cases[] = {
      {"curl http://127.0.0.1:8080/a?x=1", "GET", "http://127.0.0.1:8080/a?x=1", {}, {body::None{}}},
      {"curl -d a=1 http://h/", "POST", "http://h/", {}, {body::RawText{"a=1"}}},
      {"curl -X PUT -d a=1 http://h/", "PUT", "http://h/", {}, {body::RawText{"a=1"}}},
      {"curl -d a=1 -X PUT http://h/", "PUT", "http://h/", {}, {body::RawText{"a=1"}}},
      {"curl -X get -d a=1 http://h/", "get", "http://h/", {}, {body::RawText{"a=1"}}},
      {"curl -d 1 --data-raw 2 http://h/", "POST", "http://h/", {}, {body::RawText{"2"}}},
      {"curl -H 'Content-Type: application/json' -d '{\"a\":1}' http://h/", "POST", "http://h/",
       {{"Content-Type", "application/json", true}}, {body::Json{"{\"a\":1}"}}},
      {"curl -H 'content-type: Application/JSON' -d '{a:1}' http://h/", "POST", "http://h/",
       {{"content-type", "Application/JSON", true}}, {body::RawText{"{a:1}"}}},
      {"curl -H 'X-Api:   v  ' http://h/", "GET", "http://h/", {{"X-Api", "v", true}}, {body::None{}}},
      {"curl \\\n  -X POST \\\n  http://h/", "POST", "http://h/", {}, {body::None{}}},
      {"curl -X POST \\\r\n  http://h/\r\n", "POST", "http://h/", {}, {body::None{}}},
      {"# copied from a terminal\ncurl.exe http://h/", "GET", "http://h/", {}, {body::None{}}},
      {"curl -A agent -e http://ref/ -o out.txt --compressed -s http://h/", "GET", "http://h/",
       {{"User-Agent", "agent", true}, {"Referer", "http://ref/", true}}, {body::None{}}},
      {"curl 'http://h/' --data-raw $'{\"a\":\"\\u00e9\"}' -H 'content-type: application/json'", "POST", "http://h/",
       {{"content-type", "application/json", true}}, {body::Json{"{\"a\":\"\xC3\xA9\"}"}}},
      {"curl --url http://h/ http://other/", "GET", "http://h/", {}, {body::None{}}},
      {"curl -g 'http://h/?n=[1-3]' --globoff -s", "GET", "http://h/?n=[1-3]", {}, {body::None{}}},
  };
  for (const auto& c : cases) {
    auto request = parse_curl_command(c.command);
    ASSERT_TRUE(request) << c.command << ": " << request.error();
    EXPECT_EQ(request->method, c.method) << c.command;
    EXPECT_EQ(request->url, c.url) << c.command;
    EXPECT_EQ(request->headers, c.headers) << c.command;
    EXPECT_EQ(request->body, c.body) << c.command;
    EXPECT_TRUE(request->query_params.empty());
    EXPECT_EQ(request->timeout_ms, 30000u);
    EXPECT_TRUE(request->follow_redirects);
  }
  auto cookies = parse_curl_command("curl -b 'a=1; b=2; junk; c' http://h/");
  EXPECT_EQ(cookies->cookies, (std::vector<EditableKeyValue>{{"a", "1", true}, {"b", "2", true}}));
  auto user = parse_curl_command("curl -u user:pa:ss http://h/");
  EXPECT_EQ(user->auth, (AuthConfig{AuthMode::Basic, std::nullopt, "user", "pa:ss"}));
  EXPECT_EQ(parse_curl_command("curl -u user http://h/")->auth.password, "");
  EXPECT_NE(parse_curl_command("curl http://h/")->id, parse_curl_command("curl http://h/")->id);
}

TEST(CurlImport, Errors) {
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"curl http://h/ -H", "-H requires a value"},
      {"curl -X", "-X requires a value"},
      {"curl --data", "-d requires a value"},
      {"curl --cookie", "-b requires a value"},
      {"curl --user", "-u requires a value"},
      {"curl -H nocolon http://h/", "Malformed header: nocolon"},
      {"curl 'http://h/", "Could not parse the command: missing closing quote"},
      {"curl -s -L", "Could not find a URL in the pasted command."},
      {"", "Could not find a URL in the pasted command."},
  };
  for (const auto& c : cases) {
    auto request = parse_curl_command(c.command);
    ASSERT_FALSE(request) << c.command;
    EXPECT_EQ(request.error(), c.error);
  }
}

// "curl http://h/" followed by `count` options made by `option(i)`.
std::string curl_with(std::size_t count, const std::function<std::string(std::size_t)>& option) {
  std::string command = "curl http://h/";
  for (std::size_t i = 0; i < count; ++i) command += " " + option(i);
  return command;
}

// "GET / HTTP/1.1", a Host line and `count` more header lines.
std::string raw_with_headers(std::size_t count) {
  std::string text = "GET / HTTP/1.1\nHost: h\n";
  for (std::size_t i = 0; i < count; ++i) text += "X-" + std::to_string(i) + ": v\n";
  return text;
}

// A list in a request holds at most 10,000 rows, as the bridge takes no more: an import of more
// is refused with the bridge's own sentence, naming the list; one of exactly that many is taken.
TEST(Imports, ListsHoldAtMostTheBridgesLimit) {
  const auto header = [](std::size_t i) { return "-H 'X-" + std::to_string(i) + ": v'"; };
  const auto cookie = [](std::size_t i) { return "-b 'c" + std::to_string(i) + "=v'"; };
  const auto cookies_in_one = [](std::size_t) { return std::string("-b 'a=1; b=2'"); };
  const std::string headers_refused = "The list `headers` has more than 10,000 entries; the limit is 10,000.";
  const std::string cookies_refused = "The list `cookies` has more than 10,000 entries; the limit is 10,000.";
  struct Case {
    std::string text;
    bool raw;
    std::optional<std::string> error;
  } cases[] = {
      {curl_with(10'000, header), false, std::nullopt},
      {curl_with(10'001, header), false, headers_refused},
      {curl_with(9'999, header) + " -A agent", false, std::nullopt},
      {curl_with(10'000, header) + " -e referer", false, headers_refused},
      {curl_with(10'001, cookie), false, cookies_refused},
      {curl_with(5'001, cookies_in_one), false, cookies_refused},
      {raw_with_headers(9'999), true, std::nullopt},  // with its Host line, 10,000
      {raw_with_headers(10'000), true, headers_refused},
  };
  for (const auto& c : cases) {
    auto request = c.raw ? parse_raw_http_request(c.text) : parse_curl_command(c.text);
    if (!c.error) {
      ASSERT_TRUE(request) << request.error();
      EXPECT_EQ(request->headers.size() + request->cookies.size(), 10'000u);
    } else {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error(), *c.error);
    }
  }
}

TEST(CurlImport, ReadsTheAppsOwnSnippetsBack) {
  const PreparedRequest prepared{"PATCH", "http://h/p?n=[1-3]&m={a,b}", {{"X-Quote", "it's \xE2\x80\x98x\xE2\x80\x99"}, {"Cookie", "a=1"}},
                                 "{\"k\":\"it's\"}", std::nullopt};
  for (const auto& snippet : {curl_posix_snippet(prepared), curl_powershell_snippet(prepared)}) {
    auto request = parse_curl_command(snippet);
    ASSERT_TRUE(request) << snippet << ": " << request.error();
    EXPECT_EQ(request->method, "PATCH") << snippet;
    EXPECT_EQ(request->url, "http://h/p?n=[1-3]&m={a,b}") << snippet;
    EXPECT_EQ(request->headers, (std::vector<EditableKeyValue>{{"X-Quote", "it's \xE2\x80\x98x\xE2\x80\x99", true},
                                                               {"Cookie", "a=1", true}}))
        << snippet;
    EXPECT_EQ(request->body, (ComposerBody{body::RawText{"{\"k\":\"it's\"}"}})) << snippet;
  }
}

TEST(CurlImport, RealWorldCommandsNeverCrash) {
  // Browsers' "Copy as cURL" output and assorted fragments: each gives a request or a message.
  const std::vector<std::string> pasted = {
      "curl 'https://api.example.com/v1/items?page=2' \\\n  -H 'accept: application/json' \\\n  -H 'authorization: Bearer x' "
      "\\\n  -H 'sec-ch-ua: \"Chromium\";v=\"120\"' \\\n  --compressed",
      "curl 'https://e.com/' -X POST -H 'Content-Type: application/json' --data-raw $'{\"a\":\"\\'\"}'",
      "curl \"https://e.com/\" ^\n  -H \"a: b\"",
      "curl -F file=@x.png https://e.com/up", "curl", "curl -", "curl ''", "\\", "$'\\", "curl -H ':' http://h/",
      std::string("curl \0 http://h/", 16), "curl --request", "curl -XPOST http://h/", "curl http://h/ -d",
  };
  for (const auto& text : pasted) {
    auto request = parse_curl_command(text);
    if (request) EXPECT_FALSE(request->url.empty() && text.find("''") == std::string::npos) << text;
    else EXPECT_FALSE(request.error().empty());
  }
  auto chrome = parse_curl_command(pasted[0]);
  ASSERT_TRUE(chrome);
  EXPECT_EQ(chrome->url, "https://api.example.com/v1/items?page=2");
  EXPECT_EQ(chrome->headers.size(), 3u);
  EXPECT_EQ(chrome->headers[2].value, "\"Chromium\";v=\"120\"");
}

TEST(RawHttpImport, Requests) {
  for (const char* text : {"GET /a?x=1 HTTP/1.1\nHost: 127.0.0.1:8080\nAccept: */*\n\n",
                           "GET /a?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\n\r\n"}) {
    auto request = parse_raw_http_request(text);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->url, "https://127.0.0.1:8080/a?x=1");
    EXPECT_EQ(request->headers, (std::vector<EditableKeyValue>{{"Host", "127.0.0.1:8080", true}, {"Accept", "*/*", true}}));
    EXPECT_EQ(request->body, ComposerBody{});
  }
  auto post = parse_raw_http_request("post /x HTTP/1.1\nhOsT:   example-host  \nno colon line\n   \nX: 1\n\na\n\nb\n");
  ASSERT_TRUE(post) << post.error();
  EXPECT_EQ(post->method, "post");
  EXPECT_EQ(post->url, "https://example-host/x");
  EXPECT_EQ(post->headers.size(), 2u);
  EXPECT_EQ(post->body, (ComposerBody{body::RawText{"a\n\nb"}}));
  // An absolute-form target is the URL as it stands, whatever the Host line says or without one.
  const std::pair<std::string, std::string> absolute[] = {
      {"GET http://abs/x?q=1 HTTP/1.1\nHost: h\n", "http://abs/x?q=1"},
      {"GET HTTPS://abs:8443/a HTTP/1.1\n\n", "HTTPS://abs:8443/a"},
      {"DELETE ftp://abs/a HTTP/1.1\n", "ftp://abs/a"},  // refused later, when it is prepared
      {"GET /redirect?to=http://abs/ HTTP/1.1\nHost: h\n", "https://h/redirect?to=http://abs/"},
      {"GET 1http://abs/ HTTP/1.1\nHost: h\n", "https://h1http://abs/"},
  };
  for (const auto& [text, url] : absolute) {
    auto request = parse_raw_http_request(text);
    ASSERT_TRUE(request) << text << request.error();
    EXPECT_EQ(request->url, url) << text;
  }

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {{"", "Empty input."}, {"\nGET / HTTP/1.1", "Missing HTTP method."}, {"GET", "Missing request path."},
               {"GET / HTTP/1.1\nAccept: x\n\n", "Missing Host header \xE2\x80\x94 cannot determine the destination."},
               {"GET / HTTP/1.1\nHost:\n\n", "Missing Host header \xE2\x80\x94 cannot determine the destination."}};
  for (const auto& c : cases) EXPECT_EQ(parse_raw_http_request(c.text).error(), c.error) << c.text;
}

TEST(RecordedEventImport, BodiesByContentAndType) {
  storage::Request recorded;
  recorded.method = "POST";
  recorded.url = "http://h/p?a=1";
  recorded.query_params = {{"a", "1"}};
  recorded.headers = {{"Cookie", "s=1"}, {"Host", "h"}};
  recorded.cookies = {{"s", "1", "d", "/", true, true, "Lax", std::nullopt}};
  struct Case {
    storage::Body body;
    std::optional<std::string> content_type;
    ComposerBody expected;
  } cases[] = {
      {storage::Body::loaded("{\"a\":1}"), "application/json", {body::Json{"{\"a\":1}"}}},
      {storage::Body::loaded("{\"a\":1}"), "application/problem+json", {body::Json{"{\"a\":1}"}}},
      {storage::Body::loaded("{\"a\":1}"), "Application/JSON", {body::RawText{"{\"a\":1}"}}},
      {storage::Body::loaded("text"), std::nullopt, {body::RawText{"text"}}},
      {storage::Body::loaded(""), std::nullopt, {body::RawText{""}}},
      {storage::Body::loaded(std::string("\xff\xd8", 2)), "image/jpeg", {body::Binary{"/9g=", "image/jpeg"}}},
      {storage::Body::loaded(std::string("\xff\xd8", 2)), std::nullopt, {body::Binary{"/9g=", ""}}},
      {storage::Body::deferred(10), "text/plain", {body::None{}}},
      {storage::Body::empty(), std::nullopt, {body::None{}}},
  };
  for (const auto& c : cases) {
    recorded.body = c.body;
    recorded.content_type = c.content_type;
    const ComposerRequest request = composer_request_from_recorded(recorded);
    EXPECT_EQ(request.body, c.expected);
    EXPECT_EQ(request.url, "http://h/p?a=1");
    EXPECT_EQ(request.query_params, (std::vector<EditableKeyValue>{{"a", "1", true}}));
    EXPECT_EQ(request.headers.size(), 2u);
    EXPECT_EQ(request.cookies, (std::vector<EditableKeyValue>{{"s", "1", true}}));
    EXPECT_EQ(request.auth.mode, AuthMode::None);
    EXPECT_EQ(request.timeout_ms, 30000u);
  }
}

// A recorded body that is not at hand cannot be sent: the request goes without it, and without the
// headers that would make the server wait for it.
TEST(RecordedEventImport, ABodyNotCapturedLeavesOutWhatAnnouncesIt) {
  storage::Request recorded;
  recorded.method = "POST";
  recorded.url = "http://h/upload";
  recorded.headers = {{"Host", "h"},           {"Content-Length", "20000000"}, {"content-type", "application/octet-stream"},
                      {"EXPECT", "100-continue"}, {"transfer-encoding", "chunked"}, {"X-Trace", "7"}};
  const std::vector<EditableKeyValue> kept = {
      {"Host", "h", true}, {"content-type", "application/octet-stream", true}, {"X-Trace", "7", true}};
  struct Case {
    storage::Body body;
    std::optional<std::string> why;
  } cases[] = {
      {storage::Body::unavailable("Body exceeds capture limit (10485760 bytes)."),
       "it was larger than the 10 MiB capture limit"},
      {storage::Body::unavailable("Decoded body exceeds capture limit (65536 bytes)."),
       "it was larger than the 64 KiB capture limit"},
      {storage::Body::unavailable("Body exceeds capture limit (1000 bytes)."), "it was larger than the 1000-byte capture limit"},
      {storage::Body::unavailable("Chunked request body capture is not supported."),
       "Chunked request body capture is not supported"},
      {storage::Body::unavailable("Body exceeds capture limit (many bytes)."), "Body exceeds capture limit (many bytes)"},
      {storage::Body::unavailable(" "), "no reason was recorded"},
      {storage::Body::deferred(1), "only its size, 1 byte, was stored"},
      {storage::Body::unavailable("The HAR file did not carry this body; it announced 100 bytes."),
       "The HAR file did not carry this body; it announced 100 bytes"},
  };
  for (const auto& c : cases) {
    recorded.body = c.body;
    const ComposerRequest request = composer_request_from_recorded(recorded);
    EXPECT_EQ(request.body_not_captured, c.why) << *c.why;
    EXPECT_EQ(request.headers, kept) << *c.why;
    EXPECT_EQ(request.body, ComposerBody{body::None{}}) << *c.why;
  }
  // A body at hand, or none at all, keeps every header as recorded.
  for (const auto& body : {storage::Body::loaded("x"), storage::Body::empty()}) {
    recorded.body = body;
    const ComposerRequest request = composer_request_from_recorded(recorded);
    EXPECT_FALSE(request.body_not_captured) << body.kind();
    EXPECT_EQ(request.headers.size(), recorded.headers.size()) << body.kind();
  }
}

}  // namespace
}  // namespace norvanta::composer
