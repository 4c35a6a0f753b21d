// Exchanges that end early, on every road (plain, a plain tunnel, a decrypted tunnel), with raw
// clients that close or reset their sockets as programs do: the record keeps what happened (the
// bytes relayed, who left), and the proxy gives both connections up at once.

#include "proxy_harness.hpp"
#include "support/deadline.hpp"
#include "support/descriptors.hpp"
#include "support/digest.hpp"
#include "support/environment.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>

namespace norvanta::proxy {
namespace {

using namespace testing;
using norvanta::testing::descriptors_back_to;
using norvanta::testing::open_descriptors;

enum class Road { Plain, PlainTunnel, Decrypted };
constexpr Road kRoads[] = {Road::Plain, Road::PlainTunnel, Road::Decrypted};

std::string road_name(Road road) {
  return road == Road::Plain ? "plain road" : road == Road::PlainTunnel ? "plain tunnel" : "decrypted tunnel";
}

constexpr std::size_t kAnnounced = 5000;  // what "/fin" and "/rst" announce
constexpr std::size_t kSent = 500;        // and send before they end
constexpr std::uint64_t kDownloadSize = 200ull << 20;
constexpr std::uint64_t kHeldDownloadSize = 8ull << 20;  // "/download/8m": within the capture limit

// An origin, plain or TLS, whose exchanges end early on purpose. "/fin" and "/rst" announce 5000
// bytes, send 500 and then close or reset the connection; "/upload" reads the request head and
// nothing more until released, then everything until the proxy's end; "/pause/N" reads N bytes of
// the body, nothing for a while, then the rest, and answers with the digest of what it read; "/download"
// sends a 200 MiB body for as long as it is taken. Its sockets take 64 KiB at most, so that an
// unread upload fills them soon.
class EarlyEndingOrigin {
 public:
  explicit EarlyEndingOrigin(const ThrowawayCertificate* certificate) : acceptor_(io_), tls_(origin_tls(certificate)) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::receive_buffer_size(65536));  // the accepted sockets' too
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EarlyEndingOrigin() {
    io_.stop();
    thread_.join();
  }
  std::string authority() const { return std::string(tls_ ? "localhost:" : "127.0.0.1:") + std::to_string(port_); }
  std::string url(std::string_view path) const {
    return std::string(tls_ ? "https://" : "http://") + authority() + std::string(path);
  }
  void release_uploads() { released_ = true; }
  // Until released, a TLS connection gets no answer to the proxy's handshake.
  void hold_handshakes() { handshakes_released_ = false; }
  void release_handshakes() { handshakes_released_ = true; }
  // "/bad-chunk" sends one chunk of 500 bytes, then, once released, a chunk size that is no number.
  void release_bad_chunk() { chunk_released_ = true; }

 private:
  asio::awaitable<void> accept_loop() {
    return accept_and_serve(
        acceptor_, tls_ ? &*tls_ : nullptr, [this](auto stream) { return serve(std::move(stream)); },
        [this] { return until_set(handshakes_released_); });
  }
  asio::awaitable<void> until_set(const std::atomic<bool>& flag) {
    asio::steady_timer look(io_);
    while (!flag) {
      look.expires_after(std::chrono::milliseconds(10));
      co_await look.async_wait(use_nothrow);
    }
  }
  static tcp::socket& socket_of(tcp::socket& socket) { return socket; }
  static tcp::socket& socket_of(asio::ssl::stream<tcp::socket>& stream) { return stream.next_layer(); }

  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
    BufferedStream<Stream&> reader(*stream);
    auto head = co_await reader.read_head();
    if (!head) co_return;
    if (head->find(" /upload") != std::string::npos) {
      co_await until_set(released_);
      char buffer[65536];
      while (true) {
        auto [error, n] = co_await stream->async_read_some(asio::buffer(buffer), use_nothrow);
        if (error) co_return;
      }
    }
    if (head->find(" /pause/") != std::string::npos) co_return co_await answer_with_digest(*stream, reader, *head);
    if (head->find(" /bad-chunk ") != std::string::npos) {
      const auto first = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1f4\r\n" + std::string(kSent, 'f') + "\r\n";
      auto [error, n] = co_await asio::async_write(*stream, asio::buffer(first), use_nothrow);
      if (error) co_return;
      co_await until_set(chunk_released_);
      co_await asio::async_write(*stream, asio::buffer(std::string("zz\r\n")), use_nothrow);
      co_return;
    }
    const bool held_download = head->find(" /download/8m ") != std::string::npos;
    if (held_download || head->find(" /download ") != std::string::npos) {
      const auto size = held_download ? kHeldDownloadSize : kDownloadSize;
      auto bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      const std::string piece(65536, 'd');
      for (std::uint64_t sent = 0; sent < size; sent += piece.size(), bytes = piece) {
        auto [error, n] = co_await asio::async_write(*stream, asio::buffer(bytes), use_nothrow);
        if (error) co_return;
      }
      co_return;
    }
    const auto reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnnounced) + "\r\n\r\n" + std::string(kSent, 'f');
    auto [error, n] = co_await asio::async_write(*stream, asio::buffer(reply), use_nothrow);
    if (error) co_return;
    auto& socket = socket_of(*stream);
    boost::system::error_code ignored;
    if (head->find(" /rst ") != std::string::npos) {
      // A reset throws away what the socket has not sent yet: the 500 bytes go out first.
      asio::steady_timer look(io_);
      for (int unsent = 1; ::ioctl(socket.native_handle(), SIOCOUTQ, &unsent) == 0 && unsent > 0;) {
        look.expires_after(std::chrono::milliseconds(1));
        co_await look.async_wait(use_nothrow);
      }
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    socket.close(ignored);
  }

