#include "websocket/message_recorder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace norvanta::websocket {

namespace asio = boost::asio;
using storage::WsDirection;
using storage::WsFrameType;

namespace {

std::uint64_t payload_size(const WsFrame& frame) { return frame.unheld_payload_size.value_or(frame.payload.size()); }

}  // namespace

std::string backlog_reason() {
  return fmt::format("Message not inflated: more than {} MiB waited to be recorded on this connection; its size is "
                     "its size on the wire.",
                     kRecorderBacklog >> 20);
}

std::expected<bool, WebSocketRelayError> FragmentSequence::follow(const WsFrame& frame) {
  switch (frame.kind) {
    case WsFrameKind::Continuation: {
      if (!in_progress_) {
        return std::unexpected(
            WebSocketRelayError::protocol("received a continuation frame with no fragmented message in progress"));
      }
      const bool compressed = *in_progress_;
      if (frame.fin) in_progress_.reset();
      return compressed;
    }
    case WsFrameKind::Text:
    case WsFrameKind::Binary:
      if (in_progress_) {
        return std::unexpected(WebSocketRelayError::protocol(
            "received a new data frame while a fragmented message was still in progress"));
      }
      if (!frame.fin) in_progress_ = frame.rsv1;
      return frame.rsv1;
    default: return false;  // control frames are never compressed
  }
}

namespace {

// One direction's parameters under what the handshake agreed, or why it cannot be inflated.
std::expected<DeflateParameters, std::string> parameters_of(const std::expected<DeflateAgreement, std::string>& agreed,
                                                            WsDirection direction) {
  if (!agreed) return std::unexpected(agreed.error());
  return direction == WsDirection::ClientToServer ? agreed->client_to_server : agreed->server_to_client;
}

}  // namespace

MessageRecorder::MessageRecorder(asio::any_io_executor executor, RelayCaptureContext capture,
                                 const std::expected<DeflateAgreement, std::string>& compression)
    : executor_(std::move(executor)),
      capture_(std::move(capture)),
      client_to_server_{std::nullopt, DirectionInflater(parameters_of(compression, WsDirection::ClientToServer),
                                                        capture_.capture_limit)},
      server_to_client_{std::nullopt, DirectionInflater(parameters_of(compression, WsDirection::ServerToClient),
                                                        capture_.capture_limit)} {}

void MessageRecorder::frame(WsFrame frame, WsDirection direction) {
  Bytes().swap(frame.raw);  // relayed by the caller; only the payload is recorded
  push(FrameEntry{std::move(frame), direction, now_utc()});
}

void MessageRecorder::payload_piece(WsDirection direction, std::span<const std::uint8_t> piece) {
  // A message the recorder gave up is recorded by its size, which its frame carries.
  if (side(direction).skipping) return;
  push(PieceEntry{Bytes(piece.begin(), piece.end()), direction});
}

void MessageRecorder::end(engine::CaptureEvent event) { push(EndEntry{std::move(event)}); }

namespace {

// The room an entry takes while it waits: its payload and the entry itself.
template <class Entry>
std::uint64_t weight_of(const Entry& entry) {
  if (const auto* frame = std::get_if<0>(&entry)) return sizeof(Entry) + frame->frame.payload.size();
  if (const auto* piece = std::get_if<1>(&entry)) return sizeof(Entry) + piece->bytes.size();
  return sizeof(Entry);
}

}  // namespace

void MessageRecorder::push(Entry entry) {
  queued_bytes_ += weight_of(entry);
  queue_.push_back(std::move(entry));
  if (queued_bytes_ > kRecorderBacklog) return catch_up();
  if (working_ || work()) return;
  // More than a slice to do: the rest goes on after the others have had their turn.
  working_ = true;
  asio::co_spawn(executor_, work_in_slices(shared_from_this()), asio::detached);
}

asio::awaitable<void> MessageRecorder::work_in_slices(std::shared_ptr<MessageRecorder> self) {
  do {
    co_await asio::post(self->executor_, asio::use_awaitable);
  } while (!self->work());
  self->working_ = false;
}

bool MessageRecorder::work() {
  std::size_t budget = kInflationSliceBytes;
  while (!queue_.empty()) {
    auto& entry = queue_.front();
    const auto weight = weight_of(entry);
    if (auto* frame = std::get_if<FrameEntry>(&entry)) {
      if (carries_compressed_payload(frame->frame, side(frame->direction)) &&
          !inflate(frame->frame.payload, frame->direction, frame->fed, budget)) {
        return false;
      }
      assemble(std::move(*frame));
    } else if (auto* piece = std::get_if<PieceEntry>(&entry)) {
      if (!inflate(piece->bytes, piece->direction, piece->fed, budget)) return false;
    } else {
      capture_.sink->record_capture_event(std::move(std::get<EndEntry>(entry).event));
    }
    queue_.pop_front();
    queued_bytes_ -= std::min(queued_bytes_, weight);
  }
  catching_up_ = false;
  return true;
}

void MessageRecorder::catch_up() {
  catching_up_ = true;
  work();
}

