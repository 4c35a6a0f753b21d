#include "proxy/origin_failure.hpp"

#include "proxy/forwarding_error.hpp"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

namespace norvanta::proxy {

namespace {

std::string origin_address(const RequestTarget& target) { return fmt::format("{}:{}", target.host, target.port); }

}  // namespace

std::string origin_read_failure(const RequestTarget& target, const boost::system::error_code& error) {
  const auto kind =
      error == boost::asio::error::timed_out ? ForwardingErrorKind::TimedOut : ForwardingErrorKind::ConnectionReset;
  return forwarding_error_to_string({kind, origin_address(target)});
}

std::string origin_invalid_response(const RequestTarget& target, std::string_view detail) {
  return forwarding_error_to_string(
      {ForwardingErrorKind::InvalidResponse, fmt::format("{} ({})", origin_address(target), detail)});
}

std::string origin_stalled_upload(const RequestTarget& target, std::chrono::steady_clock::duration limit) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(limit).count();
  const auto span = ms % 1000 == 0 ? fmt::format("{} second{}", ms / 1000, ms == 1000 ? "" : "s")
                                   : fmt::format("{} ms", ms);
  return fmt::format("{} took none of the request body for {}; the exchange was given up.", origin_address(target), span);
}

std::string response_head_failure(const HeadReadError& error, const RequestTarget& target) {
  switch (error.failure) {
    case HeadReadFailure::TooLarge:
      return forwarding_error_to_string({ForwardingErrorKind::InvalidResponse, "response headers exceeded the size limit"});
    case HeadReadFailure::ClosedEarly:
      return forwarding_error_to_string({ForwardingErrorKind::InvalidResponse, "connection closed before headers completed"});
    case HeadReadFailure::ReadError:
    case HeadReadFailure::ClientGone: break;
  }
  return origin_read_failure(target, error.error);
}

}  // namespace norvanta::proxy