  // Reads the announced body, pausing after the bytes the path names, and answers with its SHA-256.
  template <class Stream>
  asio::awaitable<void> answer_with_digest(Stream& stream, BufferedStream<Stream&>& reader, const std::string& head) {
    using namespace asio::experimental::awaitable_operators;
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos) co_return;
    const std::size_t announced = std::stoull(head.substr(at + 16));
    const std::size_t read_before_pause = std::stoull(head.substr(head.find(" /pause/") + 8));
    std::string body;
    std::vector<char> buffer(65536);
    while (body.size() < announced) {
      const auto want = std::min(buffer.size(), announced - body.size());
      // A proxy that lost bytes leaves the body short: what came is answered for after a while.
      asio::steady_timer quiet(io_, std::chrono::seconds(5));
      auto read = co_await (reader.read_some(asio::buffer(buffer.data(), want)) || quiet.async_wait(use_nothrow));
      if (read.index() == 1) break;
      auto [error, n] = std::get<0>(read);
      if (error) co_return;
      const bool paused_before = body.size() >= read_before_pause;
      body.append(buffer.data(), n);
      if (!paused_before && body.size() >= read_before_pause) {
        asio::steady_timer pause(io_, kPause);
        co_await pause.async_wait(use_nothrow);
      }
    }
    const auto digest = norvanta::testing::sha256_hex(body);
    const auto reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(digest.size()) + "\r\n\r\n" + digest;
    co_await asio::async_write(stream, asio::buffer(reply), use_nothrow);
  }

  // Far longer than an origin that keeps up ever leaves the proxy without room.
  static constexpr auto kPause = std::chrono::milliseconds(500);

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> tls_;
  std::uint16_t port_ = 0;
  std::atomic<bool> released_ = false;
  std::atomic<bool> chunk_released_ = false;
  std::atomic<bool> handshakes_released_ = true;
  std::thread thread_;
};

// A blocking client of the proxy on one road, to one origin.
class RoadClient {
 public:
  // `receive_buffer`: a socket receive buffer of that size, set before connecting.
  RoadClient(Road road, const ProxyHarness& proxy, const EarlyEndingOrigin& origin,
             std::optional<int> receive_buffer = std::nullopt)
      : road_(road), origin_(origin.authority()), socket_(io_), tls_context_(asio::ssl::context::tls_client),
        deadline_(kClientDeadline, [this] { ::shutdown(socket_.native_handle(), SHUT_RDWR); }) {
    socket_.open(tcp::v4());
    if (receive_buffer) socket_.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    socket_.connect({asio::ip::address_v4::loopback(), proxy.port()});
    if (road_ == Road::Plain) return;
    write_raw("CONNECT " + origin_ + " HTTP/1.1\r\nHost: " + origin_ + "\r\n\r\n");
    asio::streambuf reply;
    asio::read_until(socket_, reply, "\r\n\r\n");
    if (road_ == Road::Decrypted) {
      tls_context_.set_verify_mode(asio::ssl::verify_none);
      tls_.emplace(socket_, tls_context_);
      tls_->handshake(asio::ssl::stream_base::client);
    }
  }

  // The request target: absolute on the plain road, the path inside a tunnel.
  std::string target(std::string_view path) const {
    return road_ == Road::Plain ? "http://" + origin_ + std::string(path) : std::string(path);
  }
  std::string head(std::string_view method, std::string_view path, std::optional<std::size_t> length = {}) const {
    auto text = std::string(method) + " " + target(path) + " HTTP/1.1\r\nHost: " + origin_ + "\r\n";
    if (length) text += "Content-Length: " + std::to_string(*length) + "\r\n";
    return text + "\r\n";
  }

