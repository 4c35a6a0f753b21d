#pragma once
// Noticing that a client has left while the proxy is not reading from it: during a rule's delay,
// between the slices of a throttled body, while the origin is still silent or stalls in the middle
// of a body, or while a tunnel waits for its first bytes. An exchange that races its wait against
// `until_client_leaves` gives its connection up as soon as the client is gone, instead of holding
// the descriptor until the wait ends on its own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>

namespace norvanta::proxy {

// What bytes the client sent and nobody has read yet say about it.
enum class UnreadBytes {
  // Plain HTTP: they are a pipelined request, so the client is still there until it closes with
  // nothing left unread.
  MeanPresent,
  // TLS: they may be the client's close alert, so only the end of its stream counts.
  Ignored,
};

// Completes once the peer has closed or reset its side of `socket`. While the client is present
// it never completes: it ends only when the operation it is raced against completes and cancels
// it.
boost::asio::awaitable<void> until_client_leaves(boost::asio::ip::tcp::socket::lowest_layer_type& socket,
                                                 UnreadBytes unread);

// Completes once a plain-HTTP client that still owes `owed()` bytes of its request body has left:
// it reset its connection, or closed its side with nothing unread or with fewer bytes unread than
// it owes, so that the body can never be whole. Its unread bytes are the body itself, not a
// pipelined request: a client that closed with the whole rest of the body unread is still there.
boost::asio::awaitable<void> until_client_abandons_body(boost::asio::ip::tcp::socket::lowest_layer_type& socket,
                                                        std::function<std::uint64_t()> owed);

// Whether the peer has already closed or reset its side of `socket`, looked at now without
// waiting. With `MeanPresent` a peer that left bytes nobody has read yet still counts as present.
bool peer_has_left(boost::asio::ip::tcp::socket::lowest_layer_type& socket, UnreadBytes unread);

// Completes once `socket` has a byte to read, or its peer has ended or failed it; reads nothing.
// Unlike a wait for readiness alone it also completes for what arrived before it began.
boost::asio::awaitable<void> until_readable(boost::asio::ip::tcp::socket::lowest_layer_type& socket);

}  // namespace norvanta::proxy
