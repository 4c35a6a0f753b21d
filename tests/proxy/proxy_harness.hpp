#pragma once
// What the proxy's end-to-end tests stand on: a running proxy on a loopback port recording into a
// real session of a real (temporary) database, a scripted origin server, a blocking raw client,
// and a runner for real client programs (curl, chromium).

#include "engine/session_manager.hpp"
#include "proxy/buffered_stream.hpp"
#include "proxy/http_head.hpp"
#include "proxy/server.hpp"
#include "storage/database.hpp"
#include "storage/migrations.hpp"
#include "storage/session_repository.hpp"
#include "storage/traffic_loader.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace norvanta::proxy::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Passes every event on to the real capture sink and keeps a copy for the test to inspect.
class RecordingSink final : public engine::CaptureSink {
 public:
  explicit RecordingSink(engine::CaptureSinkHandle next) : next_(std::move(next)) {}

  // The event is stored before the test can see it, so a finished exchange can be read back.
  void record_capture_event(engine::CaptureEvent event) override {
    auto copy = event;
    next_->record_capture_event(std::move(event));
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(copy));
    }
    changed_.notify_all();
  }

  void flush() override { next_->flush(); }

  std::vector<engine::CaptureEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  template <class T>
  std::vector<T> of_kind() const {
    std::vector<T> out;
    for (const auto& event : events()) {
      if (auto* e = std::get_if<T>(&event)) out.push_back(*e);
    }
    return out;
  }

  // Waits until `done(events)` holds; false after the timeout.
  bool wait_until(const std::function<bool(const std::vector<engine::CaptureEvent>&)>& done,
                  std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }

  // The id of the exchange started for `url` (the latest one), once it has completed or failed.
  std::optional<Uuid> finished_exchange(const std::string& url, std::chrono::milliseconds timeout = 15s) {
    std::optional<Uuid> id;
    wait_until(
        [&](const std::vector<engine::CaptureEvent>& events) {
          id.reset();
          for (const auto& event : events) {
            if (auto* started = std::get_if<engine::RequestStarted>(&event); started && started->url == url) {
              id = started->id;
            }
          }
          if (!id) return false;
          for (const auto& event : events) {
            if (auto* c = std::get_if<engine::Completed>(&event); c && c->id == *id) return true;
            if (auto* f = std::get_if<engine::Failed>(&event); f && f->id == *id) return true;
          }
          return false;
        },
        timeout);
    return id;
  }

  // The kinds of the events of one exchange, in order ("RequestStarted", ...).
  std::vector<std::string> kinds_of(const Uuid& id) const {
    static const char* kNames[] = {"RequestStarted", "RequestDetails", "RequestBody",     "TlsDetails",
                                   "ResponseStarted", "ResponseBody",  "Completed",       "Failed",
                                   "RulesApplied",    "WebSocketUpgrade", "WebSocketOpened", "WebSocketMessage",
                                   "WebSocketClosed", "WebSocketFailed"};
    std::vector<std::string> out;
    for (const auto& event : events()) {
      bool mine = std::visit(
          [&](const auto& e) {
            if constexpr (requires { e.id; }) return e.id == id;
            else return false;
          },
          event);
      if (mine) out.push_back(kNames[event.index()]);
    }
    return out;
  }

 private:
  engine::CaptureSinkHandle next_;
  mutable std::mutex mutex_;  // guards events_
  std::condition_variable changed_;
  std::vector<engine::CaptureEvent> events_;
};

// A migrated database in a temporary directory with one capture session.
struct TestStore {
  norvanta::testing::TempDir dir;
  storage::SharedDatabase db = open(dir.path());
  Uuid session_id = make_session(db);

  static storage::SharedDatabase open(const std::filesystem::path& path) {
    auto connection = storage::Connection::open(path / "norvanta.sqlite3");
    if (!connection) throw std::runtime_error(connection.error());
    if (!storage::run_migrations(**connection)) throw std::runtime_error("migrations failed");
    return storage::SharedDatabase(std::move(*connection));
  }
  static Uuid make_session(const storage::SharedDatabase& db) {
    auto session = storage::insert_session(db, "proxy test");
    if (!session) throw std::runtime_error("could not create a session");
    return session->id;
  }
};

// A running proxy on 127.0.0.1:{port chosen by the system}, recording into the store's session.
class ProxyHarness {
 public:
  explicit ProxyHarness(std::shared_ptr<RuleHook> rules = nullptr,
                        std::optional<HttpsInspection> inspection = std::nullopt) {
    sink = std::make_shared<RecordingSink>(std::make_shared<engine::SessionManager>(store.db));
    auto started = start_proxy(controller, pool.get_executor(),
                               ProxyStartOptions{0, store.session_id, sink, std::move(rules), std::move(inspection)});
    if (!started) throw std::runtime_error(display_proxy_server_error(started.error()));
    address = *started;
  }
  ~ProxyHarness() {
    // Every client of a test has closed by now, so every connection task ends by itself.
    (void)controller.stop_running_proxy();
    pool.join();
  }

