#include "websocket/connection.hpp"

#include "support/message_deflater.hpp"
#include "support/websocket_frames.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace norvanta::websocket {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using storage::WsDirection;
using storage::WsFrameType;

class EventLog final : public engine::CaptureSink {
 public:
  void record_capture_event(engine::CaptureEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<engine::CaptureEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<storage::WsMessage> messages() const {
    std::vector<storage::WsMessage> out;
    for (const auto& event : events()) {
      if (auto* m = std::get_if<engine::WebSocketMessage>(&event)) out.push_back(m->message);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;  // guards events_
  std::vector<engine::CaptureEvent> events_;
};

Bytes frame(std::uint8_t first, std::string_view payload, bool masked) {
  const auto bytes = norvanta::testing::websocket_frame(first, payload, masked);
  return Bytes(bytes.begin(), bytes.end());
}

using norvanta::testing::close_payload;

Bytes message_bytes(const storage::WsMessage& message) {
  auto* loaded = std::get_if<storage::LoadedBody>(&message.body.value);
  return loaded ? loaded->bytes : Bytes{};
}

// The relay's upstream socket, whose writes report completion only once `release()` holds (or
// after five seconds). Holding a write open lets the peer's answer reach the relay before the
// relay hears that its frame went out: the widest window a fast peer can open.
class HeldWrites {
 public:
  using executor_type = tcp::socket::executor_type;
  HeldWrites(tcp::socket& socket, std::function<bool()> release) : socket_(socket), release_(std::move(release)) {}
  executor_type get_executor() { return socket_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& to_write) {
          asio::co_spawn(socket_.get_executor(), write_then_hold(to_write),
                         [handler = std::move(handler)](std::exception_ptr,
                                                        std::pair<boost::system::error_code, std::size_t> done) mutable {
                           std::move(handler)(done.first, done.second);
                         });
        },
        token, buffers);
  }

 private:
  template <class Buffers>
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write_then_hold(Buffers buffers) {
    auto [error, written] = co_await socket_.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
    asio::steady_timer timer(socket_.get_executor());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!release_() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return std::pair{error, written};
  }

  tcp::socket& socket_;
  std::function<bool()> release_;
};

// Two TCP connections on loopback with the relay in the middle; the test holds the outer ends.
class Relay {
 public:
  ~Relay() {
    if (thread_.joinable()) thread_.join();
  }
  void start(std::string server_already_read = {}, std::uint64_t limit = 10485760,
             std::vector<storage::Header> response_headers = {{"Sec-WebSocket-Protocol", " chat "}}) {
    tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(relay_client_);
    relay_server_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
    RelayRecord record{Uuid::random_v4(), "ws://h:80/chat", "h", 80, "ws", std::move(response_headers)};
    server_already_read_ = std::move(server_already_read);
    done_ = asio::co_spawn(
        io_, run_websocket_relay(relay_client_, client_already_, held_server_, server_already_read_, record, log_, limit),
        asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Waits for the relay to end, and then for the recorder to record what it still held.
  void finish() {
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    done_.get();
    thread_.join();  // the loop runs until nothing is left to do
  }

  static void send(tcp::socket& socket, const Bytes& bytes) { asio::write(socket, asio::buffer(bytes)); }
  static Bytes receive(tcp::socket& socket, std::size_t count) {
    Bytes out(count);
    asio::read(socket, asio::buffer(out));
    return out;
  }
  // Sends `bytes` from one end and checks that the other end gets exactly them.
  void pass(tcp::socket& from, tcp::socket& to, const Bytes& bytes) {
    send(from, bytes);
    EXPECT_EQ(receive(to, bytes.size()), bytes);
  }
  engine::CaptureEvent last_event() const { return log_->events().back(); }
  std::vector<storage::WsMessage> messages() const { return log_->messages(); }

  asio::io_context io_;
  tcp::socket client_{io_}, relay_client_{io_}, relay_server_{io_}, server_{io_};
  // Writes upstream complete at once unless a test sets `release_upstream_writes_`.
  std::function<bool()> release_upstream_writes_ = [] { return true; };
  HeldWrites held_server_{relay_server_, [this] { return release_upstream_writes_(); }};
  std::string client_already_, server_already_read_;
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  std::future<void> done_;
  std::thread thread_;
};

TEST(WebSocketRelay, RelaysEveryFrameUnchangedAndRecordsMessages) {
  Relay r;
  r.start();
  const std::string large(70000, 'L');
  r.pass(r.client_, r.server_, frame(0x81, "hello", true));
  r.pass(r.server_, r.client_, frame(0x01, "ab", false));                  // text, more to come
  r.pass(r.server_, r.client_, frame(0x89, "p", false));                   // ping between the fragments
  r.pass(r.server_, r.client_, frame(0x80, "cd", false));                  // final continuation
  r.pass(r.client_, r.server_, frame(0x82, large, true));                  // 64-bit length form
  r.pass(r.client_, r.server_, frame(0x83, "reserved", true));             // relayed, never recorded
  r.pass(r.client_, r.server_, frame(0x81, "", true));                     // empty text
  r.pass(r.client_, r.server_, frame(0x88, close_payload(1000, "bye"), true));
  r.pass(r.server_, r.client_, frame(0x88, close_payload(1001, ""), false));
  r.server_.close();
  r.finish();

  auto events = r.log_->events();
  ASSERT_TRUE(std::holds_alternative<engine::WebSocketOpened>(events.front()));
  const auto& opened = std::get<engine::WebSocketOpened>(events.front());
  EXPECT_EQ(opened.protocol, "chat");
  EXPECT_EQ(opened.url, "ws://h:80/chat");

  struct Expected {
    WsDirection direction;
    WsFrameType type;
    std::string payload;
  } expected[] = {
      {WsDirection::ClientToServer, WsFrameType::Text, "hello"},
      {WsDirection::ServerToClient, WsFrameType::Ping, "p"},
      {WsDirection::ServerToClient, WsFrameType::Text, "abcd"},
      {WsDirection::ClientToServer, WsFrameType::Binary, large},
      {WsDirection::ClientToServer, WsFrameType::Text, ""},
      {WsDirection::ClientToServer, WsFrameType::Close, close_payload(1000, "bye")},
      {WsDirection::ServerToClient, WsFrameType::Close, close_payload(1001, "")},
  };
  auto messages = r.log_->messages();
  ASSERT_EQ(messages.size(), std::size(expected));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].direction, expected[i].direction) << i;
    EXPECT_EQ(messages[i].frame_type, expected[i].type) << i;
    EXPECT_EQ(messages[i].size_bytes, expected[i].payload.size()) << i;
    EXPECT_EQ(messages[i].connection_id, opened.connection_id);
    EXPECT_EQ(message_bytes(messages[i]), Bytes(expected[i].payload.begin(), expected[i].payload.end())) << i;
  }
  EXPECT_EQ(messages[4].body, storage::Body::empty());

