#include "core/url.hpp"
#include "core/url_mask.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "support/shared_testdata.hpp"

namespace norvanta {
namespace {

// Inputs of the web-platform-tests URL data that this parser does not follow, with the reason.
const std::set<std::string> kSkippedInputs = {};

std::string port_text(const Url& url) { return url.port() ? std::to_string(*url.port()) : std::string(); }

// Every case of the web-platform-tests URL parser data: input and optional base give either a
// failure or a URL whose parts read as a browser's URL object reads them.
TEST(ParseUrl, FollowsTheWebPlatformTestData) {
  NORVANTA_SHARED_TESTDATA_FILE(data_file, "urltestdata.json");
  std::ifstream file(data_file, std::ios::binary);
  const auto cases = nlohmann::json::parse(file);

  int checked = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;  // comments between the cases
    const std::string input = c.at("input").get<std::string>();
    if (kSkippedInputs.contains(input)) continue;
    SCOPED_TRACE("input: \"" + input + "\" base: " + c.at("base").dump());
    ++checked;

    std::optional<Url> base;
    if (c.at("base").is_string()) {
      auto parsed_base = parse_url(c.at("base").get<std::string>());
      ASSERT_TRUE(parsed_base.has_value()) << "the base must parse";
      base = std::move(*parsed_base);
    }
    const auto url = parse_url(input, base ? &*base : nullptr);
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    if (!url.has_value()) {
      ADD_FAILURE() << "failed with \"" << url_error_text(url.error()) << "\", expected "
                    << c.at("href").get<std::string>();
      continue;
    }
    EXPECT_EQ(url->href(), c.at("href").get<std::string>());
    EXPECT_EQ(url->protocol(), c.at("protocol").get<std::string>());
    EXPECT_EQ(url->username(), c.at("username").get<std::string>());
    EXPECT_EQ(url->password(), c.at("password").get<std::string>());
    EXPECT_EQ(url->host_and_port(), c.at("host").get<std::string>());
    EXPECT_EQ(url->host(), c.at("hostname").get<std::string>());
    EXPECT_EQ(port_text(*url), c.at("port").get<std::string>());
    EXPECT_EQ(url->pathname(), c.at("pathname").get<std::string>());
    EXPECT_EQ(url->search(), c.at("search").get<std::string>());
    EXPECT_EQ(url->hash(), c.at("hash").get<std::string>());
    if (c.contains("origin")) {
      EXPECT_EQ(url->origin(), c.at("origin").get<std::string>());
    }
  }
  EXPECT_GT(checked, 0);
}

// Callers show the reason of a failed parse (the composer's "Invalid URL: {}").
TEST(ParseUrl, ReportsWhyAUrlDoesNotParse) {
  const struct {
    std::string input;
    UrlError error;
  } cases[] = {
      {"http://", UrlError::EmptyHost},
      {"http://user@/x", UrlError::EmptyHost},
      {"http://h:65536/", UrlError::InvalidPort},
      {"http://h:8x/", UrlError::InvalidPort},
      {"http://1.2.3.256/", UrlError::InvalidIpv4Address},
      {"http://[1::2::3]/", UrlError::InvalidIpv6Address},
      {"http://[::1/", UrlError::InvalidIpv6Address},
      {"http://a%25b/", UrlError::InvalidDomainCharacter},
      {"http://a<b/", UrlError::InvalidDomainCharacter},
      {"http://\xE2\x80\x8D/", UrlError::InvalidDomainName},  // a lone zero-width joiner
      {"/relative/path", UrlError::RelativeUrlWithoutBase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error(), c.error) << url_error_text(url.error());
  }
  EXPECT_EQ(url_error_text(UrlError::EmptyHost), "empty host");
  EXPECT_EQ(url_error_text(UrlError::InvalidPort), "invalid port number");
  EXPECT_EQ(url_error_text(UrlError::RelativeUrlWithoutBase), "relative URL without a base");

  const auto opaque_base = parse_url("mailto:someone@example.com");
  ASSERT_TRUE(opaque_base.has_value());
  const auto relative = parse_url("other", &*opaque_base);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), UrlError::RelativeUrlWithOpaqueBase);
}