  void send(std::string_view bytes) {
    if (tls_) asio::write(*tls_, asio::buffer(bytes));
    else write_raw(bytes);
  }
  // Waits until the proxy's side has taken every byte sent, so that an end sent now reaches it at
  // once rather than behind bytes it has no room for.
  bool wait_until_taken() {
    return norvanta::testing::eventually([&] {
      int unsent = 0;
      return ::ioctl(socket_.native_handle(), SIOCOUTQ, &unsent) == 0 && unsent == 0;
    });
  }
  // Reads one response: its head and its Content-Length body; what came before the end otherwise.
  std::string read_response() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      auto more = read(1);
      if (more.empty()) return out;
      out += more;
    }
    const auto at = out.find("Content-Length: ");
    if (at == std::string::npos) return out;
    return out + read(std::stoull(out.substr(at + 16)));
  }
  // Reads until `count` bytes or the end; everything read.
  std::string read(std::size_t count) {
    std::string out;
    char buffer[16384];
    boost::system::error_code error;
    while (out.size() < count && !error) {
      const auto want = std::min(sizeof buffer, count - out.size());
      auto n = tls_ ? tls_->read_some(asio::buffer(buffer, want), error) : socket_.read_some(asio::buffer(buffer, want), error);
      out.append(buffer, n);
    }
    return out;
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  // The bytes that arrived at this end and were not read yet.
  std::uint64_t unread() {
    int count = 0;
    return ::ioctl(socket_.native_handle(), FIONREAD, &count) == 0 ? static_cast<std::uint64_t>(count) : 0;
  }
  // The proxy runs in this process: its end of this connection, by the two ports; -1 while it
  // has not accepted the connection yet.
  int proxy_end() const {
    const auto here = socket_.local_endpoint().port(), there = socket_.remote_endpoint().port();
    for (int fd = 0; fd < 65536; ++fd) {
      sockaddr_in self{}, peer{};
      socklen_t self_size = sizeof self, peer_size = sizeof peer;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_size) == 0 && self.sin_family == AF_INET &&
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 && ntohs(self.sin_port) == there &&
          ntohs(peer.sin_port) == here) {
        return fd;
      }
    }
    return -1;
  }
  // Sends `bytes` from a thread of its own for as long as the proxy takes them; once it has taken
  // nothing for a while (or everything is sent), ends its side as a program that gives up does,
  // with what its socket has not sent yet still in it: the end can only follow those bytes.
  void send_until_stalled_then_close(const std::string& bytes) { send_until_stalled_then_leave(bytes, false); }
  // Sends `bytes` as above until the proxy has taken nothing for a while; the sending goes on from
  // its thread, blocked, until the client leaves.
  void send_until_stalled(const std::string& bytes) {
    sender_ = std::thread([this, &bytes] {
      boost::system::error_code error;
      for (std::size_t at = 0; at < bytes.size() && !error; at += kSendPiece) {
        auto piece = asio::buffer(bytes.data() + at, std::min(kSendPiece, bytes.size() - at));
        tls_ ? asio::write(*tls_, piece, error) : asio::write(socket_, piece, error);
        if (!error) sent_ = at + piece.size();
      }
    });
    std::size_t seen = 0;
    auto moved_at = std::chrono::steady_clock::now();
    while (sent_ < bytes.size() && std::chrono::steady_clock::now() - moved_at < std::chrono::milliseconds(500)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (sent_ != seen) {
        seen = sent_;
        moved_at = std::chrono::steady_clock::now();
      }
    }
  }
  // Ends what send_until_stalled began: the blocked sender gives up, then the socket closes (its
  // end behind the unsent bytes) or resets.
  void leave_after_sending(bool reset) {
    ::shutdown(socket_.native_handle(), SHUT_WR);
    if (sender_.joinable()) sender_.join();
    reset ? this->reset() : close();
  }
  ~RoadClient() {
    if (sender_.joinable()) leave_after_sending(false);
  }
  void send_until_stalled_then_leave(const std::string& bytes, bool reset) {
    send_until_stalled(bytes);
    leave_after_sending(reset);
  }
  // Closes with a reset, as a program that sets no linger time and leaves does.
  void reset() {
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

 private:
  void write_raw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Past this a client's blocking reads and writes fail (its socket is shut down): a lost byte or
  // a held connection fails the test with its message instead of hanging it.
  static constexpr auto kClientDeadline = std::chrono::seconds(90);
  static constexpr std::size_t kSendPiece = 65536;

  Road road_;
  std::string origin_;
  asio::io_context io_;
  tcp::socket socket_;
  asio::ssl::context tls_context_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  std::atomic<std::size_t> sent_ = 0;
  std::thread sender_;
  norvanta::testing::Deadline deadline_;  // last: destroyed first, before the socket
};