  auto* closed = std::get_if<engine::WebSocketClosed>(&events.back());
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "bye");
  EXPECT_EQ(closed->initiator, storage::WsCloseInitiator::Client);
}

TEST(WebSocketRelay, ServerCloseFirstMakesTheServerTheInitiator) {
  Relay r;
  r.start();
  r.pass(r.server_, r.client_, frame(0x88, close_payload(1001, "going"), false));
  r.pass(r.client_, r.server_, frame(0x88, close_payload(1000, ""), true));
  r.client_.close();
  r.finish();
  auto end = r.last_event();
  auto* closed = std::get_if<engine::WebSocketClosed>(&end);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->initiator, storage::WsCloseInitiator::Server);
  EXPECT_EQ(closed->code, 1001);
}

TEST(WebSocketRelay, ThePeerAnsweringACloseAtOnceLeavesTheClientTheInitiator) {
  Relay r;
  // The client's close is still "being written" when the server's answer has been relayed back.
  r.release_upstream_writes_ = [&r] {
    const auto messages = r.messages();
    return std::any_of(messages.begin(), messages.end(), [](const storage::WsMessage& m) {
      return m.direction == WsDirection::ServerToClient && m.frame_type == WsFrameType::Close;
    });
  };
  r.start();
  const auto client_close = frame(0x88, close_payload(1000, "done"), true);
  Relay::send(r.client_, client_close);
  EXPECT_EQ(Relay::receive(r.server_, client_close.size()), client_close);
  const auto answer = frame(0x88, close_payload(1000, ""), false);
  r.pass(r.server_, r.client_, answer);
  r.server_.close();
  r.finish();

  auto end = r.last_event();
  auto* closed = std::get_if<engine::WebSocketClosed>(&end);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->initiator, storage::WsCloseInitiator::Client);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "done");
  const auto messages = r.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].direction, WsDirection::ClientToServer);
  EXPECT_EQ(messages[1].direction, WsDirection::ServerToClient);
}

