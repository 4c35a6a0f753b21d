// The roads an early ending can take (plain, a plain tunnel, a decrypted tunnel), an origin whose
// exchanges end early or stall on purpose, and a raw client for each road that closes or resets
// its socket as programs do.

#pragma once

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

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>

namespace norvanta::proxy::early_endings {

using namespace testing;
using norvanta::testing::descriptors_back_to;
using norvanta::testing::open_descriptors;

enum class Road { Plain, PlainTunnel, Decrypted };
constexpr Road kRoads[] = {Road::Plain, Road::PlainTunnel, Road::Decrypted};

inline std::string road_name(Road road) {
  return road == Road::Plain ? "plain road" : road == Road::PlainTunnel ? "plain tunnel" : "decrypted tunnel";
}

constexpr std::size_t kAnnounced = 5000;  // what "/fin" and "/rst" announce
constexpr std::size_t kSent = 500;        // and send before they end
constexpr std::size_t kInFlight = 48 << 10;  // what "/rst-in-flight" sends before it resets
// What "/rst-in-flight/past-limit" sends before it resets: a mebibyte past the capture limit
// (kPastLimitRead), and then kInFlight bytes that pass unkept (on the plain roads from socket to
// socket).
constexpr std::size_t kPastLimitRead = kBodyCaptureLimit + (1 << 20);
constexpr std::size_t kInFlightPastLimit = kPastLimitRead + kInFlight;
constexpr std::uint64_t kDownloadSize = 200ull << 20;
constexpr std::uint64_t kHeldDownloadSize = 8ull << 20;  // "/download/8m": within the capture limit
// The pace of "/slow/N" (64 KiB at most every kSlowReadApart, kSlowReads times), and the stall limit
// its tests set: the origin takes a little ten times within the limit, for twice the limit.
constexpr auto kSlowReadApart = std::chrono::milliseconds(200);
constexpr int kSlowReads = 20;
constexpr auto kSlowStallLimit = std::chrono::seconds(2);

// An origin, plain or TLS, whose exchanges end early on purpose. "/fin" and "/rst" announce 5000
// bytes, send 500 and then close or reset the connection; "/rst-at-once" resets it as soon as it
// has read the request head; "/upload" reads the request head and
// nothing more until released, then everything until the proxy's end; "/pause/N" reads N bytes of
// the body, nothing for a while, then the rest, and answers with the digest of what it read;
// "/slow/N" reads N bytes, then 64 KiB at most every kSlowReadApart, kSlowReads times, then the
// rest, and answers likewise; "/released" reads nothing until released, then the whole body at
// once, and answers likewise; "/download"
// sends a 200 MiB body for as long as it is taken; "/rst-in-flight" announces twice kInFlight
// bytes, sends kInFlight and resets the connection right after the write, whatever the proxy has
// read of them; "/rst-in-flight/past-limit" the same with kInFlightPastLimit, once its socket has sent
// them (and, while resets are held, once released). A request that expects 100-continue is sent
// one before its body is read. Its sockets take 64 KiB at most, so that an unread upload fills
// them soon.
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
  std::uint16_t port() const { return port_; }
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
  // Until released, "/rst-in-flight/past-limit" keeps its connection once it has sent every byte.
  void hold_resets() { resets_released_ = false; }
  void release_resets() { resets_released_ = true; }
  // The connections "/rst-in-flight/past-limit" keeps, all sent, until resets are released.
  int resets_held() const { return resets_held_; }
  // The request heads the origin has read, on any path.
  int heads_read() const { return heads_read_; }
  // The connections "/rst-in-flight" has reset, and whether its socket had sent every byte by then.
  int resets_in_flight() const { return resets_in_flight_; }
  bool all_sent_before_reset() const { return all_sent_before_reset_; }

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
    ++heads_read_;
    if (head->find(" /rst-at-once ") != std::string::npos) {
      boost::system::error_code ignored;
      socket_of(*stream).set_option(asio::socket_base::linger(true, 0), ignored);
      socket_of(*stream).close(ignored);
      co_return;
    }
    if (head->find(" /upload") != std::string::npos) {
      co_await until_set(released_);
      char buffer[65536];
      while (true) {
        auto [error, n] = co_await stream->async_read_some(asio::buffer(buffer), use_nothrow);
        if (error) co_return;
      }
    }
    if (head->find(" /released") != std::string::npos) co_await until_set(released_);
    if (head->find(" /pause/") != std::string::npos || head->find(" /slow/") != std::string::npos ||
        head->find(" /released") != std::string::npos) {
      co_return co_await answer_with_digest(*stream, reader, *head);
    }
    if (head->find(" /rst-in-flight ") != std::string::npos) co_return co_await reset_in_flight(*stream, kInFlight);
    if (head->find(" /rst-in-flight/past-limit ") != std::string::npos) {
      co_return co_await reset_in_flight(*stream, kInFlightPastLimit, true);
    }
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