// A proxy for one road, with interception where the road is decrypted, and its origin.
struct RoadSetup {
  explicit RoadSetup(Road road, std::shared_ptr<RuleHook> rules = nullptr, UploadHolding holding = {})
      : road(road),
        origin(road == Road::Decrypted ? &certificate() : nullptr),
        proxy(std::move(rules), road == Road::Decrypted ? std::optional(inspection().inspection(certificate().cert)) : std::nullopt,
              std::move(holding)) {}
  // An upload the proxy failed to give up would otherwise keep the proxy from stopping.
  ~RoadSetup() {
    origin.release_uploads();
    origin.release_handshakes();
  }

  static const ThrowawayCertificate& certificate() {
    static const ThrowawayCertificate made;
    return made;
  }
  static InspectionSetup& inspection() {
    static InspectionSetup made;
    return made;
  }

  Road road;
  EarlyEndingOrigin origin;
  ProxyHarness proxy;
};

std::string text_of(const storage::Body& body) {
  auto* loaded = std::get_if<storage::LoadedBody>(&body.value);
  return loaded ? std::string(loaded->bytes.begin(), loaded->bytes.end()) : std::string();
}

constexpr std::string_view kClientLeftPrefix = "The client closed the connection before ";
constexpr std::string_view kUploadLeftText = "The client closed the connection before the whole request was sent.";

// An origin that closes or resets its connection after 500 of 5000 bytes: the client gets the 500
// bytes, and the record keeps them as the response's body and size, failed with what the origin did.
TEST(EarlyEndings, AnOriginThatEndsMidBodyLeavesWhatWasRelayed) {
  for (const Road road : kRoads) {
    RoadSetup setup(road);
    for (const std::string_view path : {"/fin", "/rst"}) {
      SCOPED_TRACE(road_name(road) + " " + std::string(path));
      RoadClient client(road, setup.proxy, setup.origin);
      client.send(client.head("GET", path));
      const auto received = client.read(1 << 20);
      EXPECT_TRUE(received.ends_with("\r\n\r\n" + std::string(kSent, 'f'))) << received.size();

      auto id = setup.proxy.sink->finished_exchange(setup.origin.url(path));
      ASSERT_TRUE(id);
      auto event = setup.proxy.stored(*id);
      EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
      const auto failure = path == "/rst"
                               ? "connection to " + setup.origin.authority() + " was reset"
                               : "received an invalid response from " + setup.origin.authority() +
                                     " (the body ended before its announced end)";
      EXPECT_EQ(event.errors, std::vector<std::string>{failure});
      ASSERT_TRUE(event.response);
      EXPECT_EQ(event.response->status_code, 200);
      EXPECT_EQ(event.response->size_bytes, kSent);
      EXPECT_EQ(text_of(event.response->body), std::string(kSent, 'f'));
    }
  }
}

// An origin whose chunked framing breaks after a chunk was relayed: the record keeps the chunk's
// 500 bytes as the body, failed with what the origin did wrong.
TEST(EarlyEndings, AnOriginWhoseFramingBreaksMidBodyLeavesWhatWasRelayed) {
  for (const Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    RoadSetup setup(road);
    RoadClient client(road, setup.proxy, setup.origin);
    client.send(client.head("GET", "/bad-chunk"));
    const auto chunk = "1f4\r\n" + std::string(kSent, 'f') + "\r\n";
    auto received = client.read(1);
    while (!received.ends_with(chunk) && received.size() < 4096) {
      const auto more = client.read(1);
      if (more.empty()) break;
      received += more;
    }
    ASSERT_TRUE(received.ends_with(chunk)) << received;
    setup.origin.release_bad_chunk();
    client.read(1 << 20);  // until the proxy ends the connection

    auto id = setup.proxy.sink->finished_exchange(setup.origin.url("/bad-chunk"));
    ASSERT_TRUE(id);
    auto event = setup.proxy.stored(*id);
    EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
    EXPECT_EQ(event.errors, std::vector<std::string>{"received an invalid response from " + setup.origin.authority() +
                                                     " (the chunked framing of the body is not valid)"});
    ASSERT_TRUE(event.response);
    EXPECT_EQ(event.response->size_bytes, kSent);
    EXPECT_EQ(text_of(event.response->body), std::string(kSent, 'f'));
  }
}

