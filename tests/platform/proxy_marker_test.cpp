#include "platform/proxy_marker.hpp"

#include "core/json_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace norvanta::platform {
namespace {

TEST(ProxyMarker, ReadsTheThreeKeysAndRefusesAnythingLess) {
  const ProxyMarker expected{"127.0.0.1", 8080, *parse_time("2025-03-01T08:30:00.250Z"), std::nullopt};
  const struct {
    const char* text;
    bool readable;
  } cases[] = {
      {R"({"host":"127.0.0.1","port":8080,"enabled_at":"2025-03-01T08:30:00.250Z"})", true},
      {"{\n  \"host\": \"127.0.0.1\",\n  \"port\": 8080,\n  \"enabled_at\": \"2025-03-01T08:30:00.250Z\"\n}  \n", true},
      {R"({"enabled_at":"2025-03-01T10:30:00.250+02:00","extra":[1],"port":8080,"host":"127.0.0.1"})", true},
      {R"({"host":"127.0.0.1","port":8080})", false},
      {R"({"host":"127.0.0.1","port":8080,"enabled_at":"2025-03-01T08:30:00.250Z"} x)", false},
      {R"({"host":"127.0.0.1","port":70000,"enabled_at":"2025-03-01T08:30:00.250Z"})", false},
      {R"({"host":"127.0.0.1","port":8080.0,"enabled_at":"2025-03-01T08:30:00.250Z"})", false},
      {R"({"host":"127.0.0.1","port":"8080","enabled_at":"2025-03-01T08:30:00.250Z"})", false},
      {R"({"host":1,"port":8080,"enabled_at":"2025-03-01T08:30:00.250Z"})", false},
      {R"({"host":"127.0.0.1","port":8080,"enabled_at":"yesterday"})", false},
      {R"([{"host":"127.0.0.1"}])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto marker = parse_proxy_marker(c.text);
    EXPECT_EQ(marker.has_value(), c.readable) << c.text;
    if (marker && c.readable) {
      EXPECT_EQ(*marker, expected) << c.text;
    }
  }
}

TEST(ProxyMarker, ReadingAMissingOrBrokenFileGivesNone) {
  norvanta::testing::TempDir dir;
  EXPECT_FALSE(read_proxy_marker(dir.path()).has_value());
  std::ofstream(dir.path() / kProxyMarkerFileName) << R"({"host":"localhost","port":9000})";
  EXPECT_FALSE(read_proxy_marker(dir.path()).has_value());
  std::ofstream(dir.path() / kProxyMarkerFileName) << R"({"host":"localhost","port":9000,"enabled_at":"2025-03-01T08:30:00Z"})";
  const auto marker = read_proxy_marker(dir.path());
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(to_json_text(proxy_marker_json<OrderedJson>(*marker)),
            R"({"host":"localhost","port":9000,"enabled_at":"2025-03-01T08:30:00Z"})");
}

}  // namespace
}  // namespace norvanta::platform
