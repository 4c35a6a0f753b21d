#pragma once
// The number of descriptors the program may hold open. Every proxied exchange holds two sockets
// (the client's and its own upstream one), so a thousand keep-alive clients need more than the
// soft limit many systems start programs with (1024); the hard limit is what the user allows.

#include <expected>
#include <string>
#include <sys/resource.h>

namespace norvanta::platform {

// Raises the soft limit on open descriptors to the hard limit and returns the soft limit now in
// force. The error is the system's message; the limit is then unchanged.
std::expected<rlim_t, std::string> raise_open_file_limit();

}  // namespace norvanta::platform