// A client that announces 1 MiB, sends 100,000 bytes and closes or resets: it left; the record keeps
// what it sent and says so, whatever the road. In a decrypted tunnel the head arrives while the
// origin has not yet answered the proxy's handshake; the client leaves once the proxy has read the
// head: a client that leaves before that leaves the tunnel's set-up, a case of its own (the tunnel
// ends at once and its record says so, with no exchange).
TEST(EarlyEndings, AnUploadItsClientAbandonsIsTheClientsLeaving) {
  constexpr std::size_t kAnnouncedUpload = 1 << 20;
  constexpr std::size_t kSentUpload = 100'000;
  for (const Road road : kRoads) {
    RoadSetup setup(road);
    for (const bool reset : {false, true}) {
      SCOPED_TRACE(road_name(road) + (reset ? " reset" : " close"));
      const std::string path = reset ? "/abandoned-reset" : "/abandoned-close";
      {
        setup.origin.hold_handshakes();
        RoadClient client(road, setup.proxy, setup.origin);
        client.send(client.head("POST", path, kAnnouncedUpload));
        setup.origin.release_handshakes();
        ASSERT_TRUE(setup.proxy.sink->started_exchange(setup.origin.url(path))) << "the proxy never read the head";
        client.send(std::string(kSentUpload, 'u'));
        ASSERT_TRUE(client.wait_until_taken());
        reset ? client.reset() : client.close();
      }
      auto id = setup.proxy.sink->finished_exchange(setup.origin.url(path));
      ASSERT_TRUE(id);
      auto event = setup.proxy.stored(*id);
      EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
      EXPECT_EQ(event.errors, std::vector<std::string>{std::string(kUploadLeftText)});
      EXPECT_EQ(text_of(event.request.body), std::string(kSentUpload, 'u'));
      EXPECT_FALSE(event.response);
    }
  }
}

// An upload whose origin reads a part, then nothing for half a second, then the rest: the proxy
// stops waiting on it and reads the client on meanwhile, and the origin still gets every byte in
// order (those already on their way to it first), whatever the road. It pauses within the part
// the capture holds (written before the rest is read), and past it (while the rest streams).
TEST(EarlyEndings, AnUploadItsOriginPausesReachesItWhole) {
  constexpr std::size_t kUploadSize = 48 << 20;
  std::string upload(kUploadSize, '\0');
  std::mt19937_64 random(64);
  for (std::size_t at = 0; at < upload.size(); at += 8) {
    const auto word = random();
    std::memcpy(upload.data() + at, &word, 8);
  }
  const auto digest = norvanta::testing::sha256_hex(upload);
  for (const Road road : kRoads) {
    RoadSetup setup(road);
    for (const std::size_t read_before_pause : {std::size_t{1} << 20, std::size_t{16} << 20}) {
      const auto path = "/pause/" + std::to_string(read_before_pause);
      SCOPED_TRACE(road_name(road) + " " + path);
      RoadClient client(road, setup.proxy, setup.origin);
      client.send(client.head("POST", path, kUploadSize));
      client.send(upload);
      const auto reply = client.read_response();
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + digest)) << reply;
      auto id = setup.proxy.sink->finished_exchange(setup.origin.url(path));
      ASSERT_TRUE(id);
      auto event = setup.proxy.stored(*id);
      EXPECT_TRUE(event.errors.empty()) << event.errors.front();
      ASSERT_TRUE(event.response);
      EXPECT_EQ(event.response->status_code, 200);
    }
  }
}

// Uploads the origin does not read, whose client leaves (closing, or resetting, its socket): 8 MiB
// sent whole, and 64 MiB of which the client sent a little more than the capture limit, so that
// part of it is still unread when the client goes (on the plain roads; a TLS record is all the
// decrypted road reads past the limit, and its socket may hold no more than a few). And 64 MiB
// from a client that sends for as long as the proxy takes its bytes and then closes, its own
// socket still full: its end reaches the proxy only if the proxy goes on reading while the origin
// takes nothing. The proxy is still writing the body upstream then; it gives both connections up
// at once and records that the client left.
TEST(EarlyEndings, AnUnreadUploadFreesBothSidesWhenItsClientLeaves) {
  for (const Road road : kRoads) {
    struct Upload {
      std::size_t announced;
      std::size_t sent;
      bool sends_until_stalled = false;  // and then closes (a reset would not wait behind the bytes)
    } uploads[] = {{8 << 20, 8 << 20},
                   {64 << 20, std::size_t{10 << 20} + (road == Road::Decrypted ? 64 << 10 : 512 << 10)},
                   {64 << 20, 64 << 20, true}};
    RoadSetup setup(road);
    const auto baseline = open_descriptors();
    int n = 0;
    for (const auto& upload : uploads) {
      for (const bool reset : {false, true}) {
        if (reset && upload.sends_until_stalled) continue;
        const std::string path = "/upload";
        SCOPED_TRACE(road_name(road) + " " + std::to_string(upload.announced >> 20) + " MiB" +
                     (upload.sends_until_stalled ? " sent until stalled," : "") + (reset ? " reset" : " close"));
        const auto url = setup.origin.url(path) + "?" + std::to_string(n++);
        {
          RoadClient client(road, setup.proxy, setup.origin);
          client.send(client.head("POST", path + url.substr(url.find('?')), upload.announced));
          if (upload.sends_until_stalled) {
            client.send_until_stalled_then_close(std::string(upload.sent, 'u'));
          } else {
            client.send(std::string(upload.sent, 'u'));
            // A reset goes out at once, whatever the socket has not sent; a close waits behind it.
            if (!reset) {
              ASSERT_TRUE(client.wait_until_taken());
            }
            reset ? client.reset() : client.close();
          }
        }
        // Ended while the origin still leaves the body unread.
        auto id = setup.proxy.sink->finished_exchange(url);
        ASSERT_TRUE(id) << "the exchange went on after its client left";
        auto event = setup.proxy.stored(*id);
        EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
        ASSERT_EQ(event.errors.size(), 1u);
        EXPECT_TRUE(event.errors[0].starts_with(kClientLeftPrefix)) << event.errors[0];
      }
    }
    setup.origin.release_uploads();  // an upload connection the proxy still held would now stay open
    EXPECT_TRUE(descriptors_back_to(baseline)) << road_name(road);
  }
}