TEST(WebSocketRelay, BytesThatCameWithTheHandshakeAreTheFirstFrame) {
  Relay r;
  auto first = frame(0x81, "early", false);
  r.start(std::string(first.begin(), first.end()));
  EXPECT_EQ(r.receive(r.client_, first.size()), first);
  r.client_.close();
  r.finish();
  EXPECT_EQ(message_bytes(r.log_->messages().at(0)), Bytes({'e', 'a', 'r', 'l', 'y'}));
}

// Messages over the capture limit (1000 bytes here) are relayed byte for byte, in one frame or in
// fragments, and recorded with their size and no body; the relay goes on after them.
TEST(WebSocketRelay, MessagesOverTheLimitAreRelayedWholeAndRecordedBySize) {
  Relay r;
  r.start({}, 1000);
  r.pass(r.client_, r.server_, frame(0x82, std::string(1001, 'x'), true));
  r.pass(r.server_, r.client_, frame(0x81, std::string(70000, 'y'), false));
  r.pass(r.client_, r.server_, frame(0x01, std::string(600, 'a'), true));
  r.pass(r.client_, r.server_, frame(0x89, "p", true));  // a ping between the fragments
  r.pass(r.client_, r.server_, frame(0x00, std::string(401, 'b'), true));
  r.pass(r.client_, r.server_, frame(0x80, std::string(5, 'c'), true));
  r.pass(r.client_, r.server_, frame(0x81, "after", true));
  r.pass(r.client_, r.server_, frame(0x88, close_payload(1000, "done"), true));
  r.client_.close();
  r.finish();

  const auto over = storage::Body::unavailable("Message exceeds capture limit (1000 bytes).");
  struct Seen {
    WsDirection direction;
    WsFrameType type;
    std::uint64_t size;
    storage::Body body;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> client_side, server_side;
  for (const auto& m : r.messages()) {
    (m.direction == WsDirection::ClientToServer ? client_side : server_side)
        .push_back({m.direction, m.frame_type, m.size_bytes, m.body});
  }
  const auto loaded = [](std::string_view text) { return storage::Body::loaded(text); };
  EXPECT_EQ(client_side, (std::vector<Seen>{{WsDirection::ClientToServer, WsFrameType::Binary, 1001, over},
                                            {WsDirection::ClientToServer, WsFrameType::Ping, 1, loaded("p")},
                                            {WsDirection::ClientToServer, WsFrameType::Text, 1006, over},
                                            {WsDirection::ClientToServer, WsFrameType::Text, 5, loaded("after")},
                                            {WsDirection::ClientToServer, WsFrameType::Close, 6,
                                             loaded(close_payload(1000, "done"))}}));
  EXPECT_EQ(server_side, (std::vector<Seen>{{WsDirection::ServerToClient, WsFrameType::Text, 70000, over}}));
  auto end = r.last_event();
  auto* closed = std::get_if<engine::WebSocketClosed>(&end);
  ASSERT_NE(closed, nullptr) << "the relay ended in failure";
  EXPECT_EQ(closed->code, 1000);
}

// A compressed frame over the limit is passed on as it arrives, and its payload still goes
// through the inflater on the way: the next message refers back into it and inflates.
TEST(WebSocketRelay, ACompressedFrameOverTheLimitStillFeedsTheInflater) {
  Relay r;
  r.start({}, 1000, {{"Sec-WebSocket-Extensions", "permessage-deflate"}});
  norvanta::testing::MessageDeflater client_side, server_side;
  std::string noise;  // does not compress, so its compressed frame is over the limit too
  for (std::uint32_t i = 0, seed = 1; i < 3000; ++i) {
    seed = seed * 1103515245u + 12345u;
    noise += static_cast<char>(seed >> 23);
  }
  for (const auto& text : {noise, noise}) {
    r.pass(r.client_, r.server_, frame(0xc2, client_side.compress(text), true));
    r.pass(r.server_, r.client_, frame(0xc2, server_side.compress(text), false));
  }
  r.client_.close();
  r.finish();

  const auto over = storage::Body::unavailable("Message exceeds capture limit (1000 bytes).");
  const auto messages = r.messages();
  ASSERT_EQ(messages.size(), 4u);
  for (const auto& m : messages) {
    EXPECT_EQ(m.size_bytes, 3000u);
    EXPECT_EQ(m.body, over);
    EXPECT_EQ(m.error, std::nullopt);
  }
}

// A raw deflate stream of `size` zero bytes, flushed as a permessage-deflate sender flushes a
// message and without the flush's last four bytes: about a thousandth of its size.
std::string deflated_zeros(std::uint64_t size) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::array<char, 65536> chunk;
  for (std::uint64_t left = size; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      const auto take = std::min<std::uint64_t>(left, zeros.size());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(take);
      left -= take;
    }
    const int flush = left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = chunk.size();
      deflate(&z, flush);
      out.append(chunk.data(), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  out.resize(out.size() - 4);  // 00 00 ff ff
  return out;
}

// A compressed message of 1 MB that inflates to 1 GiB, on a relay whose loop has one thread: the
// frame reaches the peer, other frames pass both ways and other work on the loop runs while the
// message is still being inflated; its record follows with the inflated size.
TEST(WebSocketRelay, AMessageThatInflatesToAGibibyteHoldsNeitherTheRelayNorItsLoop) {
  constexpr std::uint64_t kInflated = std::uint64_t{1} << 30;
  Relay r;
  r.start({}, 10485760, {{"Sec-WebSocket-Extensions", "permessage-deflate"}});
  const auto bomb = frame(0xc2, deflated_zeros(kInflated), true);
  r.pass(r.client_, r.server_, bomb);
  // Work handed to the loop now runs between two slices of the inflation, not after all of it.
  std::promise<bool> ran;
  asio::post(r.io_, [&] { ran.set_value(r.messages().empty()); });
  EXPECT_TRUE(ran.get_future().get()) << "the loop was held until the message was inflated";
  r.pass(r.server_, r.client_, frame(0x81, "meanwhile", false));
  r.pass(r.client_, r.server_, frame(0x81, "after", true));
  r.pass(r.client_, r.server_, frame(0x88, close_payload(1000, "done"), true));
  r.client_.close();
  r.finish();

  const auto messages = r.messages();
  ASSERT_EQ(messages.size(), 4u);
  // Recorded in the order the frames arrived, the inflated message first.
  EXPECT_EQ(messages[0].direction, WsDirection::ClientToServer);
  EXPECT_EQ(messages[0].size_bytes, kInflated);
  EXPECT_EQ(messages[0].body, storage::Body::unavailable("Message exceeds capture limit (10485760 bytes)."));
  EXPECT_EQ(messages[0].error, std::nullopt);
  EXPECT_EQ(message_bytes(messages[1]), Bytes({'m', 'e', 'a', 'n', 'w', 'h', 'i', 'l', 'e'}));
  EXPECT_EQ(message_bytes(messages[2]), Bytes({'a', 'f', 't', 'e', 'r'}));
  EXPECT_EQ(messages[3].frame_type, WsFrameType::Close);
  auto end = r.last_event();
  auto* closed = std::get_if<engine::WebSocketClosed>(&end);
  ASSERT_NE(closed, nullptr) << "the end is recorded after the messages";
  EXPECT_EQ(closed->code, 1000);
}

TEST(WebSocketRelay, EndsWithTheFailureOfTheFirstSideThatFails) {
  struct Case {
    std::function<void(Relay&)> act;
    std::uint64_t limit;
    std::string failure;
  } cases[] = {
      {[](Relay& f) { f.client_.close(); }, 10485760,
       "WebSocket connection closed unexpectedly: the connection closed without a WebSocket close handshake"},
      {[](Relay& f) { Relay::send(f.server_, frame(0x80, "orphan", false)); }, 10485760,
       "WebSocket protocol error: received a continuation frame with no fragmented message in progress"},
      {[](Relay& f) {
         f.pass(f.client_, f.server_, frame(0x01, "a", true));
         Relay::send(f.client_, frame(0x81, "b", true));
       },
       10485760, "WebSocket protocol error: received a new data frame while a fragmented message was still in progress"},
  };
  for (auto& c : cases) {
    Relay fixture;
    fixture.start({}, c.limit);
    c.act(fixture);
    fixture.finish();
    auto end = fixture.last_event();
    auto* failed = std::get_if<engine::WebSocketFailed>(&end);
    ASSERT_NE(failed, nullptr) << c.failure;
    EXPECT_EQ(failed->error, c.failure);
  }
}

}  // namespace
}  // namespace norvanta::websocket
