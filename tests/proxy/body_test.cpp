#include "proxy/body.hpp"

#include "proxy_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <utility>

namespace norvanta::proxy {
namespace {

TEST(ChunkedDecoder, DecodesAndFindsTheEnd) {
  struct Case {
    std::string input;
    std::string decoded;
    std::size_t consumed;
    bool done;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", 15, true},
      {"3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\nNEXT", "abcde", 38, true},
      {"A\r\n0123456789\r\n0\r\n", "0123456789", 18, false},
      {"5\nhello\n0\n\n", "hello", 11, true},
  };
  for (const auto& c : cases) {
    // Byte by byte and all at once must agree.
    ChunkedDecoder whole;
    std::string decoded;
    auto used = whole.feed(c.input, &decoded);
    ASSERT_TRUE(used) << c.input;
    EXPECT_EQ(*used, c.consumed);
    EXPECT_EQ(decoded, c.decoded);
    EXPECT_EQ(whole.done(), c.done);
    ChunkedDecoder bytewise;
    std::string piecewise;
    std::size_t total = 0;
    for (char ch : c.input) {
      if (bytewise.done()) break;
      total += *bytewise.feed(std::string_view(&ch, 1), &piecewise);
    }
    EXPECT_EQ(piecewise, c.decoded);
    EXPECT_EQ(total, c.consumed);
    EXPECT_EQ(bytewise.decoded_size(), c.decoded.size());
  }
}

TEST(ChunkedDecoder, RefusesBadFraming) {
  for (std::string input : {"x\r\n", "\r\n", "3\r\nabcX", "3\r\nabc\rX", "0\r\n\rX"}) {
    ChunkedDecoder decoder;
    EXPECT_FALSE(decoder.feed(input, nullptr)) << input;
  }
}

TEST(CapturedBody, FollowsTheLimit) {
  EXPECT_EQ(captured_body("", 0, 4), storage::Body::empty());
  EXPECT_EQ(captured_body("abcd", 4, 4), storage::Body::loaded(std::string_view("abcd")));
  EXPECT_EQ(captured_body("", 5, 4), storage::Body::unavailable("Body exceeds capture limit (4 bytes)."));
}

TEST(ResponseFraming, NoBodyForHeadInterimNoContentAndNotModified) {
  EXPECT_EQ(response_framing("HEAD", 200, false, 10), BodyFraming::None);
  EXPECT_EQ(response_framing("GET", 100, false, std::nullopt), BodyFraming::None);
  EXPECT_EQ(response_framing("GET", 204, true, std::nullopt), BodyFraming::None);
  EXPECT_EQ(response_framing("GET", 304, false, 10), BodyFraming::None);
  EXPECT_EQ(response_framing("GET", 200, true, 10), BodyFraming::Chunked);
  EXPECT_EQ(response_framing("GET", 200, false, 10), BodyFraming::ContentLength);
  EXPECT_EQ(response_framing("GET", 200, false, 0), BodyFraming::None);
  EXPECT_EQ(response_framing("GET", 200, false, std::nullopt), BodyFraming::UntilClose);
}

namespace asio = boost::asio;
using asio::ip::tcp;

using testing::patterned_bytes;

std::string chunked(const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& chunk : chunks) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    out += size + chunk + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Two connected loopback sockets.
std::pair<tcp::socket, tcp::socket> connected_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket near(io);
  near.connect(acceptor.local_endpoint());
  return {std::move(near), acceptor.accept()};
}

struct Relayed {
  std::string received;  // what the far end of the sink read, to its end
  storage::Body capture;
  bool ended_early = false;
  boost::system::error_code error;
  bool write_failed = false;
  std::uint64_t size = 0;  // the body's size as recorded
};

// The proxy's road for one body: a sender writes `head_and_body` (then closes when `close_after`)
// into the source socket; the head is read off it, the body read with what came along, written,
// and the rest streamed to the sink, whose far end reads everything. One thread, real sockets.
// `unsent`: that many of the bytes written are then said never to have left.
Relayed relay_body(const std::string& head_and_body, BodyFraming framing, std::uint64_t length, std::uint64_t limit,
                   bool close_after, bool reader_leaves = false, std::uint64_t unsent = 0) {
  asio::io_context io;
  auto [sender, source_socket] = connected_pair(io);
  auto [sink, reader] = connected_pair(io);
  Relayed out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(sender, asio::buffer(head_and_body), use_nothrow);
    if (close_after) sender.shutdown(tcp::socket::shutdown_send);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    BufferedStream<tcp::socket> source(std::move(source_socket));
    auto head = co_await source.read_head();
    EXPECT_TRUE(head);
    BodyReader<tcp::socket> body(source, framing, length, limit);
    auto buffered_error = co_await body.read_buffered();
    EXPECT_FALSE(buffered_error);
    co_await asio::async_write(sink, asio::buffer(body.raw()), use_nothrow);
    std::tie(out.error, out.write_failed) = co_await body.stream_rest(sink);
    if (unsent > 0) body.forget_unsent(unsent);
    out.size = body.decoded_size();
    out.capture = body.take_capture();
    out.ended_early = body.ended_early();
    boost::system::error_code ignored;
    sink.shutdown(tcp::socket::shutdown_send, ignored);
    source.stream().close(ignored);  // a sender still writing learns that nobody reads
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    if (reader_leaves) {
      reader.close();
      co_return;
    }
    char buffer[65536];
    while (true) {
      auto [error, n] = co_await reader.async_read_some(asio::buffer(buffer), use_nothrow);
      out.received.append(buffer, n);
      if (error) co_return;
    }
  }, asio::detached);
  io.run();
  return out;
}