// Uploads of 64 MiB whose origin takes none of them. With room left to set them aside the proxy
// reads the client all along, so its close or reset ends the exchange at once; with the room used
// up (a bound of 1 MiB) the proxy has stopped reading the client, whose close then waits behind
// bytes nobody reads: the origin's stall limit ends the exchange then (a reset still ends it at
// once). A client that stays is given up at the stall limit either way. Each way the record fails
// with what ended it, and the set-aside file and both connections are given back.
TEST(EarlyEndings, AnUploadItsOriginTakesNoneOfEndsAndGivesEverythingBack) {
  enum class Client { Closes, Resets, Stays };
  const struct Row {
    bool room_used_up;
    Client client;
    bool stall_ends_it;
  } rows[] = {{false, Client::Closes, false}, {false, Client::Resets, false}, {false, Client::Stays, true},
              {true, Client::Closes, true},   {true, Client::Resets, false},  {true, Client::Stays, true}};
  constexpr auto kStallLimit = std::chrono::seconds(2);
  const std::string upload(64 << 20, 'u');
  for (const Road road : kRoads) {
    for (const auto& row : rows) {
      const auto leaving = row.client == Client::Closes ? "close" : row.client == Client::Resets ? "reset" : "stays";
      SCOPED_TRACE(road_name(road) + (row.room_used_up ? ", room used up, " : ", room left, ") + leaving);
      norvanta::testing::TempDir spool;
      RoadSetup setup(road, nullptr, UploadHolding{spool.path(), row.room_used_up ? std::uint64_t{1} << 20 : kSpoolTotalBound,
                                          row.stall_ends_it ? kStallLimit : kOriginStallLimit});
      const auto baseline = open_descriptors();
      {
        RoadClient client(road, setup.proxy, setup.origin);
        client.send(client.head("POST", "/upload", upload.size()));
        client.send_until_stalled(upload);
        if (row.client != Client::Stays) client.leave_after_sending(row.client == Client::Resets);
        // Ended while the origin still leaves the body unread, the client there or not.
        auto id = setup.proxy.sink->finished_exchange(setup.origin.url("/upload"), std::chrono::seconds(30));
        ASSERT_TRUE(id) << "the exchange went on";
        auto event = setup.proxy.stored(*id);
        EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
        ASSERT_EQ(event.errors.size(), 1u);
        const auto stalled = setup.origin.authority() + " took none of the request body for 2 seconds; the exchange was given up.";
        // A close behind bytes the proxy no longer reads may still reach it where the sockets took
        // the rest meanwhile: either way the exchange ended.
        if (row.client == Client::Stays) EXPECT_EQ(event.errors[0], stalled);
        else if (!row.stall_ends_it) EXPECT_TRUE(event.errors[0].starts_with(kClientLeftPrefix)) << event.errors[0];
        else EXPECT_TRUE(event.errors[0] == stalled || event.errors[0].starts_with(kClientLeftPrefix)) << event.errors[0];
      }
      setup.origin.release_uploads();  // an upload connection the proxy still held would now stay open
      EXPECT_TRUE(descriptors_back_to(baseline)) << "the set-aside file or a connection outlived the exchange";
    }
  }
}

// A body within the capture limit is held whole and written at once: an origin that takes none of
// it ends the exchange at the stall limit too, while its client still waits for an answer.
TEST(EarlyEndings, AHeldBodyItsOriginTakesNoneOfEndsAtTheStallLimit) {
  const std::string upload(8 << 20, 'u');  // more than the sockets to a silent origin hold
  for (const Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    norvanta::testing::TempDir spool;
    RoadSetup setup(road, nullptr, UploadHolding{spool.path(), kSpoolTotalBound, std::chrono::seconds(2)});
    const auto baseline = open_descriptors();
    {
      RoadClient client(road, setup.proxy, setup.origin);
      client.send(client.head("POST", "/upload", upload.size()));
      client.send_until_stalled(upload);
      auto id = setup.proxy.sink->finished_exchange(setup.origin.url("/upload"), std::chrono::seconds(30));
      ASSERT_TRUE(id) << "the exchange went on";
      auto event = setup.proxy.stored(*id);
      EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
      ASSERT_EQ(event.errors.size(), 1u);
      EXPECT_EQ(event.errors[0], setup.origin.authority() + " took none of the request body for 2 seconds; the exchange was given up.");
    }
    setup.origin.release_uploads();
    EXPECT_TRUE(descriptors_back_to(baseline)) << "a connection outlived the exchange";
  }
}

