#pragma once
// The texts an exchange records when the origin's side of it fails after the connection was made:
// a read that failed (a reset), a response that is not valid, a request body it stopped taking. Each names the origin as "host:port",
// never an error's own text in its place.

#include "proxy/buffered_stream.hpp"
#include "proxy/request_target.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace norvanta::proxy {

// "connection to {host}:{port} was reset" ("… timed out" for a read that timed out).
std::string origin_read_failure(const RequestTarget& target, const boost::system::error_code& error);

// "received an invalid response from {host}:{port} ({detail})".
std::string origin_invalid_response(const RequestTarget& target, std::string_view detail);

// "{host}:{port} took none of the request body for {N} seconds; the exchange was given up."
// (milliseconds where the limit is shorter than a second).
std::string origin_stalled_upload(const RequestTarget& target, std::chrono::steady_clock::duration limit);

// Why the response head could not be read: too large, cut short, or a failed read.
std::string response_head_failure(const HeadReadError& error, const RequestTarget& target);

}  // namespace norvanta::proxy