struct RelayCase {
  std::string name;
  std::string body;  // as sent
  BodyFraming framing;
  std::uint64_t length;
  bool close_after;
  std::string relayed;  // what the receiver gets
  storage::Body capture;
  bool ended_early;
};

void expect_relays(std::span<const RelayCase> cases, const std::string& head, std::uint64_t limit) {
  for (const auto& c : cases) {
    auto relayed = relay_body(head + c.body, c.framing, c.length, limit, c.close_after);
    EXPECT_FALSE(relayed.error) << c.name << ": " << relayed.error.message();
    EXPECT_EQ(relayed.received.size(), c.relayed.size()) << c.name;
    EXPECT_TRUE(relayed.received == c.relayed) << c.name;
    EXPECT_EQ(relayed.capture, c.capture) << c.name;
    EXPECT_EQ(relayed.ended_early, c.ended_early) << c.name;
  }
}

TEST(BodyRelay, BytesPastTheCaptureLimitArriveExactlyAndTheCaptureIsUnchanged) {
  constexpr std::uint64_t kLimit = 1000;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const auto large = patterned_bytes(3 << 20);
  const auto small = patterned_bytes(800, 7);
  const auto big_chunks = chunked({patterned_bytes(300000, 2), patterned_bytes(10, 3), patterned_bytes(700000, 4)});
  std::vector<std::string> many;
  for (std::uint32_t i = 0; i < 500; ++i) many.push_back(patterned_bytes(97 + i % 5, i));
  const auto small_chunks = chunked(many);
  const auto unavailable = storage::Body::unavailable("Body exceeds capture limit (1000 bytes).");
  const RelayCase cases[] = {
      {"length", large, BodyFraming::ContentLength, large.size(), false, large, unavailable, false},
      {"until close", large, BodyFraming::UntilClose, 0, true, large, unavailable, false},
      // Framing passes as it came; only the chunk data may bypass the proxy's memory.
      {"large chunks", big_chunks, BodyFraming::Chunked, 0, false, big_chunks, unavailable, false},
      {"small chunks", small_chunks, BodyFraming::Chunked, 0, false, small_chunks, unavailable, false},
      {"length cut short", large.substr(0, 2 << 20), BodyFraming::ContentLength, large.size(), true,
       large.substr(0, 2 << 20), unavailable, true},
      {"length cut within the limit", small.substr(0, 500), BodyFraming::ContentLength, 5000, true, small.substr(0, 500),
       storage::Body::loaded(std::string_view(small).substr(0, 500)), true},
      {"within the limit", small, BodyFraming::ContentLength, small.size(), false, small,
       storage::Body::loaded(std::string_view(small)), false},
      // The sender's next message stays out of this body.
      {"length then more", large + "NEXT", BodyFraming::ContentLength, large.size(), false, large, unavailable, false},
  };
  expect_relays(cases, head, kLimit);
}