  std::uint16_t port() const { return address.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  storage::TrafficEvent stored(const Uuid& id) const {
    sink->flush();  // the capture sink stores on a writer thread of its own
    auto event = storage::load_traffic_event(store.db, id);
    if (!event) throw std::runtime_error("event not stored: " + event.error().display());
    return *event;
  }

  TestStore store;
  std::shared_ptr<RecordingSink> sink;
  asio::thread_pool pool{4};
  ProxyController controller;
  tcp::endpoint address;
};

// One request as the origin received it.
struct OriginRequest {
  std::string head;  // raw bytes
  ParsedRequestHead parsed;
  std::string body;
};

// The reply bytes for a request; set `close` to end the connection after writing them.
using OriginHandler = std::function<std::string(const OriginRequest& request, bool& close)>;

// A loopback HTTP/1.1 origin answering every request through a handler, keep-alive included.
// Opens the acceptor on a free loopback port and returns the port.
inline std::uint16_t listen_on_loopback(tcp::acceptor& acceptor) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

// Reads one request with its Content-Length body; none when the connection ends or the head does
// not parse.
template <class Reader>
asio::awaitable<std::optional<OriginRequest>> read_origin_request(Reader& reader) {
  auto head = co_await reader.read_head();
  if (!head) co_return std::nullopt;
  auto parsed = parse_request_head(*head);
  if (!parsed) co_return std::nullopt;
  OriginRequest request{*head, *parsed, {}};
  auto left = parsed->content_length.value_or(0);
  while (left > 0) {
    char buffer[8192];
    auto [error, n] = co_await reader.read_some(asio::buffer(buffer, std::min<std::uint64_t>(left, sizeof buffer)));
    if (n == 0) co_return std::nullopt;
    request.body.append(buffer, n);
    left -= n;
  }
  co_return request;
}

class ScriptedOrigin {
 public:
  explicit ScriptedOrigin(OriginHandler handler) : handler_(std::move(handler)), acceptor_(pool_) {
    port_ = listen_on_loopback(acceptor_);
    asio::co_spawn(pool_, accept_loop(), asio::detached);
  }
  ~ScriptedOrigin() {
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    pool_.stop();
    pool_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<OriginRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::make_strand(pool_), use_nothrow);
      if (error) co_return;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    BufferedStream<tcp::socket> stream(std::move(socket));
    while (true) {
      auto next = co_await read_origin_request(stream);
      if (!next) co_return;
      OriginRequest request = std::move(*next);
      bool close = has_connection_close(request.parsed.headers);
      auto reply = handler_(request, close);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      auto [error, n] = co_await asio::async_write(stream.stream(), asio::buffer(reply), use_nothrow);
      if (error || close) {
        boost::system::error_code ignored;
        stream.stream().shutdown(tcp::socket::shutdown_send, ignored);
        stream.stream().close(ignored);
        co_return;
      }
    }
  }

  OriginHandler handler_;
  asio::thread_pool pool_{2};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;  // guards requests_, connections_
  std::vector<OriginRequest> requests_;
  int connections_ = 0;
};

inline std::string ok_reply(std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra_headers) +
         "\r\n" + std::string(body);
}

// A blocking client socket with a read timeout, for byte-exact exchanges with the proxy.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) { socket_.connect({asio::ip::address_v4::loopback(), port}); }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Everything until the peer closes (or the timeout passes).
  std::string read_to_end() {
    std::string out;
    char buffer[16384];
    while (true) {
      if (!readable_within(10s)) return out;
      boost::system::error_code error;
      auto n = socket_.read_some(asio::buffer(buffer), error);
      out.append(buffer, n);
      if (error) return out;
    }
  }
  // Exactly `count` bytes, or what arrived before the peer closed.
  std::string read_exactly(std::size_t count) {
    std::string out;
    char buffer[16384];
    while (out.size() < count && readable_within(10s)) {
      boost::system::error_code error;
      auto n = socket_.read_some(asio::buffer(buffer, std::min(sizeof buffer, count - out.size())), error);
      out.append(buffer, n);
      if (error) break;
    }
    return out;
  }
  tcp::socket& socket() { return socket_; }

 private:
  bool readable_within(std::chrono::milliseconds timeout) {
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(timeout.count())) > 0;
  }

  asio::io_context io_;
  tcp::socket socket_;
};

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program with an argument vector (no shell) and collects its output.
inline ProcessResult run_process(const std::vector<std::string>& argv) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    ::poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[65536];
      auto n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// curl through the proxy: silent, no config file, with the given further arguments.
inline ProcessResult curl_via(const ProxyHarness& proxy, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/curl", "-q", "-sS", "--max-time", "20", "-x", proxy.url()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

}  // namespace norvanta::proxy::testing

#include <boost/asio/ssl.hpp>

namespace norvanta::proxy::testing {

// A throwaway self-signed certificate, by default for localhost and 127.0.0.1, made with the
// openssl tool.
struct ThrowawayCertificate {
  norvanta::testing::TempDir dir;
  std::string cert = (dir.path() / "cert.pem").string();
  std::string key = (dir.path() / "key.pem").string();

