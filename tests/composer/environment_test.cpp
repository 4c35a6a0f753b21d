#include "composer/environment.hpp"

#include <gtest/gtest.h>

namespace norvanta::composer {
namespace {

Environment env(std::vector<EnvironmentVariable> variables) { return {Uuid::random_v4(), "env", std::move(variables)}; }

TEST(SubstituteVariables, TableOfTexts) {
  const Environment e = env({{"host", "api", false},
                             {"token", "A", true},
                             {"token", "B", false},
                             {"a", "1", false},
                             {"b", "2", false},
                             {"loop", "{{a}}", false},
                             {" spaced", "never", false},
                             {"{x", "X", false},
                             {"a{{b", "AB", false}});
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"pre-{{host}}-post", "pre-api-post"},
      {"{{ host }}", "api"},
      {"{{\xC2\xA0host\t}}", "api"},  // Unicode white space is trimmed too
      {"{{token}}", "A"},             // the first of two wins
      {"{{a}}{{b}}", "12"},
      {"{{loop}}", "{{a}}"},  // a value is never scanned again
      {"price: {{", "price: {{"},
      {"a {{b", "a {{b"},
      {"a }} b", "a }} b"},
      {"{{{x}}}", "X}"},
      {"x{{a{{b}}", "xAB"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto out = substitute_variables(c.text, &e);
    ASSERT_TRUE(out) << c.text;
    EXPECT_EQ(*out, c.expected) << c.text;
  }
}

TEST(SubstituteVariables, MissingNamesTheLeftmostUnknownTrimmedName) {
  const Environment e = env({{"a", "1", false}, {"Token", "x", false}});
  struct Case {
    std::string text;
    const Environment* environment;
    std::string missing;
  } cases[] = {
      {"{{missing}}", &e, "missing"},
      {"{{missing}}", nullptr, "missing"},
      {"{{a}}{{ zzz }}", &e, "zzz"},
      {"{{token}}", &e, "token"},  // case matters
      {"{{ spaced}}", &e, "spaced"},
      {"{{}}", &e, ""},
  };
  for (const auto& c : cases) {
    auto out = substitute_variables(c.text, c.environment);
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().name, c.missing) << c.text;
  }
}

TEST(SubstituteVariables, TextWithoutPlaceholderNeedsNoEnvironment) {
  EXPECT_EQ(substitute_variables("plain {{ text", nullptr).value(), "plain {{ text");
}

}  // namespace
}  // namespace norvanta::composer
