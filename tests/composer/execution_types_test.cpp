// Reason phrases and failure texts.

#include "composer/execution_types.hpp"

#include <gtest/gtest.h>

namespace norvanta::composer {
namespace {

TEST(ReasonPhrases, RegistryPhrasesNotTheServers) {
  struct Case {
    std::uint16_t status;
    std::string_view phrase;
  } cases[] = {{100, "Continue"}, {200, "OK"}, {203, "Non Authoritative Information"}, {226, "IM Used"},
               {306, ""}, {308, "Permanent Redirect"}, {404, "Not Found"}, {418, "I'm a teapot"},
               {420, ""}, {451, "Unavailable For Legal Reasons"}, {299, ""}, {509, ""}, {511, "Network Authentication Required"},
               {0, ""}, {999, ""}};
  for (const auto& c : cases) EXPECT_EQ(canonical_reason(c.status), c.phrase) << c.status;
}

TEST(SendFailureTexts, OnePerKind) {
  using Kind = SendFailureKind::Kind;
  struct Case {
    SendFailureKind failure;
    std::string text;
  } cases[] = {
      {{Kind::ConnectTimeout, {}}, "Connection timed out."},
      {{Kind::ResponseTimeout, {}}, "The request timed out waiting for a response."},
      {{Kind::Cancelled, {}}, "Request cancelled."},
      {{Kind::Certificate, "error sending request for url (https://h/)"}, "Certificate error: error sending request for url (https://h/)"},
      {{Kind::Connect, "error sending request for url (http://h/)"}, "Connection failed: error sending request for url (http://h/)"},
      {{Kind::Other, "builder error"}, "builder error"},
  };
  for (const auto& c : cases) EXPECT_EQ(send_failure_message(c.failure), c.text);
}

}  // namespace
}  // namespace norvanta::composer
