#include "rules/effects.hpp"

#include <gtest/gtest.h>

namespace norvanta::rules {
namespace {

using K = HeaderOp::Kind;

TEST(RuleEffects, HeaderOperations) {
  struct Case {
    std::vector<Header> before;
    std::vector<HeaderOp> ops;
    std::vector<Header> after;
  };
  const Case cases[] = {
      {{{"Accept", "a"}, {"accept", "b"}}, {{K::Replace, "ACCEPT", "c"}}, {{"Accept", "c"}, {"accept", "c"}}},
      {{{"A", "1"}}, {{K::Replace, "B", "2"}}, {{"A", "1"}, {"B", "2"}}},
      {{{"X", "1"}, {"Y", "2"}, {"x", "3"}}, {{K::Delete, "x", ""}}, {{"Y", "2"}}},
      {{{"Y", "2"}}, {{K::Delete, "absent", ""}}, {{"Y", "2"}}},
      {{{"X", "0"}}, {{K::Add, "X", "1"}, {K::Delete, "x", ""}}, {}},
      {{{"X", "0"}}, {{K::Add, "x", "1"}}, {{"X", "0"}, {"x", "1"}}},
      // A name that is no HTTP field name (from a rule stored before validation refused it) is skipped.
      {{{"X", "0"}}, {{K::Add, "Bad Name", "1"}, {K::Replace, "X:", "2"}}, {{"X", "0"}}},
  };
  for (const auto& c : cases) {
    auto headers = c.before;
    apply_header_ops(headers, c.ops);
    EXPECT_EQ(headers, c.after);
  }
}

TEST(RuleEffects, MockResponses) {
  auto with_type = build_mock_response({418, {{"content-type", "text/x"}}, "{}", "application/json"});
  EXPECT_EQ(with_type.reason, "Norvanta Mock");
  EXPECT_EQ(with_type.headers, (std::vector<Header>{{"content-type", "text/x"}, {"Content-Length", "2"}}));

  auto untyped = build_mock_response({201, {}, "é", std::nullopt});
  EXPECT_EQ(untyped.reason, "Created");
  EXPECT_EQ(untyped.headers, (std::vector<Header>{{"Content-Length", "2"}}));

  // Statuses without a body lose the body and its framing, and names that are no field names go.
  for (std::uint16_t status : {100, 103, 204, 304}) {
    auto bodyless = build_mock_response(
        {status, {{"Content-Length", "2"}, {"Transfer-Encoding", "chunked"}, {"X-A", "1"}}, "é", "text/plain"});
    EXPECT_EQ(bodyless.body, "") << status;
    EXPECT_EQ(bodyless.headers, (std::vector<Header>{{"X-A", "1"}, {"Content-Type", "text/plain"}})) << status;
  }
  auto named = build_mock_response({200, {{"Bad Name", "1"}, {"X-A", "1"}}, "", std::nullopt});
  EXPECT_EQ(named.headers, (std::vector<Header>{{"X-A", "1"}, {"Content-Length", "0"}}));

  auto own_length = build_mock_response({200, {{"Content-Length", "99"}}, "abc", "text/plain"});
  EXPECT_EQ(own_length.headers, (std::vector<Header>{{"Content-Length", "99"}, {"Content-Type", "text/plain"}}));
}

TEST(RuleEffects, BlockResponse) {
  auto block = build_block_response(403, "Blocked by rule: \"Ads\"");
  EXPECT_EQ(block.status, 403);
  EXPECT_EQ(block.reason, "Forbidden");
  EXPECT_EQ(block.body, "Blocked by Norvanta rule: \"Blocked by rule: \"Ads\"\"");
  EXPECT_EQ(block.headers, (std::vector<Header>{{"Content-Type", "text/plain"},
                                                {"Content-Length", std::to_string(block.body.size())},
                                                {"X-Norvanta-Blocked-By", "Blocked by rule: \"Ads\""}}));
}

TEST(RuleEffects, TextBodies) {
  struct Case {
    std::string body;
    std::optional<std::string> type;
    bool text;
  };
  const Case cases[] = {
      {"{}", "application/json; charset=utf-8", true},
      {"{}", "application/vnd.api+json", true},
      {"x", "TEXT/HTML", true},
      {"<svg/>", "image/svg+xml", false},
      {"x", "application/zip", false},
      {"x", "application/gzip", false},
      {"x", "APPLICATION/PDF", false},
      {"plain", "application/octet-stream", false},
      {std::string("a\0b", 3), std::nullopt, false},
      {"", std::nullopt, true},
      {"\xff", std::nullopt, false},
      {"plain", "application/x-unknown", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_text_body(c.body, c.type), c.text) << c.type.value_or("(none)");
}

TEST(RuleEffects, BodyReplacement) {
  EXPECT_FALSE(apply_body_replacement("x", std::string("image/png"), {"new", std::nullopt}));
  auto kept_type = apply_body_replacement("x", std::string("text/plain"), {"new", std::nullopt});
  ASSERT_TRUE(kept_type);
  EXPECT_EQ(kept_type->body, "new");
  EXPECT_EQ(kept_type->content_type, "text/plain");
  EXPECT_EQ(apply_body_replacement("x", std::string("text/plain"), {"new", "application/json"})->content_type,
            "application/json");
  EXPECT_FALSE(apply_body_replacement("x", std::nullopt, {"new", std::nullopt})->content_type);
}

}  // namespace
}  // namespace norvanta::rules