// What the proxy, the rules and the composer read besides the browser-visible strings.
TEST(ParseUrl, GivesCallersPortsQueriesAndHostPresence) {
  const struct {
    std::string input;
    std::optional<std::uint16_t> port_or_default;
    bool has_host;
    bool opaque_path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  } cases[] = {
      {"https://example.com/", 443, true, false, std::nullopt, std::nullopt},
      {"HTTP://example.com:80/?", 80, true, false, "", std::nullopt},
      {"ws://h:8080/a?b#", 8080, true, false, "b", ""},
      {"wss://h", 443, true, false, std::nullopt, std::nullopt},
      {"ftp://h/x#f", 21, true, false, std::nullopt, "f"},
      {"file:///tmp/x", std::nullopt, true, false, std::nullopt, std::nullopt},
      {"sc://h:9/p", 9, true, false, std::nullopt, std::nullopt},
      {"sc:/p", std::nullopt, false, false, std::nullopt, std::nullopt},
      {"mailto:a@b?subject=x", std::nullopt, false, true, "subject=x", std::nullopt},
      // An authority without a scheme reads as the scheme "example.com" with the opaque path "8080".
      {"example.com:8080", std::nullopt, false, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->port_or_default(), c.port_or_default);
    EXPECT_EQ(url->has_host(), c.has_host);
    EXPECT_EQ(url->has_opaque_path(), c.opaque_path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
  }
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("file"), std::nullopt);
}

// Traffic may carry bytes that are not UTF-8: they are kept, percent-encoded, outside the host.
TEST(ParseUrl, PercentEncodesIllFormedUtf8OutsideTheHost) {
  const auto url = parse_url("http://h/a\xFF\xC3?q=\xFE#\x80");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "http://h/a%FF%C3?q=%FE#%80");
  EXPECT_FALSE(parse_url("http://a\xFF.com/").has_value());
  EXPECT_FALSE(parse_url("http://a%FF.com/").has_value());
}

TEST(ParseUrl, ReplacesTheQueryKeepingTheFragment) {
  auto url = parse_url("https://h/p?old=1#frag");
  ASSERT_TRUE(url.has_value());
  url->set_query("a=1&b=x y'\"");
  EXPECT_EQ(url->href(), "https://h/p?a=1&b=x%20y%27%22#frag");
  EXPECT_EQ(url->search(), "?a=1&b=x%20y%27%22");
  url->set_query(std::nullopt);
  EXPECT_EQ(url->href(), "https://h/p#frag");
  EXPECT_EQ(url->query(), std::nullopt);
  url->set_query("");
  EXPECT_EQ(url->href(), "https://h/p?#frag");

  auto opaque = parse_url("sc:x?1");
  ASSERT_TRUE(opaque.has_value());
  opaque->set_query("it's");
  EXPECT_EQ(opaque->href(), "sc:x?it's");  // only special schemes encode the apostrophe
}

TEST(FormUrlencodeBytes, KeepsOnlyTheUnreservedFewAndTurnsSpacesIntoPlus) {
  const struct {
    std::string input;
    std::string output;
  } cases[] = {
      {"", ""},
      {"aZ09*-._", "aZ09*-._"},
      {"a b", "a+b"},
      {"~+&=%/?#", "%7E%2B%26%3D%25%2F%3F%23"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0", 1), "%00"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode_bytes(c.input), c.output) << c.input;
}

TEST(MaskUrlValues, HidesEveryQueryValueAndTheFragmentKeepingNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://a.test/x", "https://a.test/x"},
      {"https://a.test/x?access_token=SECRET&page=2", "https://a.test/x?access_token=***&page=***"},
      {"/me?session=SECRET", "/me?session=***"},
      {"https://a.test/?SECRET&&k=&=v", "https://a.test/?***&&k=***&=***"},
      {"https://a.test/x?a=b=c#frag?x=1", "https://a.test/x?a=***#***"},
      {"https://a.test/x#t?k=SECRET", "https://a.test/x#***"},
      {"https://a.test/x?", "https://a.test/x?"},
      {"", ""},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(mask_url_values(url), masked) << url;
}

}  // namespace
}  // namespace norvanta
