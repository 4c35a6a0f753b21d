// Preparation: URL and query, header order, cookies, authorization, body bytes, the encoders.

#include "composer/preparation.hpp"

#include <gtest/gtest.h>

namespace norvanta::composer {
namespace {

ComposerRequest request_to(std::string url) {
  ComposerRequest request = new_composer_request();
  request.url = std::move(url);
  return request;
}

Environment env(std::vector<EnvironmentVariable> variables) { return {Uuid::random_v4(), "e", std::move(variables)}; }

TEST(Preparation, UrlAndQuery) {
  struct Case {
    std::string url;
    std::vector<EditableKeyValue> query;
    std::string expected;
  } cases[] = {
      {"HTTPS://Example.COM:443", {}, "https://example.com/"},
      {"http://h/p?a=1#frag", {}, "http://h/p?a=1#frag"},  // no enabled row: the URL's own query stays
      {"http://h/p?a=1#frag", {{"off", "1", false}}, "http://h/p?a=1#frag"},
      {"http://h/p?a=1#frag", {{"q", "a b", true}, {"x", "~*", true}}, "http://h/p?q=a+b&x=%7E*#frag"},
      {"http://h/p", {{"", "", true}}, "http://h/p?="},
      {"http://h/p", {{"skip", "{{nope}}", false}}, "http://h/p"},
      {"http://h/caf\xC3\xA9", {{"\xC3\xA9", "&=", true}}, "http://h/caf%C3%A9?%C3%A9=%26%3D"},
  };
  for (const auto& c : cases) {
    ComposerRequest request = request_to(c.url);
    request.query_params = c.query;
    auto prepared = build_composer_request(request, nullptr);
    ASSERT_TRUE(prepared) << c.url << ": " << prepared.error().text;
    EXPECT_EQ(prepared->url, c.expected);
  }
}

TEST(Preparation, Errors) {
  struct Case {
    std::string url;
    ComposerError expected;
  } cases[] = {
      {"example/x", {ComposerError::Kind::InvalidUrl, "Invalid URL: relative URL without a base"}},
      {"localhost:8080", {ComposerError::Kind::InvalidUrl, "Missing host"}},
      {"mailto:someone", {ComposerError::Kind::InvalidUrl, "Missing host"}},
      {"ftp://h/x", {ComposerError::Kind::InvalidUrl, "Unsupported scheme: ftp"}},
      {"http://h:99999/", {ComposerError::Kind::InvalidUrl, "Invalid URL: invalid port number"}},
      {"http://{{h}}/", {ComposerError::Kind::MissingVariable, "h"}},
  };
  for (const auto& c : cases) {
    auto prepared = build_composer_request(request_to(c.url), nullptr);
    ASSERT_FALSE(prepared) << c.url;
    EXPECT_EQ(prepared.error(), c.expected) << c.url;
  }
  // The first failing step decides: a missing variable in a header before a bad JSON body.
  ComposerRequest request = request_to("http://h/");
  request.headers = {{"X", "{{gone}}", true}};
  request.body.value = body::Json{"{"};
  EXPECT_EQ(build_composer_request(request, nullptr).error().kind, ComposerError::Kind::MissingVariable);
  EXPECT_EQ(composer_error_debug({ComposerError::Kind::MissingVariable, "say \"hi\"\n"}), "MissingVariable(\"say \\\"hi\\\"\\n\")");
  EXPECT_EQ(composer_error_message({ComposerError::Kind::InvalidJson, "x"}), "Invalid JSON body: x");
}

TEST(Preparation, HeaderListOrder) {
  const Environment e = env({{"t", "tok", true}, {"u", "user", false}});
  struct Case {
    AuthConfig auth;
    std::vector<EditableKeyValue> cookies;
    std::vector<storage::Header> expected;
  } cases[] = {
      {{AuthMode::None, {}, {}, {}}, {}, {{"authorization", "mine"}}},
      {{AuthMode::Bearer, std::nullopt, {}, {}}, {}, {{"authorization", "mine"}, {"Authorization", "Bearer "}}},
      {{AuthMode::Bearer, "{{t}}", "ignored", {}}, {{"a", "1", true}, {"b", "2", true}, {"c", "3", false}},
       {{"authorization", "mine"}, {"Cookie", "a=1; b=2"}, {"Authorization", "Bearer tok"}}},
      {{AuthMode::Basic, "ignored", "{{u}}", std::nullopt}, {}, {{"authorization", "mine"}, {"Authorization", "Basic dXNlcjo="}}},
  };
  for (const auto& c : cases) {
    ComposerRequest request = request_to("http://h/");
    request.headers = {{"authorization", "mine", true}, {"X-Off", "{{nope}}", false}};
    request.cookies = c.cookies;
    request.auth = c.auth;
    auto prepared = build_composer_request(request, &e);
    ASSERT_TRUE(prepared) << prepared.error().text;
    EXPECT_EQ(prepared->headers, c.expected);
  }
  ComposerRequest lower = request_to("http://h/");
  lower.method = "g{{e}}t";
  EXPECT_EQ(build_composer_request(lower, nullptr)->method, "g{{e}}t");
}

TEST(Preparation, Bodies) {
  const Environment e = env({{"v", "2", false}});
  struct Case {
    ComposerBody body;
    std::vector<storage::Header> user_headers;
    std::string bytes;
    std::optional<std::string> content_type;
    bool content_type_header;
  } cases[] = {
      {{body::None{}}, {}, "", std::nullopt, false},
      {{body::Json{"{\"a\":{{v}}}"}}, {}, "{\"a\":2}", "application/json", true},
      {{body::Json{" [1] \n"}}, {{"CONTENT-TYPE", "x/y"}}, " [1] \n", "application/json", false},
      {{body::FormUrlEncoded{{{"q", "a b", true}, {"x", "~*", true}, {"n", "{{none}}", false}}}}, {}, "q=a+b&x=~%2A",
       "application/x-www-form-urlencoded", true},
      {{body::FormUrlEncoded{}}, {}, "", "application/x-www-form-urlencoded", false},
      {{body::RawText{"{{v}}"}}, {}, "2", "text/plain", true},
      {{body::Xml{"<a/>"}}, {}, "<a/>", "application/xml", true},
      {{body::Binary{"QQ", ""}}, {}, "A", "", false},
      {{body::Binary{"QUJD\r\nREVG", "image/x"}}, {}, "ABCDEF", "image/x", true},
  };
  for (const auto& c : cases) {
    ComposerRequest request = request_to("http://h/");
    for (const auto& h : c.user_headers) request.headers.push_back({h.name, h.value, true});
    request.body = c.body;
    auto prepared = build_composer_request(request, &e);
    ASSERT_TRUE(prepared) << body_mode_name(c.body) << ": " << prepared.error().text;
    EXPECT_EQ(prepared->body, c.bytes);
    EXPECT_EQ(prepared->content_type, c.content_type);
    const bool generated = !prepared->headers.empty() && prepared->headers.back().name == "Content-Type";
    EXPECT_EQ(generated, c.content_type_header) << body_mode_name(c.body);
  }
  for (const char* bad : {"", "  ", "{\"a\":1} x", "{a:1}"}) {
    auto refused = build_composer_body({body::Json{bad}}, nullptr);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, ComposerError::Kind::InvalidJson);
    EXPECT_NE(refused.error().text.find("line"), std::string::npos) << refused.error().text;
  }
  EXPECT_EQ(build_composer_body({body::Binary{"QQ Q", ""}}, nullptr).error().text, "Invalid base64 binary body");
}

TEST(Preparation, MultipartLayout) {
  auto first = build_composer_body({body::Multipart{{{"n", "v", true, {}, {}},
                                                     {"off", "x", false, {}, {}},
                                                     {"f", "unused", true, "a.txt", "not base64!"}}}},
                                   nullptr);
  ASSERT_TRUE(first);
  const std::string boundary = first->content_type->substr(std::string("multipart/form-data; boundary=").size());
  ASSERT_EQ(boundary.rfind("norvanta-boundary-", 0), 0u);
  EXPECT_EQ(first->bytes, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n--" + boundary +
                              "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n\r\n--" +
                              boundary + "--\r\n");
  auto second = build_composer_body({body::Multipart{}}, nullptr);
  EXPECT_NE(first->content_type, second->content_type);
}

TEST(Encoders, FormUrlencodeAndBase64) {
  EXPECT_EQ(form_urlencode("a b~*-._/\xC3\xA9"), "a+b~%2A-._%2F%C3%A9");
  struct Case {
    std::string bytes;
    std::string base64;
  } cases[] = {{"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"user:", "dXNlcjo="},
               {std::string("\xff\xd8", 2), "/9g="}};
  for (const auto& c : cases) {
    EXPECT_EQ(encode_base64(c.bytes), c.base64);
    EXPECT_EQ(decode_base64(c.base64), c.bytes);
  }
  struct Lenient {
    std::string text;
    std::optional<std::string> bytes;
  } lenient[] = {{"QQ", "A"}, {"QUI", "AB"}, {"QQ==QUI=", "AAB"}, {"QU\r\nJD", "ABC"}, {"\r\n", ""}, {"Q", std::nullopt},
                 {"QQ Q", std::nullopt}, {"-_==", std::nullopt}, {"QQ=x", "A"}};
  for (const auto& c : lenient) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
}

TEST(HeaderChecks, TokensAndValues) {
  EXPECT_TRUE(is_http_token("X-A!#$%&'*+.^_`|~9"));
  for (const char* bad : {"", "a b", "a:b", "a\r", "caf\xC3\xA9"}) EXPECT_FALSE(is_http_token(bad)) << bad;
  EXPECT_TRUE(is_sendable_header_value("a\tb"));
  for (const char* bad : {"a\rb", "a\nb", "a\x01", "a\x7f"}) EXPECT_FALSE(is_sendable_header_value(bad));
  EXPECT_FALSE(is_sendable_header_value(std::string("a\0b", 3)));
  EXPECT_EQ(first_unsendable_header({{"ok", "1"}, {"Bad", "x\ny"}}), "Bad");
}

}  // namespace
}  // namespace norvanta::composer