  // Reads the announced body, pausing after the bytes the path names (once, or after each of the
  // slow reads), and answers with its SHA-256.
  template <class Stream>
  asio::awaitable<void> answer_with_digest(Stream& stream, BufferedStream<Stream&>& reader, const std::string& head) {
    using namespace asio::experimental::awaitable_operators;
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos) co_return;
    const std::size_t announced = std::stoull(head.substr(at + 16));
    const bool slow = head.find(" /slow/") != std::string::npos;
    const bool pauses = slow || head.find(" /pause/") != std::string::npos;
    const std::size_t read_before_pause =
        pauses ? std::stoull(head.substr(head.find(slow ? " /slow/" : " /pause/") + (slow ? 7 : 8))) : announced;
    int pauses_left = slow ? kSlowReads : pauses ? 1 : 0;
    if (head.find("\r\nExpect: 100-continue\r\n") != std::string::npos) {
      auto [error, n] = co_await asio::async_write(stream, asio::buffer(std::string_view(kContinue)), use_nothrow);
      if (error) co_return;
    }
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
      body.append(buffer.data(), n);
      if (body.size() >= read_before_pause && pauses_left > 0) {
        --pauses_left;
        asio::steady_timer pause(io_, slow ? kSlowReadApart : kPause);
        co_await pause.async_wait(use_nothrow);
      }
    }
    const auto digest = norvanta::testing::sha256_hex(body);
    const auto reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(digest.size()) + "\r\n\r\n" + digest;
    co_await asio::async_write(stream, asio::buffer(reply), use_nothrow);
  }

  template <class Stream>
  // With `once_sent`, the reset waits until the socket has sent every byte (a proxy whose window to
  // the origin stays open takes them), not until the proxy has read them.
  asio::awaitable<void> reset_in_flight(Stream& stream, std::size_t size, bool once_sent = false) {
    const auto reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * size) + "\r\n\r\n" +
                       std::string(size, 'f');
    auto& socket = socket_of(stream);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // a TLS record's small tail goes out with the rest
    auto [error, n] = co_await asio::async_write(stream, asio::buffer(reply), use_nothrow);
    if (error) co_return;
    int unsent = -1;
    asio::steady_timer look(io_);
    while (once_sent && ::ioctl(socket.native_handle(), SIOCOUTQNSD, &unsent) == 0 && unsent > 0) {
      look.expires_after(std::chrono::milliseconds(1));
      co_await look.async_wait(use_nothrow);
    }
    if (once_sent && !resets_released_) {
      ++resets_held_;
      co_await until_set(resets_released_);
      --resets_held_;
    }
    all_sent_before_reset_ = ::ioctl(socket.native_handle(), SIOCOUTQNSD, &unsent) == 0 && unsent == 0;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    ++resets_in_flight_;
  }

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  // Far longer than an origin that keeps up ever leaves the proxy without room.
  static constexpr auto kPause = std::chrono::milliseconds(500);

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> tls_;
  std::uint16_t port_ = 0;
  std::atomic<bool> released_ = false;
  std::atomic<bool> chunk_released_ = false;
  std::atomic<bool> handshakes_released_ = true;
  std::atomic<bool> resets_released_ = true;
  std::atomic<int> resets_held_ = 0;
  std::atomic<int> resets_in_flight_ = 0;
  std::atomic<int> heads_read_ = 0;
  std::atomic<bool> all_sent_before_reset_ = false;
  std::thread thread_;
};