// An upload past the capture limit, with a request pipelined behind it: the proxy closes the
// connection after the upload's response, so that response says so, and the client knows to send
// the next request again rather than wait for an answer that never comes.
TEST(EarlyEndings, AResponseAfterWhichTheProxyClosesSaysSo) {
  ProxyHarness proxy;
  LocalOrigin origin([](const OriginRequest& request, bool&) { return ok_reply(std::to_string(request.body.size())); });
  const auto upload_url = origin.url("/upload");
  const auto host = upload_url.substr(7, upload_url.find('/', 7) - 7);
  const std::size_t size = kBodyCaptureLimit + (1 << 20);
  RawClient client(proxy.port());
  client.send("POST " + upload_url + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(size) +
              "\r\n\r\n" + std::string(size, 'u') + "GET " + origin.url("/next") + " HTTP/1.1\r\nHost: " + host +
              "\r\n\r\n");
  const auto received = client.read_to_end();
  EXPECT_EQ(received, ok_reply(std::to_string(size), "Connection: close\r\n"));
}

// A file system of 64 MiB mounted for a test, taken away when it ends; none where the test may
// not mount one.
class SmallFileSystem {
 public:
  SmallFileSystem() { mounted_ = ::mount("tmpfs", directory_.path().c_str(), "tmpfs", 0, "size=64m") == 0; }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(directory_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return directory_.path(); }

 private:
  norvanta::testing::TempDir directory_;
  bool mounted_ = false;
};

