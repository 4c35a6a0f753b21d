#pragma once
// A test's WebSocket client side through the proxy, byte by byte: the upgrade request, the
// answer's head, whole reads, and the connection record the relay leaves once it has ended.

#include "proxy_harness.hpp"
#include "storage/websocket_storage.hpp"

#include <boost/asio/read.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norvanta::proxy::testing {

template <class Stream>
std::string read_exactly(Stream& stream, std::size_t count) {
  std::string out(count, '\0');
  boost::system::error_code error;
  out.resize(asio::read(stream, asio::buffer(out), error));
  return out;
}

// A head up to its empty line, read a byte at a time so that nothing after it is taken.
template <class Stream>
std::string read_head(Stream& stream) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    auto byte = read_exactly(stream, 1);
    if (byte.empty()) break;
    head += byte;
  }
  return head;
}

template <class Stream>
void write(Stream& stream, std::string_view bytes) {
  asio::write(stream, asio::buffer(bytes));
}

// The upgrade request for `target`, answered by a LocalOrigin with 101 and then echoed frames.
inline std::string upgrade_request(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Sends `frame` and returns what came back once `echo_size` bytes have.
template <class Stream>
std::string round_trip(Stream& stream, const std::string& frame, std::size_t echo_size) {
  write(stream, frame);
  return read_exactly(stream, echo_size);
}

// The one connection the relay recorded, once it ended.
inline storage::WsConnection ended_connection(ProxyHarness& proxy) {
  EXPECT_TRUE(proxy.sink->wait_until([](const std::vector<engine::CaptureEvent>& events) {
    return std::any_of(events.begin(), events.end(), [](const engine::CaptureEvent& e) {
      return std::holds_alternative<engine::WebSocketClosed>(e) || std::holds_alternative<engine::WebSocketFailed>(e);
    });
  }));
  auto opened = proxy.sink->of_kind<engine::WebSocketOpened>();
  if (opened.size() != 1) throw std::runtime_error("expected one WebSocket connection");
  proxy.sink->flush();
  auto connection = storage::load_ws_connection(proxy.store.db, opened[0].connection_id);
  if (!connection) throw std::runtime_error(connection.error().display());
  return *connection;
}

}  // namespace norvanta::proxy::testing