// The socket of this process connected to `peer_port`, from `local_port` if given (the proxy
// runs in the test's process, so its sockets are found by their ports); -1 when there is none.
inline int connected_socket(std::uint16_t peer_port, std::optional<std::uint16_t> local_port = std::nullopt) {
  for (int fd = 0; fd < 65536; ++fd) {
    sockaddr_in self{}, peer{};
    socklen_t self_size = sizeof self, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_size) == 0 && self.sin_family == AF_INET &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 && ntohs(peer.sin_port) == peer_port &&
        (!local_port || ntohs(self.sin_port) == *local_port)) {
      return fd;
    }
  }
  return -1;
}

// A blocking client of the proxy on one road, to one origin.
class RoadClient {
 public:
  // `receive_buffer`: a socket receive buffer of that size, set before connecting. The origin is
  // any with an authority(), an EarlyEndingOrigin or a LocalOrigin.
  template <class Origin>
  RoadClient(Road road, const ProxyHarness& proxy, const Origin& origin, std::optional<int> receive_buffer = std::nullopt)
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
  int proxy_end() const { return connected_socket(socket_.local_endpoint().port(), socket_.remote_endpoint().port()); }
  // Sends `bytes` from a thread of its own for as long as the proxy takes them; once it has taken
  // nothing for a while (or everything is sent), ends its side as a program that gives up does,
  // with what its socket has not sent yet still in it: the end can only follow those bytes.
  void send_until_stalled_then_close(std::string bytes) { send_until_stalled_then_leave(std::move(bytes), false); }
  // Sends `bytes` as above until the proxy has taken nothing for a while; the sending goes on from
  // its thread, blocked, until the client leaves. The thread keeps the bytes (shared by clients
  // that send the same ones) for as long as it sends.
  void send_until_stalled(std::shared_ptr<const std::string> bytes) {
    const auto size = bytes->size();
    sender_ = std::thread([this, bytes = std::move(bytes)] {
      boost::system::error_code error;
      for (std::size_t at = 0; at < bytes->size() && !error; at += kSendPiece) {
        auto piece = asio::buffer(bytes->data() + at, std::min(kSendPiece, bytes->size() - at));
        tls_ ? asio::write(*tls_, piece, error) : asio::write(socket_, piece, error);
        if (!error) sent_ = at + piece.size();
      }
    });
    std::size_t seen = 0;
    auto moved_at = std::chrono::steady_clock::now();
    while (sent_ < size && std::chrono::steady_clock::now() - moved_at < std::chrono::milliseconds(500)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (sent_ != seen) {
        seen = sent_;
        moved_at = std::chrono::steady_clock::now();
      }
    }
  }
  void send_until_stalled(std::string bytes) { send_until_stalled(std::make_shared<const std::string>(std::move(bytes))); }
  // What send_until_stalled has sent so far.
  std::size_t sent() const { return sent_; }
  // Waits until send_until_stalled has sent everything (or failed), the client staying.
  void finish_sending() {
    if (sender_.joinable()) sender_.join();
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
  void send_until_stalled_then_leave(std::string bytes, bool reset) {
    send_until_stalled(std::move(bytes));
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
    origin.release_resets();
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

inline std::string text_of(const storage::Body& body) {
  auto* loaded = std::get_if<storage::LoadedBody>(&body.value);
  return loaded ? std::string(loaded->bytes.begin(), loaded->bytes.end()) : std::string();
}

constexpr std::string_view kClientLeftPrefix = "The client closed the connection before ";
constexpr std::string_view kUploadLeftText = "The client closed the connection before the whole request was sent.";

}  // namespace norvanta::proxy::early_endings
