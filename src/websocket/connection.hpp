#pragma once
// The WebSocket relay: after a proxied handshake switched protocols, every frame of both sides is
// passed on unchanged, complete messages and control frames are recorded (message_recorder.hpp),
// and the connection's end is recorded as closed (a close frame was seen) or failed. Messages
// compressed with permessage-deflate are recorded inflated, off the relay's path; the frames still
// pass unchanged and as they arrive.
//
// The two directions run as two coroutines on the caller's executor (a strand for the proxy's
// connection tasks), so a slow side never holds up the other; the relay ends when either side's
// stream ends or fails.

#include "engine/capture_event.hpp"
#include "storage/websocket_model.hpp"
#include "websocket/frame.hpp"
#include "websocket/message_recorder.hpp"
#include "websocket/permessage_deflate.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace norvanta::websocket {

// How one direction of a relay ended.
struct SideEnded {
  std::optional<std::string> failure;  // none: the stream ended in order
};

// What the connection's record carries besides the frames.
struct RelayRecord {
  Uuid traffic_event_id;
  std::string url;
  std::string host;
  std::uint16_t port = 0;
  std::string scheme;
  std::vector<storage::Header> response_headers;
};

// The negotiated subprotocol: the first Sec-WebSocket-Protocol response header, trimmed; none
// when absent or blank.
std::optional<std::string> negotiated_protocol(const std::vector<storage::Header>& response_headers);

// Shared by the two directions of one relay; both run on one strand. A frame is handed to the
// recorder (and a close sets `first_close`) before it is forwarded, so the initiator is the side
// whose close arrived first, whatever the peer does next, and records keep the order of arrival.
struct RelayState {
  std::shared_ptr<MessageRecorder> recorder;
  std::optional<storage::WsCloseInfo> first_close;
};

// The event that ends the relay: closed with the first close frame's details, or failed.
engine::CaptureEvent relay_end_event(const RelayState& state, const SideEnded& end);

// How a direction ends on a read failure: in order at the end of its stream, failed otherwise.
SideEnded side_ended_by(const WebSocketRelayError& error);

// "failed to relay a client frame upstream: {}" or "failed to relay a server frame to the client: {}".
std::string relay_write_failure(bool from_client, const boost::system::error_code& error);

template <class From, class To>
boost::asio::awaitable<SideEnded> relay_direction(FrameReader<From>& reader, To& to, storage::WsDirection direction,
                                                  RelayState& state) {
  const bool from_client = direction == storage::WsDirection::ClientToServer;
  auto& recorder = *state.recorder;
  FragmentSequence sequence;
  while (true) {
    // While the capture writer is behind, this direction reads no further frame; the recorder's
    // inflation never holds it.
    co_await recorder.capture().sink->wait_for_room();
    auto frame = co_await reader.next();
    if (!frame) co_return side_ended_by(frame.error());
    auto compressed = sequence.follow(*frame);
    if (!compressed) co_return SideEnded{display_relay_error(compressed.error())};
    if (frame->kind == WsFrameKind::Close && !state.first_close) {
      // A close payload over the limit breaks the protocol's own bound; it is relayed all the same.
      auto details = frame->unheld_payload_size ? CloseDetails{} : parse_close_payload(frame->payload);
      state.first_close = storage::WsCloseInfo{
          details.code, details.reason,
          from_client ? storage::WsCloseInitiator::Client : storage::WsCloseInitiator::Server};
    }
    if (auto size = frame->unheld_payload_size) {
      // Over the capture limit: passed on as it arrives, then recorded by its size.
      const auto& head = frame->raw;
      auto [error, written] = co_await boost::asio::async_write(to, boost::asio::buffer(head),
                                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
      if (!error && written != head.size()) error = boost::asio::error::broken_pipe;
      if (error) co_return SideEnded{relay_write_failure(from_client, error)};
      typename FrameReader<From>::PayloadObserver inflate;
      if (*compressed) {
        inflate = [&recorder, direction](std::span<const std::uint8_t> piece) -> boost::asio::awaitable<void> {
          recorder.payload_piece(direction, piece);
          co_return;
        };
      }
      auto passed = co_await reader.pass_payload(to, *size, frame->mask_key, std::move(inflate));
      if (passed.write_failed) co_return SideEnded{relay_write_failure(from_client, passed.error)};
      if (passed.error) co_return side_ended_by(WebSocketRelayError::io_error(passed.error));
      recorder.frame(std::move(*frame), direction);
      continue;
    }
    // Handed over before it is passed on: once the other side has the frame it may answer at once
    // (a close with its close), and that answer must not be recorded ahead of what caused it.
    auto raw = std::move(frame->raw);
    recorder.frame(std::move(*frame), direction);
    auto [error, written] = co_await boost::asio::async_write(to, boost::asio::buffer(raw),
                                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!error && written != raw.size()) error = boost::asio::error::broken_pipe;
    if (error) co_return SideEnded{relay_write_failure(from_client, error)};
  }
}

// Records the connection (WebSocketOpened), relays until either side ends, then hands the end to
// the recorder, which records it after the messages still being inflated. Returns as soon as the
// relaying ends. `client_read` / `server_read`: bytes already read past each side's handshake
// head. The caller closes both streams afterwards.
template <class ClientStream, class ServerStream>
boost::asio::awaitable<void> run_websocket_relay(ClientStream& client, std::string_view client_read,
                                                 ServerStream& server, std::string_view server_read,
                                                 RelayRecord record, engine::CaptureSinkHandle sink,
                                                 std::uint64_t capture_limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  RelayCaptureContext capture{std::move(sink), Uuid::random_v4(), capture_limit};
  capture.sink->record_capture_event(engine::WebSocketOpened{
      capture.connection_id, record.traffic_event_id, record.url, record.host, record.port, record.scheme,
      negotiated_protocol(record.response_headers), now_utc()});
  // Named first: g++ 12 mishandles an aggregate whose initializer holds a co_await.
  auto executor = co_await boost::asio::this_coro::executor;
  auto recorder =
      std::make_shared<MessageRecorder>(executor, std::move(capture), negotiated_compression(record.response_headers));
  RelayState state;
  state.recorder = std::move(recorder);

  FrameReader<ClientStream> client_reader(client, client_read, capture_limit);
  FrameReader<ServerStream> server_reader(server, server_read, capture_limit);
  auto ended = co_await (relay_direction(client_reader, server, storage::WsDirection::ClientToServer, state) ||
                         relay_direction(server_reader, client, storage::WsDirection::ServerToClient, state));
  auto end = std::visit([](SideEnded e) { return e; }, std::move(ended));
  state.recorder->end(relay_end_event(state, end));
}

}  // namespace norvanta::websocket