bool MessageRecorder::inflate(Bytes& bytes, WsDirection direction, bool& fed, std::size_t& budget) {
  auto& this_side = side(direction);
  if (catching_up_ && !this_side.skipping) {
    // The inflater gives the message up; later ones that build on it say so when they come.
    this_side.inflater.give_up();
    this_side.skipping = true;
  }
  if (this_side.skipping) return true;
  if (!fed) {
    this_side.inflater.feed(bytes);
    fed = true;
  }
  return this_side.inflater.inflate_some(budget);
}

bool MessageRecorder::carries_compressed_payload(const WsFrame& frame, const Direction& side) const {
  switch (frame.kind) {
    case WsFrameKind::Text:
    case WsFrameKind::Binary: return frame.rsv1;
    case WsFrameKind::Continuation: return side.slot && side.slot->compressed;
    default: return false;
  }
}

void MessageRecorder::record_message(Bytes payload, std::uint64_t size, bool over_limit, WsDirection direction,
                                     WsFrameType type, Timestamp at, std::optional<std::string> error) {
  record_unkept(std::move(payload), size,
                over_limit ? std::optional(fmt::format("Message exceeds capture limit ({} bytes).", capture_.capture_limit))
                           : std::nullopt,
                direction, type, at, std::move(error));
}

void MessageRecorder::record_unkept(Bytes payload, std::uint64_t size, std::optional<std::string> unkept,
                                    WsDirection direction, WsFrameType type, Timestamp at,
                                    std::optional<std::string> error) {
  storage::WsMessage message;
  message.id = Uuid::random_v4();
  message.connection_id = capture_.connection_id;
  message.direction = direction;
  message.timestamp = at;
  message.frame_type = type;
  message.error = std::move(error);
  if (unkept) {
    message.size_bytes = size;
    message.body = storage::Body::unavailable(std::move(*unkept));
  } else {
    message.size_bytes = payload.size();
    message.body = payload.empty() ? storage::Body::empty() : storage::Body::loaded(std::move(payload));
  }
  capture_.sink->record_capture_event(engine::WebSocketMessage{capture_.connection_id, std::move(message)});
}

// A whole data message: as it travelled, or, when it was compressed, inflated; one that cannot be
// inflated keeps its compressed bytes and says why.
void MessageRecorder::record_data_message(FragmentedMessage message, Direction& side, WsDirection direction,
                                          Timestamp at) {
  if (!message.compressed) {
    record_message(std::move(message.payload), message.size, message.over_limit, direction, message.type, at);
    return;
  }
  if (std::exchange(side.skipping, false)) {
    record_unkept({}, message.size, backlog_reason(), direction, message.type, at);
    return;
  }
  auto inflated = side.inflater.finish();
  if (inflated) {
    record_message(std::move(inflated->bytes), inflated->size, inflated->over_limit, direction, message.type, at);
  } else {
    record_message(std::move(message.payload), message.size, message.over_limit, direction, message.type, at,
                   std::move(inflated.error()));
  }
}

// Records what a frame completes; its compressed payload has been inflated already. A message over
// the capture limit (one frame, or fragments adding up past it) is recorded with its size and no
// body. The relay has checked the fragment sequence.
void MessageRecorder::assemble(FrameEntry entry) {
  auto& frame = entry.frame;
  auto& direction_side = side(entry.direction);
  auto& slot = direction_side.slot;
  const auto size = payload_size(frame);
  const bool unheld = frame.unheld_payload_size.has_value();
  switch (frame.kind) {
    case WsFrameKind::Continuation: {
      if (!slot) return;
      slot->size += size;
      if (!slot->over_limit && (unheld || slot->size > capture_.capture_limit)) {
        // Past the limit the message is still relayed whole; only its size is kept from now on.
        slot->over_limit = true;
        Bytes().swap(slot->payload);
      }
      if (!slot->over_limit) slot->payload.insert(slot->payload.end(), frame.payload.begin(), frame.payload.end());
      if (frame.fin) {
        auto message = std::move(*slot);
        slot.reset();
        record_data_message(std::move(message), direction_side, entry.direction, entry.arrived);
      }
      return;
    }
    case WsFrameKind::Text:
    case WsFrameKind::Binary: {
      auto type = frame.kind == WsFrameKind::Text ? WsFrameType::Text : WsFrameType::Binary;
      FragmentedMessage message{std::move(frame.payload), type, size, unheld, frame.rsv1};
      if (frame.fin) record_data_message(std::move(message), direction_side, entry.direction, entry.arrived);
      else slot = std::move(message);
      return;
    }
    case WsFrameKind::Close:
      record_message(std::move(frame.payload), size, unheld, entry.direction, WsFrameType::Close, entry.arrived);
      return;
    case WsFrameKind::Ping:
      record_message(std::move(frame.payload), size, unheld, entry.direction, WsFrameType::Ping, entry.arrived);
      return;
    case WsFrameKind::Pong:
      record_message(std::move(frame.payload), size, unheld, entry.direction, WsFrameType::Pong, entry.arrived);
      return;
    case WsFrameKind::Reserved: return;
  }
}

}  // namespace norvanta::websocket
