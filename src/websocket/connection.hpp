#pragma once
// The WebSocket relay: after a proxied handshake switched protocols, every frame of both sides is
// passed on unchanged, complete messages and control frames are recorded, and the connection's
// end is recorded as closed (a close frame was seen) or failed. Messages compressed with
// permessage-deflate are recorded inflated; the frames still pass unchanged.
//
// The two directions run as two coroutines on the caller's executor (a strand for the proxy's
// connection tasks), so a slow side never holds up the other; the relay ends when either side's
// stream ends or fails.

#include "engine/capture_event.hpp"
#include "storage/websocket_model.hpp"
#include "websocket/frame.hpp"
#include "websocket/permessage_deflate.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace norvanta::websocket {

// What the relay hands along with every frame it records.
struct RelayCaptureContext {
  engine::CaptureSinkHandle sink;
  Uuid connection_id;
  std::uint64_t capture_limit = 10485760;
};

// A data message in progress in one direction: its payload as it travelled (compressed, for a
// compressed message) while it fits the capture limit, and its size, which goes on counting once
// it no longer fits.
struct FragmentedMessage {
  Bytes payload;
  storage::WsFrameType type = storage::WsFrameType::Text;
  std::uint64_t size = 0;
  bool over_limit = false;  // the payload is no longer kept
  bool compressed = false;  // its first frame had RSV1 set
};

// One direction's assembly: its message in progress and the inflater that follows its
// compression context.
struct DirectionAssembly {
  std::optional<FragmentedMessage> slot;
  DirectionInflater inflater;
};

// The assembly of `direction` under what the handshake agreed.
DirectionAssembly direction_assembly(const std::expected<DeflateAgreement, std::string>& compression,
                                     storage::WsDirection direction, std::uint64_t capture_limit);

// Sends one WebSocketMessage (new id, current time; body EMPTY when the payload is empty).
// `error`: why the payload is not the message as the application sent it.
void build_websocket_message_event(Bytes payload, const RelayCaptureContext& context, storage::WsDirection direction,
                                   storage::WsFrameType type, std::optional<std::string> error = std::nullopt);

// Sends one WebSocketMessage for a message over the capture limit: its size, its body UNAVAILABLE
// with "Message exceeds capture limit ({limit} bytes).".
void build_oversized_message_event(std::uint64_t size, const RelayCaptureContext& context,
                                   storage::WsDirection direction, storage::WsFrameType type,
                                   std::optional<std::string> error = std::nullopt);

// Whether the frame's payload belongs to a compressed message and goes through the inflater.
bool carries_compressed_payload(const WsFrame& frame, const DirectionAssembly& assembly);

// Records what a relayed frame completes. A message over the capture limit (one frame, or
// fragments adding up past it) is recorded with its size and no body. A compressed message is
// recorded inflated; its payload goes through the direction's inflater here, or, for a frame
// whose payload was not held, while it was passed on. Returns the close details of a close frame,
// nothing for every other frame, or a ProtocolError for a broken fragment sequence.
std::expected<std::optional<CloseDetails>, WebSocketRelayError> assemble_websocket_message(
    WsFrame frame, storage::WsDirection direction, const RelayCaptureContext& context, DirectionAssembly& assembly);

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

// Shared by the two directions of one relay; both run on one strand. A frame is recorded (and a
// close sets `first_close`) before it is forwarded, so the initiator is the side whose close
// arrived first, whatever the peer does next.
struct RelayState {
  RelayCaptureContext capture;
  std::optional<storage::WsCloseInfo> first_close;
  // permessage-deflate as the handshake accepted it, or why compressed messages cannot be inflated.
  std::expected<DeflateAgreement, std::string> compression;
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
  auto assembly = direction_assembly(state.compression, direction, state.capture.capture_limit);
  while (true) {
    // While the capture writer is behind, this direction reads no further frame.
    co_await state.capture.sink->wait_for_room();
    auto frame = co_await reader.next();
    if (!frame) co_return side_ended_by(frame.error());
    const bool frame_passed = frame->unheld_payload_size.has_value();
    if (auto size = frame->unheld_payload_size) {
      // Over the capture limit: passed on as it arrives, then recorded by its size.
      const auto& head = frame->raw;
      auto [error, written] = co_await boost::asio::async_write(to, boost::asio::buffer(head),
                                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
      if (!error && written != head.size()) error = boost::asio::error::broken_pipe;
      if (error) co_return SideEnded{relay_write_failure(from_client, error)};
      typename FrameReader<From>::PayloadObserver inflate;
      if (carries_compressed_payload(*frame, assembly)) {
        inflate = [&assembly](std::span<const std::uint8_t> piece) { assembly.inflater.add(piece); };
      }
      auto passed = co_await reader.pass_payload(to, *size, frame->mask_key, std::move(inflate));
      if (passed.write_failed) co_return SideEnded{relay_write_failure(from_client, passed.error)};
      if (passed.error) co_return side_ended_by(WebSocketRelayError::io_error(passed.error));
    }
    // Recorded before it is passed on: once the other side has the frame it may answer at once
    // (a close with its close), and that answer must not be recorded ahead of what caused it.
    auto raw = std::move(frame->raw);
    auto assembled = assemble_websocket_message(std::move(*frame), direction, state.capture, assembly);
    if (!assembled) co_return SideEnded{display_relay_error(assembled.error())};
    if (*assembled && !state.first_close) {
      state.first_close = storage::WsCloseInfo{
          (*assembled)->code, (*assembled)->reason,
          from_client ? storage::WsCloseInitiator::Client : storage::WsCloseInitiator::Server};
    }
    if (frame_passed) continue;  // an unheld payload went out before it could be recorded
    auto [error, written] = co_await boost::asio::async_write(to, boost::asio::buffer(raw),
                                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!error && written != raw.size()) error = boost::asio::error::broken_pipe;
    if (error) co_return SideEnded{relay_write_failure(from_client, error)};
  }
}

// Records the connection (WebSocketOpened), relays until either side ends, then records the end.
// `client_read` / `server_read`: bytes already read past each side's handshake head. The caller
// closes both streams afterwards.
template <class ClientStream, class ServerStream>
boost::asio::awaitable<void> run_websocket_relay(ClientStream& client, std::string_view client_read,
                                                 ServerStream& server, std::string_view server_read,
                                                 RelayRecord record, engine::CaptureSinkHandle sink,
                                                 std::uint64_t capture_limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  RelayState state{RelayCaptureContext{std::move(sink), Uuid::random_v4(), capture_limit}, std::nullopt,
                   negotiated_compression(record.response_headers)};
  state.capture.sink->record_capture_event(engine::WebSocketOpened{
      state.capture.connection_id, record.traffic_event_id, record.url, record.host, record.port, record.scheme,
      negotiated_protocol(record.response_headers), now_utc()});

  FrameReader<ClientStream> client_reader(client, client_read, capture_limit);
  FrameReader<ServerStream> server_reader(server, server_read, capture_limit);
  auto ended = co_await (relay_direction(client_reader, server, storage::WsDirection::ClientToServer, state) ||
                         relay_direction(server_reader, client, storage::WsDirection::ServerToClient, state));
  auto end = std::visit([](SideEnded e) { return e; }, std::move(ended));
  state.capture.sink->record_capture_event(relay_end_event(state, end));
}

}  // namespace norvanta::websocket
