#include "commands/traffic_readers.hpp"

#include <gtest/gtest.h>

namespace norvanta::commands::args {
namespace {

template <class T>
std::string refusal_of(const ReadResult<T>& read) {
  return read ? std::string("(accepted)") : read.error();
}

TEST(TrafficReadersTest, HeaderAndQueryParameterForms) {
  const struct {
    const char* json;
    std::optional<storage::Header> header;
    std::string refusal;
  } cases[] = {
      {R"({"name": "Accept", "value": "*/*", "note": 1})", storage::Header{"Accept", "*/*"}, ""},
      {R"(["Accept", "*/*"])", storage::Header{"Accept", "*/*"}, ""},
      {R"({"name": "X-Empty", "value": ""})", storage::Header{"X-Empty", ""}, ""},
      {R"({"name": "a", "value": "1", "value": "2"})", storage::Header{"a", "2"}, ""},
      {R"({"Name": "Accept", "value": "x"})", std::nullopt, "missing field `name`"},
      {R"({"name": "Accept"})", std::nullopt, "missing field `value`"},
      {R"(["Accept"])", std::nullopt, "invalid length 1, expected struct Header with 2 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct Header with 2 elements"},
      {R"(["a", "b", "c"])", std::nullopt, "invalid length 3, expected fewer elements in array"},
      {R"({"name": 5, "value": "x"})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"name": "a", "value": null})", std::nullopt, "invalid type: null, expected a string"},
      {R"("Accept")", std::nullopt, "invalid type: string \"Accept\", expected struct Header"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct Header"},
  };
  for (const auto& c : cases) {
    const auto header = Reader<storage::Header>::read(Json::parse(c.json));
    if (c.header) {
      ASSERT_TRUE(header.has_value()) << c.json << ": " << header.error();
      EXPECT_EQ(*header, *c.header) << c.json;
    } else {
      EXPECT_EQ(refusal_of(header), c.refusal) << c.json;
    }
  }
  EXPECT_EQ(Reader<storage::QueryParameter>::read(Json::parse(R"(["q", "a b"])")),
            (storage::QueryParameter{"q", "a b"}));
  EXPECT_EQ(refusal_of(Reader<storage::QueryParameter>::read(Json::parse(R"(["q"])"))),
            "invalid length 1, expected struct QueryParameter with 2 elements");
}

TEST(TrafficReadersTest, TagColourIsOptionalOnlyInTheObjectForm) {
  EXPECT_EQ(Reader<storage::Tag>::read(Json::parse(R"({"name": "login"})")), (storage::Tag{"login", std::nullopt}));
  EXPECT_EQ(Reader<storage::Tag>::read(Json::parse(R"(["login", null])")), (storage::Tag{"login", std::nullopt}));
  EXPECT_EQ(Reader<storage::Tag>::read(Json::parse(R"(["login", "red"])")), (storage::Tag{"login", "red"}));
  EXPECT_EQ(Reader<std::vector<storage::Tag>>::read(Json::array()), std::vector<storage::Tag>{});
  EXPECT_EQ(refusal_of(Reader<storage::Tag>::read(Json::parse(R"({"name": "login", "color": 3})"))),
            "invalid type: integer `3`, expected a string");
}

}  // namespace
}  // namespace norvanta::commands::args
