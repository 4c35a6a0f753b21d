#include "core/sensitive_header.hpp"

#include <gtest/gtest.h>

namespace norvanta {
namespace {

TEST(SensitiveHeader, CredentialNamesAnyAsciiCase) {
  struct Case {
    const char* name;
    bool sensitive;
  };
  const Case cases[] = {
      {"Cookie", true},     {"SET-COOKIE", true},    {"authorization", true},
      {"X-Api-Key", true},  {"x-apikey-v2", true},   {"ApiKey", true},
      {"", false},          {"Cookies", false},      {"Proxy-Authorization", false},
      {"X-Api_Key", false}, {"Content-Type", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_header(c.name), c.sensitive) << c.name;
}

}  // namespace
}  // namespace norvanta
