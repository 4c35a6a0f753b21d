#include "proxy/forwarding_error.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace norvanta::proxy {
namespace {

TEST(ForwardingError, DisplaysEachKindWithItsText) {
  struct Case {
    ForwardingErrorKind kind;
    const char* text;
  } cases[] = {
      {ForwardingErrorKind::DnsLookupFailed, "DNS lookup failed for x"},
      {ForwardingErrorKind::ConnectionRefused, "connection refused by x"},
      {ForwardingErrorKind::TimedOut, "connection to x timed out"},
      {ForwardingErrorKind::ConnectionReset, "connection to x was reset"},
      {ForwardingErrorKind::InvalidResponse, "received an invalid response from x"},
      {ForwardingErrorKind::ForwardFailed, "failed to forward request: x"},
      {ForwardingErrorKind::MalformedRequest, "malformed request: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(forwarding_error_to_string({c.kind, "x"}), c.text);
}

TEST(ForwardingError, ClassifiesConnectFailures) {
  namespace e = boost::asio::error;
  struct Case {
    boost::system::error_code error;
    ForwardingErrorKind kind;
  } cases[] = {{e::connection_refused, ForwardingErrorKind::ConnectionRefused},
               {e::connection_reset, ForwardingErrorKind::ConnectionReset},
               {e::connection_aborted, ForwardingErrorKind::ConnectionReset},
               {e::timed_out, ForwardingErrorKind::TimedOut},
               {e::host_not_found, ForwardingErrorKind::DnsLookupFailed},
               {e::network_unreachable, ForwardingErrorKind::DnsLookupFailed}};
  for (const auto& c : cases) {
    auto error = forwarding_error_from_io("h", c.error);
    EXPECT_EQ(error.kind, c.kind) << c.error.message();
    EXPECT_EQ(error.text, "h");
  }
}

}  // namespace
}  // namespace norvanta::proxy
