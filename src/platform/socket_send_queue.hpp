#pragma once
// What a connected TCP socket holds of the bytes written to it and has not sent yet: they wait in
// the system's send queue for the peer's window. A program that counts what it wrote to a peer
// that then left subtracts these to count what really left it.

#include <cstdint>
#include <optional>

namespace norvanta::platform {

// The bytes written to the socket `native_socket` and not sent yet; none where the system cannot
// tell. The count holds after the peer has reset the connection, until the socket is closed.
std::optional<std::uint64_t> unsent_bytes(int native_socket);

}  // namespace norvanta::platform
