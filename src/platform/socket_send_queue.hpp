#pragma once
// What a connected TCP socket has been given to send and its peer has not acknowledged yet: bytes
// a program wrote that still wait in the system's send queue, or are on their way. A program that
// counts what it wrote to a peer that then left subtracts these to count what really left it.

#include <cstdint>
#include <optional>

namespace norvanta::platform {

// The bytes written to the socket `native_socket` that its peer has not acknowledged; none where
// the system cannot tell. The count holds after the peer has reset the connection, until the
// socket is closed.
std::optional<std::uint64_t> unacknowledged_bytes(int native_socket);

}  // namespace norvanta::platform
