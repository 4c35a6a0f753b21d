#include "websocket/permessage_deflate.hpp"

#include "support/message_deflater.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

namespace norvanta::websocket {
namespace {

using norvanta::testing::MessageDeflater;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(NegotiatedCompression, ReadsWhatTheResponseAccepted) {
  const DeflateAgreement defaults{};
  const std::string no_compression = "the handshake agreed on no compression";
  auto invalid = [](std::string value) {
    return "the handshake's permessage-deflate parameters are not valid: " + value;
  };
  struct Case {
    std::vector<std::string> values;  // one Sec-WebSocket-Extensions line each
    std::expected<DeflateAgreement, std::string> expected;
  } cases[] = {
      {{}, std::unexpected(no_compression)},
      {{"  "}, std::unexpected(no_compression)},
      {{"permessage-deflate"}, defaults},
      {{"permessage-deflate; server_no_context_takeover; client_max_window_bits=10"},
       DeflateAgreement{{10, false}, {15, true}}},
      {{"PerMessage-Deflate ;Client_No_Context_Takeover; server_max_window_bits=\"9\""},
       DeflateAgreement{{15, true}, {9, false}}},
      {{"permessage-deflate; server_max_window_bits=8; client_max_window_bits=15"},
       DeflateAgreement{{15, false}, {8, false}}},
      {{"permessage-deflate", "x-custom"},
       std::unexpected(std::string(
           "the handshake agreed on an extension the proxy does not know: permessage-deflate, x-custom"))},
      {{"x-webkit-deflate-frame"},
       std::unexpected(std::string("the handshake agreed on an extension the proxy does not know: x-webkit-deflate-frame"))},
      {{"permessage-deflate; client_max_window_bits"}, std::unexpected(invalid("permessage-deflate; client_max_window_bits"))},
      {{"permessage-deflate; server_max_window_bits=16"},
       std::unexpected(invalid("permessage-deflate; server_max_window_bits=16"))},
      {{"permessage-deflate; server_max_window_bits=09"},
       std::unexpected(invalid("permessage-deflate; server_max_window_bits=09"))},
      {{"permessage-deflate; server_no_context_takeover=1"},
       std::unexpected(invalid("permessage-deflate; server_no_context_takeover=1"))},
      {{"permessage-deflate; client_no_context_takeover; client_no_context_takeover"},
       std::unexpected(invalid("permessage-deflate; client_no_context_takeover; client_no_context_takeover"))},
      {{"permessage-deflate; level=9"}, std::unexpected(invalid("permessage-deflate; level=9"))},
  };
  for (const auto& c : cases) {
    std::vector<storage::Header> headers{{"Upgrade", "websocket"}};
    for (const auto& value : c.values) headers.push_back({"Sec-WebSocket-Extensions", value});
    EXPECT_EQ(negotiated_compression(headers), c.expected) << (c.values.empty() ? "(none)" : c.values.front());
  }
}

// A stored block that announces 10 bytes and carries 3: the message ends before its block does.
constexpr std::string_view kCutStoredBlock("\x00\x0a\x00\xf5\xff" "abc", 8);

// A sender that ends a message with a final block and starts a new stream for the next.
std::string finished_stream(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

TEST(DirectionInflater, FollowsOneDirectionFromMessageToMessage) {
  MessageDeflater deflater;
  MessageDeflater fresh;  // the stream a sender starts after a final block
  const std::string big(150, 'x');
  struct Step {
    std::string wire;
    std::string text;
  } steps[] = {
      {deflater.compress("first"), "first"},
      {deflater.compress(big), big},              // over the limit (100): counted whole
      {deflater.compress(big + "!"), big + "!"},  // refers back into the one over the limit
      {finished_stream("a final block"), "a final block"},
      {fresh.compress("after it"), "after it"},
      {fresh.compress(""), ""},
  };
  DirectionInflater inflater(DeflateParameters{}, 100);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    inflater.add(bytes_of(step.wire));
    auto message = inflater.finish();
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->size, step.text.size());
    EXPECT_EQ(message->over_limit, step.text.size() > 100);
    EXPECT_EQ(text_of(message->bytes), step.text.size() > 100 ? "" : step.text);
  }
}

TEST(DirectionInflater, AFailureEndsTheContextOnlyWhereMessagesBuildOnEachOther) {
  const std::string cut =
      "The message could not be inflated (the compressed data ends inside a block); it is recorded compressed, as "
      "sent.";
  const std::string lost =
      "The message could not be inflated (an earlier message in this direction could not be inflated, and this one "
      "builds on it); it is recorded compressed, as sent.";
  for (bool no_context_takeover : {false, true}) {
    SCOPED_TRACE(no_context_takeover ? "no context takeover" : "context takeover");
    MessageDeflater deflater(15, no_context_takeover);
    DirectionInflater inflater(DeflateParameters{15, no_context_takeover}, 1000);
    inflater.add(bytes_of(kCutStoredBlock));
    auto failed = inflater.finish();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), cut);
    inflater.add(bytes_of(deflater.compress("next")));
    auto next = inflater.finish();
    if (no_context_takeover) {
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(text_of(next->bytes), "next");
    } else {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), lost);
    }
  }
}

}  // namespace
}  // namespace norvanta::websocket
