#include "storage/traffic_search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvanta::storage {
namespace {

TrafficFilter with(auto&& set) {
  TrafficFilter filter;
  set(filter);
  return filter;
}

TEST(TrafficSearchTest, ParsesKeysWordsAndInvalidValues) {
  const struct {
    const char* text;
    TrafficFilter expected;
  } cases[] = {
      {"", {}},
      {" \t\n\u00a0\u3000", {}},
      {"status:404 timeout", with([](auto& f) { f.status = 404; f.free_text = "timeout"; })},
      {"status:+0404", with([](auto& f) { f.status = 404; })},
      {"status:4xx", {}},
      {"status:-1", {}},
      {"status:70000", {}},
      {"status:", {}},
      {"host:api:8080", with([](auto& f) { f.host = "api:8080"; })},
      {"domain:x host:", with([](auto& f) { f.host = ""; })},
      {"host:a host:b", with([](auto& f) { f.host = "b"; })},
      {"Host:api", with([](auto& f) { f.free_text = "Host:api"; })},
      {"a:b https://x.test/p", with([](auto& f) { f.free_text = "a:b https://x.test/p"; })},
      {"foo  bar\u3000baz", with([](auto& f) { f.free_text = "foo bar baz"; })},
      {"method:post", with([](auto& f) { f.method = "POST"; })},
      {"method:stra\u00dfe", with([](auto& f) { f.method = "STRASSE"; })},
      {"type:json", with([](auto& f) { f.content_type = "json"; })},
      {"scheme:HTTPS", with([](auto& f) { f.scheme = "HTTPS"; })},
      {"protocol:WS", with([](auto& f) { f.protocol = "websocket"; f.scheme = "ws"; })},
      {"protocol:wss scheme:http", with([](auto& f) { f.protocol = "websocket"; f.scheme = "http"; })},
      {"scheme:http protocol:wss", with([](auto& f) { f.protocol = "websocket"; f.scheme = "wss"; })},
      {"protocol:HTTP/1.1", with([](auto& f) { f.protocol = "HTTP/1.1"; })},
      {"slow:250", with([](auto& f) { f.duration_min_ms = 250.0; })},
      {"slow:1.5e2", with([](auto& f) { f.duration_min_ms = 150.0; })},
      {"slow:-5", with([](auto& f) { f.duration_min_ms = -5.0; })},
      {"slow:fast", {}},
      {"slow:0x10", {}},
      {"size:1.5kb", with([](auto& f) { f.size_min_bytes = 1536; })},
      {"size:1MB", with([](auto& f) { f.size_min_bytes = 1048576; })},
      {"size:2gb", with([](auto& f) { f.size_min_bytes = 2147483648ull; })},
      {"size:10", with([](auto& f) { f.size_min_bytes = 10; })},
      {"size:10b", with([](auto& f) { f.size_min_bytes = 10; })},
      {"size:-5", with([](auto& f) { f.size_min_bytes = 0; })},
      {"size:1e30", with([](auto& f) { f.size_min_bytes = std::numeric_limits<std::uint64_t>::max(); })},
      {"size:2m", {}},
      {"size:2k", {}},
      {"size:1tb", {}},
      {"error:TRUE", with([](auto& f) { f.errors_only = true; })},
      {"error:yes", {}},
      {"error:true error:false", {}},
      {"bookmark:true", with([](auto& f) { f.bookmarked_only = true; })},
      {"bookmarked:True", with([](auto& f) { f.bookmarked_only = true; })},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_traffic_search(c.text), c.expected) << c.text;
  }
}

TEST(TrafficSearchTest, SlowAcceptsInfinityAndNanWords) {
  EXPECT_EQ(parse_traffic_search("slow:Infinity").duration_min_ms, std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_traffic_search("slow:-inf").duration_min_ms, -std::numeric_limits<double>::infinity());
  const auto nan = parse_traffic_search("slow:NaN").duration_min_ms;
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_FALSE(parse_traffic_search("slow:nan(1)").duration_min_ms.has_value());
}

TEST(TrafficSearchTest, SizeOfNotANumberIsZero) {
  EXPECT_EQ(parse_size_filter("nan"), 0u);
  EXPECT_EQ(parse_size_filter("0.9b"), 0u);
  EXPECT_EQ(parse_size_filter(" 3 KB "), 3072u);
  EXPECT_EQ(parse_size_filter("kb"), std::nullopt);
}

}  // namespace
}  // namespace norvanta::storage
