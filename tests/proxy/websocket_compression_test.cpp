// Compressed WebSocket messages (permessage-deflate) through the real proxy: the frames pass
// unchanged both ways and each message is recorded as the application sent it. Frames are built
// with zlib here, and real peers (python3-websockets) talk through the proxy on every road.

#include "storage/websocket_storage.hpp"
#include "support/digest.hpp"
#include "support/message_deflater.hpp"
#include "websocket_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace norvanta::proxy {
namespace {

using namespace testing;
using norvanta::testing::client_frame;
using norvanta::testing::MessageDeflater;
using norvanta::testing::server_frame;
using norvanta::testing::sha256_hex;
using storage::WsDirection;
using storage::WsFrameType;

constexpr std::string_view kSwitched = "HTTP/1.1 101 Switching Protocols\r\n";
constexpr std::uint64_t kLimit = 10485760;
const std::string kOverLimit = "Message exceeds capture limit (10485760 bytes).";

std::string inflate_failure(std::string_view detail) {
  return "The message could not be inflated (" + std::string(detail) + "); it is recorded compressed, as sent.";
}

// What one recorded message must hold: its type and size, and its body's bytes (none when it is
// over the capture limit), with the reason it was not inflated when it could not be.
struct Expected {
  WsFrameType type;
  std::uint64_t size;
  std::optional<std::string> bytes;
  std::optional<std::string> error;
  bool operator==(const Expected&) const = default;
};

Expected message(WsFrameType type, std::string text) { return {type, text.size(), std::move(text), std::nullopt}; }
Expected not_inflated(std::string wire, std::string_view detail) {
  return {WsFrameType::Text, wire.size(), std::move(wire), inflate_failure(detail)};
}

struct Frame {
  std::uint8_t first;  // FIN, RSV1 and opcode
  std::string payload;
};

// What the client sends (the origin echoes every frame back, so the server's side is the same
// compressed stream) and what each direction must record.
struct Conversation {
  std::vector<Frame> frames;
  std::vector<Expected> messages;
};

constexpr std::uint8_t kCompressedText = 0xc1;
constexpr std::uint8_t kCompressedBinary = 0xc2;

std::string repeated(std::string_view words, std::size_t size) {
  std::string out;
  while (out.size() < size) out += words;
  out.resize(size);
  return out;
}

// Sends one message compressed in a single frame.
void send_compressed(Conversation& c, MessageDeflater& deflater, std::string text,
                     WsFrameType type = WsFrameType::Text) {
  c.frames.push_back({type == WsFrameType::Text ? kCompressedText : kCompressedBinary, deflater.compress(text)});
  c.messages.push_back(message(type, std::move(text)));
}

// The recorded messages of one direction, with their bodies loaded; the origin answers a ping
// with a pong.
std::vector<Expected> recorded(ProxyHarness& proxy, const storage::WsConnection& connection, WsDirection direction) {
  auto listed = storage::list_ws_message_rows(proxy.store.db, connection.id, 5000, 0);
  if (!listed) throw std::runtime_error(listed.error().display());
  std::vector<Expected> out;
  for (const auto& m : *listed) {
    if (m.direction != direction) continue;
    auto body = storage::load_ws_message_body_row(proxy.store.db, m.id);
    if (!body) throw std::runtime_error(body.error().display());
    std::optional<std::string> bytes;
    if (auto* loaded = std::get_if<storage::LoadedBody>(&body->value)) bytes.emplace(loaded->bytes.begin(), loaded->bytes.end());
    else if (std::holds_alternative<storage::EmptyBody>(body->value)) bytes.emplace();
    else if (*body != storage::Body::unavailable(kOverLimit)) bytes = "unexpected body kind";
    out.push_back({m.frame_type, m.size_bytes, std::move(bytes), m.error});
  }
  return out;
}

// An origin whose answer to the upgrade carries `extensions` (header lines), the proxy, and a raw
// client whose upgrade through the proxy to that origin was answered (`opened`): the WebSocket
// connection is ready for frames.
struct DeflateConnection {
  explicit DeflateConnection(std::string_view extensions)
      : extensions(extensions),
        origin([this](const OriginRequest& request, bool&) { return websocket_upgrade_reply(request, "", this->extensions); }),
        client(proxy.port()) {
    const auto authority = origin.authority();
    write(client.socket(), upgrade_request("http://" + authority + "/deflate", authority));
    opened = read_head(client.socket()).starts_with(kSwitched);
  }

