#include "tls/server_name.hpp"

#include <gtest/gtest.h>

namespace norvanta::tls {
namespace {

TEST(ServerNameTest, KindOfEachHost) {
  using Kind = ServerName::Kind;
  struct Case {
    std::string host;
    std::optional<Kind> kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"example.test", Kind::DnsName, "example.test"},
      {"EXAMPLE.test.", Kind::DnsName, "EXAMPLE.test"},
      {"localhost", Kind::DnsName, "localhost"},
      {"xn--bcher-kva.example", Kind::DnsName, "xn--bcher-kva.example"},
      {"127.0.0.1", Kind::IpAddress, "127.0.0.1"},
      {"::1", Kind::IpAddress, "::1"},
      {"[2001:db8::1]", Kind::IpAddress, "2001:db8::1"},
      {"[127.0.0.1]", std::nullopt, ""},
      {"", std::nullopt, ""},
      {".", std::nullopt, ""},
      {"a..b", std::nullopt, ""},
      {"-a.test", std::nullopt, ""},
      {"a-.test", std::nullopt, ""},
      {"sp ace.test", std::nullopt, ""},
      {std::string(64, 'a') + ".test", std::nullopt, ""},
      {std::string(63, 'a') + ".test", Kind::DnsName, std::string(63, 'a') + ".test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto name = server_name_for_host(c.host);
    ASSERT_EQ(name.has_value(), c.kind.has_value());
    if (name) {
      EXPECT_EQ(name->kind, *c.kind);
      EXPECT_EQ(name->text, c.text);
    }
  }
}

TEST(ServerNameTest, AddressBytes) {
  EXPECT_EQ(ip_literal_bytes("10.1.2.3"), (std::vector<unsigned char>{10, 1, 2, 3}));
  EXPECT_EQ(ip_literal_bytes("[::1]")->size(), 16u);
  EXPECT_EQ(ip_literal_bytes("10.1.2"), std::nullopt);
  EXPECT_EQ(ip_literal_bytes("localhost"), std::nullopt);
}

}  // namespace
}  // namespace norvanta::tls