// The data directory on a small file system, an upload set aside for an origin that takes none of
// it: the queue stops short of the disk's floor, so twenty other exchanges meanwhile are stored
// and a session can still be made.
TEST(EarlyEndings, CaptureKeepsStoringBesideAFullUploadQueue) {
  SmallFileSystem disk;
  if (!disk.mounted()) GTEST_SKIP() << "this test may not mount a small file system (it needs root)";
  std::optional<ProxyHarness> proxy_there;
  {
    // The store's directory is made in the temporary directory: on the small file system here.
    norvanta::testing::ScopedEnvironment temporary("TMPDIR", disk.path().string());
    proxy_there.emplace(nullptr, std::nullopt, UploadHolding{disk.path()});
  }
  auto& proxy = *proxy_there;
  EarlyEndingOrigin stalled(nullptr);
  LocalOrigin answering([](const OriginRequest&, bool&) { return ok_reply("ok"); });
  ReleaseUploadsOnExit<EarlyEndingOrigin> release{stalled};

  const std::string upload(256 << 20, 'u');
  RoadClient uploader(Road::Plain, proxy, stalled);
  uploader.send(uploader.head("POST", "/upload", upload.size()));
  uploader.send_until_stalled(upload);
  for (int i = 0; i < 20; ++i) {
    const auto url = answering.url("/beside/" + std::to_string(i));
    RawClient client(proxy.port());
    client.send("GET " + url + " HTTP/1.1\r\nHost: " + url.substr(7, url.find('/', 7) - 7) +
                "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.read_to_end(), ok_reply("ok"));
    auto id = proxy.sink->finished_exchange(url);
    ASSERT_TRUE(id) << url;
    auto event = proxy.stored(*id);
    EXPECT_TRUE(event.errors.empty()) << url << ": " << event.errors.front();
  }
  EXPECT_TRUE(storage::insert_session(proxy.store.db, "beside a full queue"));
  uploader.leave_after_sending(true);
}

// Rules installed that change nothing, or pace every response body: with them the proxy holds a
// body within the capture limit whole before it relays it.
class DownloadRules final : public RuleHook {
 public:
  explicit DownloadRules(std::optional<std::uint64_t> throttle = std::nullopt) : throttle_(throttle) {}
  RequestPhaseResult request_phase(const RequestPhaseInput&, ForwardedRequest&) override { return {}; }
  ResponsePhaseResult response_phase(const ResponsePhaseInput&, RelayedResponse&) override {
    ResponsePhaseResult result;
    result.throttle_bytes_per_sec = throttle_;
    return result;
  }

 private:
  std::optional<std::uint64_t> throttle_;
};

// Whether the proxy's end of a connection can take nothing more: its send queue is at its bound
// and holds bytes its peer has no window for, so that nothing moves until the peer reads.
bool takes_no_more(int proxy_end) {
  std::uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t size = sizeof memory;
  int unsent = 0;
  return ::getsockopt(proxy_end, SOL_SOCKET, SO_MEMINFO, memory, &size) == 0 &&
         memory[SK_MEMINFO_WMEM_QUEUED] >= memory[SK_MEMINFO_SNDBUF] && ::ioctl(proxy_end, SIOCOUTQNSD, &unsent) == 0 &&
         unsent > 0;
}

// What the proxy's end of a connection has taken and not sent yet (on loopback what it sent is in
// the peer's receive queue, acknowledged or not).
std::uint64_t unsent_by(int proxy_end) {
  int count = 0;
  return ::ioctl(proxy_end, SIOCOUTQNSD, &count) == 0 ? static_cast<std::uint64_t>(count) : 0;
}

// A client with small socket buffers (the proxy's end too) reads about 200 KB of a download, waits
// until the proxy can write no more to it, and leaves: the record holds what was written to it,
// which is what it read plus what the two sockets between them hold (their queues can go past the
// buffer sizes the system reports: a send may add a whole segment to a queue not yet at its bound),
// keeps those bytes, and says the relay failed in the road's own words. Without rules the body
// passes as it arrives; with rules installed a body within the capture limit is held whole first,
// then written at once or at a throttle's pace. In a decrypted tunnel the sockets hold records, and
// the client's TLS layer holds, unread, the rest of the record it was reading and up to a record it
// has taken off its socket: the record is then at most that much more than the sockets show.
TEST(EarlyEndings, ADownloadItsClientLeavesRecordsWhatWasWrittenToIt) {
  constexpr std::size_t kRead = 200'000;
  constexpr int kSocketBuffer = 16384;
  constexpr std::size_t kTlsLayerHolds = 2 * (17 << 10);
  struct Row {
    std::string name;
    std::string path;
    std::function<std::shared_ptr<RuleHook>()> rules;
  } rows[] = {
      {"no rules", "/download", [] { return nullptr; }},
      {"rules installed", "/download/8m", [] { return std::make_shared<DownloadRules>(); }},
      {"rules installed, past the capture limit", "/download", [] { return std::make_shared<DownloadRules>(); }},
      {"throttle", "/download/8m", [] { return std::make_shared<DownloadRules>(128 << 10); }},
  };
  for (const auto& row : rows) {
    for (const Road road : kRoads) {
      SCOPED_TRACE(road_name(road) + ", " + row.name);
      RoadSetup setup(road, row.rules());
      std::uint64_t body_read = 0;
      std::uint64_t in_sockets = 0;
      {
        RoadClient client(road, setup.proxy, setup.origin, kSocketBuffer);
        int proxy_end = -1;
        ASSERT_TRUE(norvanta::testing::eventually([&] { return (proxy_end = client.proxy_end()) >= 0; }));
        ASSERT_EQ(::setsockopt(proxy_end, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer), 0);
        client.send(client.head("GET", row.path));
        const auto received = client.read(kRead);
        ASSERT_EQ(received.size(), kRead);
        const auto head_end = received.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        body_read = kRead - (head_end + 4);
        ASSERT_TRUE(norvanta::testing::eventually([&] { return takes_no_more(proxy_end); }, std::chrono::seconds(30)))
            << "the proxy went on writing to a client that reads nothing";
        in_sockets = unsent_by(proxy_end) + client.unread();
        client.close();
      }
      const auto url = setup.origin.url(row.path);
      auto id = setup.proxy.sink->finished_exchange(url);
      ASSERT_TRUE(id);
      auto event = setup.proxy.stored(*id);
      EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
      ASSERT_EQ(event.errors.size(), 1u);
      const std::string relay_failed = road == Road::Decrypted
                                           ? "Failed to relay the decrypted response to the client."
                                           : "Failed to relay the response to the client.";
      if (row.name == "no rules") {
        // Streamed: the client's leaving may be seen before a write fails.
        EXPECT_THAT(event.errors[0], ::testing::AnyOf(relay_failed, "The client closed the connection before the whole response "
                                                         "was relayed."));
      } else {
        EXPECT_EQ(event.errors[0], relay_failed);
      }
      ASSERT_TRUE(event.response);
      const auto recorded = event.response->size_bytes;
      if (road == Road::Decrypted) {
        EXPECT_GE(recorded, body_read) << "the client read more than was recorded";
        EXPECT_LE(recorded, body_read + in_sockets + kTlsLayerHolds) << "more was recorded than was written to the client";
      } else {
        EXPECT_EQ(recorded, body_read + in_sockets) << "the record is not what was written to the client";
      }
      EXPECT_EQ(text_of(event.response->body), std::string(recorded, 'd'));
    }
  }
}

}  // namespace
}  // namespace norvanta::proxy
