#pragma once
// The number of descriptors the program may hold open. Every proxied exchange holds two sockets
// (the client's and its own upstream one), so a thousand keep-alive clients need more than the
// soft limit many systems start programs with (1024); the hard limit is what the user allows.
// The store's read connections hold descriptors for the program's life: they are counted first,
// and kept few where the limit is low, so that clients find what is left.

#include <cstddef>
#include <expected>
#include <string>
#include <sys/resource.h>

namespace norvanta::platform {

// Raises the soft limit on open descriptors to the hard limit and returns the soft limit now in
// force. The error is the system's message; the limit is then unchanged.
std::expected<rlim_t, std::string> raise_open_file_limit();

// The soft limit in force now; the error is the system's message.
std::expected<rlim_t, std::string> open_file_limit();

// Descriptors one read connection of the store holds: the database file and its write-ahead log
// (the log's shared index is one descriptor for every connection of the process).
inline constexpr std::size_t kDescriptorsPerReadConnection = 2;

// How many of `wanted` read connections to open under a soft limit of `limit` descriptors: all of
// them while they take at most a 32nd of the limit, fewer below that, and always one.
std::size_t read_connections_within(rlim_t limit, std::size_t wanted);

}  // namespace norvanta::platform
