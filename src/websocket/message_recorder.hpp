#pragma once
// The recording side of a WebSocket relay. The relay hands over every frame it reads, before it
// passes the frame on, and the recorder turns them into message records in that order, both
// directions together: data messages once their last frame is in, control frames as they come,
// and the connection's end last of all.
//
// A compressed message (permessage-deflate) is inflated for its record, and a few compressed bytes
// may inflate to gigabytes. That work runs on the relay's executor in slices of bounded output,
// letting everything else on the executor run between two slices, so neither the relay's frames
// nor the other connections of its thread wait for it; a message's record, and every record after
// it, simply completes later. The relay never waits for the recorder: what waits for it is bounded
// instead. Once more than kRecorderBacklog bytes wait, the recorder stops inflating what it holds
// (the message it is inflating and every compressed one waiting are recorded by their size on the
// wire, with the reason) and catches up at once. Work that needs no inflation is recorded at once
// while nothing waits before it.

#include "engine/capture_event.hpp"
#include "storage/websocket_model.hpp"
#include "websocket/frame.hpp"
#include "websocket/permessage_deflate.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace norvanta::websocket {

// What the recorder hands along with every message it records.
struct RelayCaptureContext {
  engine::CaptureSinkHandle sink;
  Uuid connection_id;
  std::uint64_t capture_limit = 10485760;
};

// The inflated output one slice of work produces at most before the recorder lets others run:
// about a millisecond of inflation.
inline constexpr std::size_t kInflationSliceBytes = 256 * 1024;

// What may wait for the recorder on one connection, in payload bytes and entries' own room.
inline constexpr std::uint64_t kRecorderBacklog = 16 << 20;

// "Message not inflated: more than 16 MiB waited to be recorded on this connection; its size is
// its size on the wire."
std::string backlog_reason();

// One direction's fragment sequence as the relay sees it: which frames may come next, and whether
// a frame's payload is compressed message data.
class FragmentSequence {
 public:
  // Follows `frame`; whether its payload is compressed data, or the protocol error it makes.
  std::expected<bool, WebSocketRelayError> follow(const WsFrame& frame);

 private:
  std::optional<bool> in_progress_;  // a fragmented message is open; whether it is compressed
};

class MessageRecorder : public std::enable_shared_from_this<MessageRecorder> {
 public:
  // `compression`: permessage-deflate as the handshake accepted it, or why compressed messages
  // cannot be inflated.
  MessageRecorder(boost::asio::any_io_executor executor, RelayCaptureContext capture,
                  const std::expected<DeflateAgreement, std::string>& compression);

  const RelayCaptureContext& capture() const { return capture_; }

  // A frame the relay read (its payload held, or none when it was unheld and passed on), after
  // the frames before it. A whole message is recorded as the application sent it.
  void frame(WsFrame frame, storage::WsDirection direction);
  // A piece of an unheld compressed payload as it passed, for the inflater.
  void payload_piece(storage::WsDirection direction, std::span<const std::uint8_t> piece);
  // Records the connection's end after everything handed over before it.
  void end(engine::CaptureEvent event);

 private:
  struct FrameEntry {
    WsFrame frame;
    storage::WsDirection direction;
    Timestamp arrived;
    bool fed = false;  // its payload went to the inflater
  };
  struct PieceEntry {
    Bytes bytes;
    storage::WsDirection direction;
    bool fed = false;
  };
  struct EndEntry {
    engine::CaptureEvent event;
  };
  using Entry = std::variant<FrameEntry, PieceEntry, EndEntry>;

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
  struct Direction {
    std::optional<FragmentedMessage> slot;
    DirectionInflater inflater;
    bool skipping = false;  // the compressed message in progress is not inflated
  };

  void push(Entry entry);
  // Works through the queue until it is empty (true) or a slice's output was inflated (false).
  bool work();
  static boost::asio::awaitable<void> work_in_slices(std::shared_ptr<MessageRecorder> self);
  // Feeds an entry's compressed bytes to its direction's inflater and inflates them within
  // `budget`; true once they are all inflated. While the recorder catches up they are passed over,
  // and their message is recorded by its size on the wire.
  bool inflate(Bytes& bytes, storage::WsDirection direction, bool& fed, std::size_t& budget);
  // More waits than the bound allows: records everything waiting without inflating it.
  void catch_up();
  bool carries_compressed_payload(const WsFrame& frame, const Direction& side) const;
  void assemble(FrameEntry entry);
  void record_data_message(FragmentedMessage message, Direction& side, storage::WsDirection direction,
                           Timestamp at);
  void record_message(Bytes payload, std::uint64_t size, bool over_limit, storage::WsDirection direction,
                      storage::WsFrameType type, Timestamp at, std::optional<std::string> error = std::nullopt);
  // A message whose body is not kept, for the reason `unkept` (none: it is kept).
  void record_unkept(Bytes payload, std::uint64_t size, std::optional<std::string> unkept,
                     storage::WsDirection direction, storage::WsFrameType type, Timestamp at,
                     std::optional<std::string> error = std::nullopt);
  Direction& side(storage::WsDirection direction) {
    return direction == storage::WsDirection::ClientToServer ? client_to_server_ : server_to_client_;
  }

  boost::asio::any_io_executor executor_;
  RelayCaptureContext capture_;
  Direction client_to_server_;
  Direction server_to_client_;
  // Everything below is used on executor_ only.
  std::deque<Entry> queue_;
  std::uint64_t queued_bytes_ = 0;
  bool working_ = false;     // work_in_slices runs
  bool catching_up_ = false;  // compressed payloads are passed over until the queue is empty
};

}  // namespace norvanta::websocket
