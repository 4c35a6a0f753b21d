#pragma once
// What can go wrong while the proxy forwards one exchange: reaching the origin, writing the
// request, reading either head. Each kind has a fixed display text with one "{}" that the carried
// text fills; that display text is what a failed exchange records.

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace norvanta::proxy {

enum class ForwardingErrorKind {
  DnsLookupFailed,   // "DNS lookup failed for {}"
  ConnectionRefused, // "connection refused by {}"
  TimedOut,          // "connection to {} timed out"
  ConnectionReset,   // "connection to {} was reset"
  InvalidResponse,   // "received an invalid response from {}"
  ForwardFailed,     // "failed to forward request: {}"
  MalformedRequest,  // "malformed request: {}"
};

struct ForwardingError {
  ForwardingErrorKind kind;
  std::string text;

  bool operator==(const ForwardingError&) const = default;
};

std::string forwarding_error_to_string(const ForwardingError& error);

// Classifies a failed connection attempt: refused, reset or aborted, timed out, and everything
// else (unresolvable name, unreachable network, ...) as a failed lookup. `address` is carried.
ForwardingError forwarding_error_from_io(std::string address, const boost::system::error_code& error);

}  // namespace norvanta::proxy