// Bodies of several MiB that the capture keeps whole or in part: the relay reads them into the
// capture's own buffer and writes them from there, so its growth, its end at the limit and the
// hand-over to the kernel relay past it must each keep every byte in place.
TEST(BodyRelay, KeptBodiesArriveExactlyAndAreCapturedWhole) {
  constexpr std::uint64_t kLimit = 4 << 20;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const auto within = patterned_bytes(3 << 20, 11);
  const auto at_limit = patterned_bytes(kLimit, 12);
  const auto past = patterned_bytes(6 << 20, 13);
  const auto unavailable = storage::Body::unavailable("Body exceeds capture limit (4194304 bytes).");
  auto loaded = [](std::string_view bytes) { return storage::Body::loaded(bytes); };
  const RelayCase cases[] = {
      {"length within the limit", within, BodyFraming::ContentLength, within.size(), false, within, loaded(within),
       false},
      {"length at the limit", at_limit, BodyFraming::ContentLength, at_limit.size(), false, at_limit, loaded(at_limit),
       false},
      {"until close at the limit", at_limit, BodyFraming::UntilClose, 0, true, at_limit, loaded(at_limit), false},
      {"length past the limit", past, BodyFraming::ContentLength, past.size(), false, past, unavailable, false},
      {"until close past the limit", past, BodyFraming::UntilClose, 0, true, past, unavailable, false},
      {"length cut short within the limit", within, BodyFraming::ContentLength, past.size(), true, within,
       loaded(within), true},
  };
  expect_relays(cases, head, kLimit);
}

TEST(BodyRelay, AReceiverThatLeavesIsAWriteError) {
  const auto large = patterned_bytes(32 << 20);
  // Past the capture limit (relayed inside the kernel) and within it (through the kept bytes).
  for (std::uint64_t limit : {std::uint64_t{1000}, std::uint64_t{64} << 20}) {
    for (auto framing : {BodyFraming::ContentLength, BodyFraming::UntilClose}) {
      auto relayed = relay_body("HTTP/1.1 200 OK\r\n\r\n" + large, framing, large.size(), limit, true, true);
      EXPECT_TRUE(relayed.error) << limit;
      EXPECT_TRUE(relayed.write_failed) << limit;
    }
  }
}

// Bytes written to a receiver that still waited in the proxy's send queue when it left are taken
// off the end of the body: its size and what the capture keeps are what left before them. A chunked
// body loses as many decoded bytes (its framing among them is no longer known); a body that went
// past the capture limit keeps no bytes, even when what left is within it.
TEST(BodyRelay, BytesThatNeverLeftAreNotCounted) {
  constexpr std::uint64_t kLimit = 1000;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const auto small = patterned_bytes(800, 21);
  const auto large = patterned_bytes(1 << 20, 22);
  const auto pieces = std::vector<std::string>{patterned_bytes(300, 23), patterned_bytes(400, 24)};
  const auto small_chunks = chunked(pieces);
  const auto decoded = pieces[0] + pieces[1];
  const auto unavailable = storage::Body::unavailable("Body exceeds capture limit (1000 bytes).");
  auto loaded = [](std::string_view bytes) { return storage::Body::loaded(bytes); };
  struct Case {
    std::string name;
    std::string body;
    BodyFraming framing;
    std::uint64_t unsent;
    std::uint64_t size;
    storage::Body capture;
  } cases[] = {
      {"length", small, BodyFraming::ContentLength, 300, 500, loaded(std::string_view(small).substr(0, 500))},
      {"nothing left", small, BodyFraming::ContentLength, 5000, 0, storage::Body::empty()},
      {"chunked", small_chunks, BodyFraming::Chunked, 100, 600, loaded(std::string_view(decoded).substr(0, 600))},
      {"past the limit", large, BodyFraming::ContentLength, large.size() - 600, 600, unavailable},
      {"past the limit, more left", large, BodyFraming::ContentLength, 4096, large.size() - 4096, unavailable},
  };
  for (const auto& c : cases) {
    const auto length = c.framing == BodyFraming::ContentLength ? c.body.size() : 0;
    auto relayed = relay_body(head + c.body, c.framing, length, kLimit, false, false, c.unsent);
    EXPECT_FALSE(relayed.error) << c.name;
    EXPECT_EQ(relayed.received.size(), c.body.size()) << c.name;
    EXPECT_EQ(relayed.size, c.size) << c.name;
    EXPECT_EQ(relayed.capture, c.capture) << c.name;
  }
}

TEST(ChunkedDecoder, SkippedDataCountsAsDecoded) {
  ChunkedDecoder decoder;
  ASSERT_EQ(decoder.feed("10\r\nab", nullptr), 6u);
  EXPECT_EQ(decoder.data_left(), 14u);
  decoder.skip_data(14);
  EXPECT_EQ(decoder.data_left(), 0u);
  ASSERT_EQ(decoder.feed("\r\n0\r\n\r\n", nullptr), 7u);
  EXPECT_TRUE(decoder.done());
  EXPECT_EQ(decoder.decoded_size(), 16u);
}

}  // namespace
}  // namespace norvanta::proxy