  explicit ThrowawayCertificate(const std::string& alt_names = "DNS:localhost,IP:127.0.0.1") {
    auto made = run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
                             "-subj", "/CN=localhost", "-addext", "subjectAltName=" + alt_names});
    if (made.exit_code != 0) throw std::runtime_error("openssl failed: " + made.err);
  }
};

// A loopback HTTPS origin that answers every request with 200 and the body "secure:{target}".
class TlsOrigin {
 public:
  explicit TlsOrigin(const ThrowawayCertificate& certificate) : acceptor_(pool_) {
    tls_.use_certificate_chain_file(certificate.cert);
    tls_.use_private_key_file(certificate.key, asio::ssl::context::pem);
    port_ = listen_on_loopback(acceptor_);
    asio::co_spawn(pool_, accept_loop(), asio::detached);
  }
  ~TlsOrigin() {
    pool_.stop();
    pool_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::make_strand(pool_), use_nothrow);
      if (error) co_return;
      asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_nothrow);
    if (handshake_error) co_return;
    BufferedStream<asio::ssl::stream<tcp::socket>&> reader(stream);
    auto head = co_await reader.read_head();
    if (!head) co_return;
    auto parsed = parse_request_head(*head);
    auto reply = ok_reply("secure:" + (parsed ? parsed->target : std::string("?")), "Connection: close\r\n");
    co_await asio::async_write(stream, asio::buffer(reply), use_nothrow);
    co_await stream.async_shutdown(use_nothrow);
  }

  asio::thread_pool pool_{2};
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace norvanta::proxy::testing

#include "websocket/frame.hpp"

#include <openssl/evp.h>

namespace norvanta::proxy::testing {

// The Sec-WebSocket-Accept value of a handshake key.
inline std::string websocket_accept(std::string_view key) {
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

// A WebSocket origin: accepts the upgrade (sending a greeting frame in the same segment as the
// 101 head), echoes data frames, answers pings with pongs and a close with a close, then closes.
// Keeps every byte it received and sent after the handshake.
class WebSocketEchoOrigin {
 public:
  WebSocketEchoOrigin() : acceptor_(pool_) {
    port_ = listen_on_loopback(acceptor_);
    asio::co_spawn(pool_, serve_one(), asio::detached);
  }
  ~WebSocketEchoOrigin() {
    pool_.stop();
    pool_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::string sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  static std::string frame(std::uint8_t first, std::string_view payload) {
    std::string out{static_cast<char>(first), static_cast<char>(payload.size())};
    return out + std::string(payload);
  }

 private:
  asio::awaitable<void> serve_one() {
    auto [error, socket] = co_await acceptor_.async_accept(use_nothrow);
    if (error) co_return;
    BufferedStream<tcp::socket> stream(std::move(socket));
    auto head = co_await stream.read_head();
    if (!head) co_return;
    auto parsed = parse_request_head(*head);
    std::string key;
    for (const auto& h : parsed->headers) {
      if (equals_ignore_case(h.name, "sec-websocket-key")) key = h.value;
    }
    auto greeting = frame(0x81, "welcome");
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\nSec-WebSocket-Protocol: echo\r\n\r\n" +
                        greeting;
    co_await asio::async_write(stream.stream(), asio::buffer(reply), use_nothrow);
    record_sent(greeting);
    websocket::Bytes pending;
    auto leftover = stream.take_buffered();
    pending.assign(leftover.begin(), leftover.end());
    while (true) {
      auto decoded = websocket::decode_frame(pending, 1 << 24);
      if (auto* frame_read = std::get_if<websocket::DecodedFrame>(&decoded)) {
        auto& f = frame_read->frame;
        record_received(f.raw);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(frame_read->consumed));
        std::string payload(f.payload.begin(), f.payload.end());
        std::uint8_t first = static_cast<std::uint8_t>((f.fin ? 0x80 : 0) | f.opcode);
        if (f.kind == websocket::WsFrameKind::Ping) first = 0x8a;
        auto echo = frame(first, payload);
        co_await asio::async_write(stream.stream(), asio::buffer(echo), use_nothrow);
        record_sent(echo);
        if (f.kind == websocket::WsFrameKind::Close) {
          boost::system::error_code ignored;
          stream.stream().shutdown(tcp::socket::shutdown_both, ignored);
          co_return;
        }
        continue;
      }
      char buffer[4096];
      auto [read_error, n] = co_await stream.stream().async_read_some(asio::buffer(buffer), use_nothrow);
      if (read_error) co_return;
      pending.insert(pending.end(), buffer, buffer + n);
    }
  }
  void record_sent(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    sent_.append(bytes);
  }
  void record_received(const websocket::Bytes& bytes) {
    std::lock_guard lock(mutex_);
    received_.append(bytes.begin(), bytes.end());
  }

  asio::thread_pool pool_{1};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;  // guards received_, sent_
  std::string received_;
  std::string sent_;
};

}  // namespace norvanta::proxy::testing