  std::string extensions;
  LocalOrigin origin;
  ProxyHarness proxy;
  RawClient client;
  bool opened = false;
};

// Runs a conversation through the proxy against an origin whose handshake answer carries
// `extensions` (header lines), checks that every frame comes back as the origin sent it, and
// checks each direction's record, its close included, and the connection's byte counts.
void converse_and_check(std::string_view extensions, const Conversation& conversation) {
  DeflateConnection deflate(extensions);
  ASSERT_TRUE(deflate.opened);
  auto& proxy = deflate.proxy;
  auto& client = deflate.client;
  for (const auto& frame : conversation.frames) {
    const bool ping = (frame.first & 0x0f) == 0x09;
    const auto echo = server_frame(ping ? 0x8a : frame.first, frame.payload);
    EXPECT_EQ(sha256_hex(round_trip(client.socket(), client_frame(frame.first, frame.payload), echo.size())),
              sha256_hex(echo));
  }
  EXPECT_EQ(round_trip(client.socket(), client_frame(0x88, "\x03\xe8"), 4), server_frame(0x88, "\x03\xe8"));

  const auto connection = ended_connection(proxy);
  EXPECT_EQ(connection.status, storage::WsConnectionStatus::Closed);
  for (auto direction : {WsDirection::ClientToServer, WsDirection::ServerToClient}) {
    SCOPED_TRACE(direction == WsDirection::ClientToServer ? "client to server" : "server to client");
    auto expected = conversation.messages;
    for (auto& m : expected) {
      if (m.type == WsFrameType::Ping && direction == WsDirection::ServerToClient) m.type = WsFrameType::Pong;
    }
    expected.push_back(message(WsFrameType::Close, "\x03\xe8"));
    const auto seen = recorded(proxy, connection, direction);
    ASSERT_EQ(seen.size(), expected.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i], expected[i]) << "message " << i << " of " << expected[i].size << " bytes";
      total += seen[i].size;
    }
    EXPECT_EQ(direction == WsDirection::ClientToServer ? connection.bytes_sent : connection.bytes_received, total);
  }
}

constexpr std::string_view kDeflate = "Sec-WebSocket-Extensions: permessage-deflate\r\n";
constexpr std::string_view kDeflateNoTakeover =
    "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n";

