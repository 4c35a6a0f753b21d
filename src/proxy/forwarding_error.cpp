#include "proxy/forwarding_error.hpp"

#include <boost/asio/error.hpp>

namespace norvanta::proxy {

namespace {

std::string_view template_prefix(ForwardingErrorKind kind) {
  switch (kind) {
    case ForwardingErrorKind::DnsLookupFailed: return "DNS lookup failed for ";
    case ForwardingErrorKind::ConnectionRefused: return "connection refused by ";
    case ForwardingErrorKind::TimedOut: return "connection to ";
    case ForwardingErrorKind::ConnectionReset: return "connection to ";
    case ForwardingErrorKind::InvalidResponse: return "received an invalid response from ";
    case ForwardingErrorKind::ForwardFailed: return "failed to forward request: ";
    case ForwardingErrorKind::MalformedRequest: return "malformed request: ";
  }
  return "";
}

std::string_view template_suffix(ForwardingErrorKind kind) {
  switch (kind) {
    case ForwardingErrorKind::TimedOut: return " timed out";
    case ForwardingErrorKind::ConnectionReset: return " was reset";
    default: return "";
  }
}

}  // namespace

std::string forwarding_error_to_string(const ForwardingError& error) {
  std::string out(template_prefix(error.kind));
  out += error.text;
  out += template_suffix(error.kind);
  return out;
}

ForwardingError forwarding_error_from_io(std::string address, const boost::system::error_code& error) {
  namespace e = boost::asio::error;
  if (error == e::connection_refused) return {ForwardingErrorKind::ConnectionRefused, std::move(address)};
  if (error == e::connection_reset || error == e::connection_aborted) {
    return {ForwardingErrorKind::ConnectionReset, std::move(address)};
  }
  if (error == e::timed_out) return {ForwardingErrorKind::TimedOut, std::move(address)};
  return {ForwardingErrorKind::DnsLookupFailed, std::move(address)};
}

}  // namespace norvanta::proxy
