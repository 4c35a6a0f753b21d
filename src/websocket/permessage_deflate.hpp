#pragma once
// Compressed WebSocket messages (permessage-deflate, RFC 7692) turned back into what the
// application sent, for the record only: what the server's handshake response accepted, and one
// inflater per direction that follows that direction's compression context from message to
// message. Relayed frames are never touched by any of this.

#include "storage/traffic_model.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::websocket {

using Bytes = std::vector<std::uint8_t>;

// How one side compresses the messages it sends: its LZ77 window, and whether each message
// starts from an empty window instead of building on the ones before.
struct DeflateParameters {
  int window_bits = 15;
  bool no_context_takeover = false;
  bool operator==(const DeflateParameters&) const = default;
};

struct DeflateAgreement {
  DeflateParameters client_to_server;  // the client's compressor
  DeflateParameters server_to_client;  // the server's compressor
  bool operator==(const DeflateAgreement&) const = default;
};

// What the response's Sec-WebSocket-Extensions accepted: permessage-deflate alone with valid
// parameters, or, when compressed messages cannot be inflated, why not (no extension at all, an
// extension the proxy does not know, parameters that are not valid).
std::expected<DeflateAgreement, std::string> negotiated_compression(
    const std::vector<storage::Header>& response_headers);

// The reason a message that could not be inflated is recorded with: "The message could not be
// inflated ({detail}); it is recorded compressed, as sent."
std::string inflate_failure_text(std::string_view detail);

struct InflatedMessage {
  Bytes bytes;              // the message as the application sent it, while it fits the limit
  std::uint64_t size = 0;   // its whole inflated size
  bool over_limit = false;  // past the limit: `bytes` is empty and only the size was counted
};

// One direction's decompression. The payload of each compressed message is added as its frames
// arrive and the message is finished by its last frame. At most `limit` inflated bytes are held;
// past that the rest is still inflated (later messages may refer back to it) and counted.
// Once a message fails to inflate, later messages that build on it fail too; where the sender
// starts every message afresh, the next one inflates again.
class DirectionInflater {
 public:
  // `agreed`: this direction's parameters, or why its compressed messages cannot be inflated.
  DirectionInflater(std::expected<DeflateParameters, std::string> agreed, std::uint64_t limit);
  ~DirectionInflater();
  DirectionInflater(DirectionInflater&&) noexcept;
  DirectionInflater& operator=(DirectionInflater&&) noexcept;

  // Inflates `compressed` whole: feed() and inflate_some() until done.
  void add(std::span<const std::uint8_t> compressed);
  // Hands the next compressed bytes of the message over; they are inflated by inflate_some(),
  // which reads them in place, so they must stay until it reports them done.
  void feed(std::span<const std::uint8_t> compressed);
  // Inflates what was fed, taking what comes out from `budget`, until the budget is spent (one
  // 64 KiB step at least). True once everything fed has been inflated. A compressed message may
  // inflate to a thousand times its size; a caller that must not be held that long inflates it a
  // budget at a time.
  bool inflate_some(std::size_t& budget);
  // The message, or the reason (inflate_failure_text) it could not be inflated.
  std::expected<InflatedMessage, std::string> finish();
  // Drops the message in progress, inflated or not, in place of finish(): the rest of it is not
  // inflated, and where the sender builds on earlier messages the later ones cannot be inflated.
  void give_up();

 private:
  struct Stream;
  void take_output(std::span<const std::uint8_t> out);
  void end_message();

  std::unique_ptr<Stream> stream_;  // null when nothing can be inflated
  std::string unusable_;            // why, when `stream_` is null
  DeflateParameters parameters_;
  std::uint64_t limit_;
  bool context_lost_ = false;      // an earlier message failed and later ones build on it
  std::string failure_;            // why the message in progress cannot be inflated
  bool final_block_ = false;       // the message in progress ended the sender's stream
  bool fed_ = false;               // fed bytes are still to be inflated
  InflatedMessage message_;        // the message in progress
};

}  // namespace norvanta::websocket