TEST(WebSocketCompression, CompressedMessagesAreRecordedAsTheApplicationSentThem) {
  struct Case {
    std::string name;
    std::string extensions;
    std::function<Conversation()> build;
  } cases[] = {
      {"context takeover", std::string(kDeflate),
       [] {
         Conversation c;
         MessageDeflater deflater;
         send_compressed(c, deflater, "hello");
         send_compressed(c, deflater, "hello");  // refers back to the first
         send_compressed(c, deflater, repeated("ten thousand bytes of text; ", 10240));
         send_compressed(c, deflater, patterned_bytes(3000, 5), WsFrameType::Binary);
         send_compressed(c, deflater, "");
         return c;
       }},
      {"no context takeover", std::string(kDeflateNoTakeover),
       [] {
         Conversation c;
         MessageDeflater deflater(15, true);
         send_compressed(c, deflater, "hello");
         send_compressed(c, deflater, "hello");
         return c;
       }},
      {"a smaller window, quoted", "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=\"8\"; "
                                   "server_max_window_bits=8\r\n",
       [] {
         Conversation c;
         MessageDeflater deflater(9);
         send_compressed(c, deflater, repeated("abcdefgh", 4000));
         send_compressed(c, deflater, repeated("abcdefgh", 100));
         return c;
       }},
      {"a fragmented compressed message with a ping between its frames", std::string(kDeflate),
       [] {
         Conversation c;
         MessageDeflater deflater;
         const auto text = repeated("fragments of one message, ", 5000) + patterned_bytes(600, 3);
         const auto wire = deflater.compress(text);
         const auto third = wire.size() / 3;
         c.frames = {{0x41, wire.substr(0, third)},
                     {0x89, "p"},
                     {0x00, wire.substr(third, third)},
                     {0x80, wire.substr(2 * third)}};
         c.messages = {message(WsFrameType::Ping, "p"), message(WsFrameType::Text, text)};
         send_compressed(c, deflater, "after the fragments");
         return c;
       }},
      {"a message that inflates past the capture limit", std::string(kDeflate),
       [] {
         Conversation c;
         MessageDeflater deflater;
         c.frames.push_back({kCompressedText, deflater.compress(repeated("eleven mebibytes ", 11534336))});
         c.messages.push_back({WsFrameType::Text, 11534336, std::nullopt, std::nullopt});
         // Its whole text passed through the inflater: this one refers back into it.
         send_compressed(c, deflater, "eleven mebibytes after");
         return c;
       }},
      {"a corrupt message with context takeover", std::string(kDeflate),
       [] {
         Conversation c;
         MessageDeflater deflater;
         send_compressed(c, deflater, "hello");
         c.frames.push_back({kCompressedText, "\xff\xff\xff\xff"});
         c.messages.push_back(not_inflated("\xff\xff\xff\xff", "invalid deflate data: invalid block type"));
         const auto next = deflater.compress("hello again");
         c.frames.push_back({kCompressedText, next});
         c.messages.push_back(not_inflated(
             next, "an earlier message in this direction could not be inflated, and this one builds on it"));
         c.frames.push_back({0x81, "plain"});
         c.messages.push_back(message(WsFrameType::Text, "plain"));
         return c;
       }},
      {"a corrupt message without context takeover", std::string(kDeflateNoTakeover),
       [] {
         Conversation c;
         MessageDeflater deflater(15, true);
         c.frames.push_back({kCompressedText, "\xff\xff\xff\xff"});
         c.messages.push_back(not_inflated("\xff\xff\xff\xff", "invalid deflate data: invalid block type"));
         // Each message starts afresh, so the next one inflates again.
         send_compressed(c, deflater, "hello again");
         return c;
       }},
      {"an uncompressed message on a compressed connection", std::string(kDeflate),
       [] {
         Conversation c;
         MessageDeflater deflater;
         send_compressed(c, deflater, "compressed");
         c.frames.push_back({0x81, "sent as it is"});
         c.messages.push_back(message(WsFrameType::Text, "sent as it is"));
         send_compressed(c, deflater, "compressed again");
         return c;
       }},
      {"compression without an agreed extension", "",
       [] {
         Conversation c;
         MessageDeflater deflater;
         const auto wire = deflater.compress("hello");
         c.frames.push_back({kCompressedText, wire});
         c.messages.push_back(not_inflated(wire, "the handshake agreed on no compression"));
         return c;
       }},
      {"an extension the proxy does not know", "Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n",
       [] {
         Conversation c;
         MessageDeflater deflater;
         const auto wire = deflater.compress("hello");
         c.frames.push_back({kCompressedText, wire});
         c.messages.push_back(not_inflated(
             wire, "the handshake agreed on an extension the proxy does not know: x-webkit-deflate-frame"));
         return c;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    converse_and_check(c.extensions, c.build());
  }
}

// A message of `mib` MiB of zeros compressed by a sender that starts each message afresh: a full
// mebibyte's deflate blocks stand alone, so they repeat into the whole message at once.
std::string zeros_compressed(std::size_t mib) {
  MessageDeflater deflater(15, true);
  const auto block = deflater.compress(std::string(1 << 20, '\0')) + std::string("\x00\x00\xff\xff", 4);
  std::string out;
  out.reserve(block.size() * mib);
  for (std::size_t i = 0; i < mib; ++i) out += block;
  out.resize(out.size() - 4);  // the message's last flush goes without its tail
  return out;
}

// The recorder far behind never holds the relay: nine messages that each inflate to 2 GiB (2 MiB
// on the wire) go both ways, far more than the recorder inflates meanwhile, then three messages of
// 6 MiB of random bytes, and a small frame after them comes back as soon as the peers pass it.
// Past the recorder's 16 MiB backlog it stops inflating what waits (the random messages take it
// past that once more, so that nothing slow is left at the end): those messages are recorded by their size
// on the wire, with the reason, the others inflated (by their size, past the capture limit);
// every message in its order.
TEST(WebSocketCompression, ARecorderFarBehindNeverHoldsTheRelay) {
  constexpr std::size_t kMessages = 9;
  constexpr std::size_t kNoiseMessages = 3;
  constexpr std::uint64_t kInflated = std::uint64_t{2048} << 20;
  const auto wire = zeros_compressed(2048);
  std::string noise(6 << 20, '\0');
  std::mt19937 random(72);
  for (auto& c : noise) c = static_cast<char>(random());
  const auto noise_wire = MessageDeflater(15, true).compress(noise);
  DeflateConnection deflate(kDeflateNoTakeover);
  ASSERT_TRUE(deflate.opened);
  auto& proxy = deflate.proxy;
  auto& client = deflate.client;
  // A relay that waited for the recorder would fall silent here for minutes: each read gives up
  // after RawClient's silence limit.
  const auto echo = server_frame(kCompressedBinary, wire);
  for (std::size_t i = 0; i < kMessages; ++i) {
    write(client.socket(), client_frame(kCompressedBinary, wire));
    ASSERT_TRUE(client.read_exactly(echo.size()) == echo) << "message " << i;
  }
  const auto noise_echo = server_frame(kCompressedBinary, noise_wire);
  for (std::size_t i = 0; i < kNoiseMessages; ++i) {
    write(client.socket(), client_frame(kCompressedBinary, noise_wire));
    ASSERT_TRUE(client.read_exactly(noise_echo.size()) == noise_echo) << "random message " << i;
  }
  const auto small = server_frame(0x81, "small");
  write(client.socket(), client_frame(0x81, "small"));
  ASSERT_EQ(client.read_exactly(small.size()), small);
  write(client.socket(), client_frame(0x88, "\x03\xe8"));
  ASSERT_EQ(client.read_exactly(4), server_frame(0x88, "\x03\xe8"));

  const auto connection = ended_connection(proxy);
  auto listed = storage::list_ws_message_rows(proxy.store.db, connection.id, 100, 0);
  ASSERT_TRUE(listed) << listed.error().display();
  const auto backlog = storage::Body::unavailable(
      "Message not inflated: more than 16 MiB waited to be recorded on this connection; its size is its size on the "
      "wire.");
  for (auto direction : {WsDirection::ClientToServer, WsDirection::ServerToClient}) {
    SCOPED_TRACE(direction == WsDirection::ClientToServer ? "client to server" : "server to client");
    std::vector<storage::WsMessage> seen;
    for (const auto& m : *listed) {
      if (m.direction == direction) seen.push_back(m);
    }
    ASSERT_EQ(seen.size(), kMessages + kNoiseMessages + 2);
    std::size_t by_wire_size = 0;
    for (std::size_t i = 0; i < kMessages + kNoiseMessages; ++i) {
      auto body = storage::load_ws_message_body_row(proxy.store.db, seen[i].id);
      ASSERT_TRUE(body) << body.error().display();
      EXPECT_EQ(seen[i].frame_type, WsFrameType::Binary);
      EXPECT_EQ(seen[i].error, std::nullopt);
      const bool noise_message = i >= kMessages;
      if (*body == backlog) {
        ++by_wire_size;
        EXPECT_EQ(seen[i].size_bytes, noise_message ? noise_wire.size() : wire.size()) << "message " << i;
      } else {
        if (!noise_message) {
          EXPECT_EQ(*body, storage::Body::unavailable(kOverLimit)) << "message " << i;
        }
        EXPECT_EQ(seen[i].size_bytes, noise_message ? noise.size() : kInflated) << "message " << i;
      }
    }
    EXPECT_GT(by_wire_size, 0u) << "the recorder inflated everything while the relay waited for it";
    EXPECT_EQ(seen[kMessages + kNoiseMessages].frame_type, WsFrameType::Text);
    EXPECT_EQ(seen[kMessages + kNoiseMessages].size_bytes, 5u);
    EXPECT_EQ(seen.back().frame_type, WsFrameType::Close);
  }
}

// Real peers on every road: a python3-websockets server and client negotiate permessage-deflate
// with context takeover, every message comes back intact, and the record holds each message's own
// size and text; the 11 MiB one by its size with the capture limit's reason.
TEST(WebSocketCompression, RealPeersOnEveryRoad) {
  const char* source = std::getenv("NORVANTA_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const auto script = std::filesystem::path(source) / "tests" / "proxy" / "websocket_deflate_peers.py";
  ThrowawayCertificate certificate;
  InspectionSetup setup;
  for (std::string road : {"absolute", "connect", "tls"}) {
    SCOPED_TRACE(road);
    // Inspection is off except on the decrypted road: a tunnel of plain HTTP is read as such.
    ProxyHarness proxy(nullptr, road == "tls" ? std::optional(setup.inspection(certificate.cert)) : std::nullopt);
    auto run = run_process({"/usr/bin/python3", script.string(), "--proxy-port", std::to_string(proxy.port()),
                            "--road", road, "--ca-file", setup.ca_file(), "--cert", certificate.cert, "--key",
                            certificate.key});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto peers = nlohmann::json::parse(run.out);
    ASSERT_TRUE(peers["extensions"].get<std::string>().starts_with("permessage-deflate")) << run.out;

    const auto connection = ended_connection(proxy);
    std::vector<Expected> expected;
    for (const auto& sent : peers["messages"]) {
      const auto size = sent["size"].get<std::uint64_t>();
      std::optional<std::string> text;
      if (!sent["text"].is_null()) text = sent["text"].get<std::string>();
      expected.push_back({WsFrameType::Text, size, size > kLimit ? std::nullopt : text, std::nullopt});
    }
    ASSERT_EQ(expected.size(), 6u);
    EXPECT_EQ(expected[4].size, 11534336u);
    std::uint64_t total = 0;
    for (const auto& m : expected) total += m.size;
    for (auto direction : {WsDirection::ClientToServer, WsDirection::ServerToClient}) {
      auto seen = recorded(proxy, connection, direction);
      std::erase_if(seen, [](const Expected& m) { return m.type == WsFrameType::Close; });
      EXPECT_EQ(seen, expected);
    }
    EXPECT_EQ(connection.bytes_sent, total + 2);  // and the close's status code
    EXPECT_EQ(connection.bytes_received, total + 2);
  }
}

}  // namespace
}  // namespace norvanta::proxy
