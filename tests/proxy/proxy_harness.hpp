#pragma once
// What the proxy's end-to-end tests stand on: a running proxy on a loopback port recording into a
// real session of a real (temporary) database, a local origin server (plain or TLS, HTTP and
// WebSocket), a blocking raw client, and curl through the proxy.

#include "engine/session_manager.hpp"
#include "proxy/buffered_stream.hpp"
#include "proxy/http_head.hpp"
#include "proxy/server.hpp"
#include "storage/database.hpp"
#include "storage/migrations.hpp"
#include "storage/session_repository.hpp"
#include "storage/traffic_loader.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/websocket_frames.hpp"
#include "tls/upstream.hpp"
#include "websocket/frame.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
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
  boost::asio::awaitable<void> wait_for_room() override { return next_->wait_for_room(); }
  engine::BodyBufferPool* body_buffers() override { return next_->body_buffers(); }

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

  // Waits until an exchange for `url` has started (the proxy has read its head); false after the timeout.
  bool started_exchange(const std::string& url, std::chrono::milliseconds timeout = 15s) {
    return wait_until([&](const std::vector<engine::CaptureEvent>& events) { return latest_started(events, url).has_value(); },
                      timeout);
  }

  // The id of the exchange started for `url` (the latest one), once it has completed or failed.
  std::optional<Uuid> finished_exchange(const std::string& url, std::chrono::milliseconds timeout = 15s) {
    std::optional<Uuid> id;
    const bool finished = wait_until(
        [&](const std::vector<engine::CaptureEvent>& events) {
          id = latest_started(events, url);
          if (!id) return false;
          for (const auto& event : events) {
            if (auto* c = std::get_if<engine::Completed>(&event); c && c->id == *id) return true;
            if (auto* f = std::get_if<engine::Failed>(&event); f && f->id == *id) return true;
          }
          return false;
        },
        timeout);
    return finished ? id : std::nullopt;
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
  static std::optional<Uuid> latest_started(const std::vector<engine::CaptureEvent>& events, const std::string& url) {
    std::optional<Uuid> id;
    for (const auto& event : events) {
      if (auto* started = std::get_if<engine::RequestStarted>(&event); started && started->url == url) id = started->id;
    }
    return id;
  }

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
    // The test's reads of its records use a read connection, opened on first use and kept: opened
    // here, before a test counts its descriptors, so that the count sees only the proxy's.
    { const auto warm = db.read(); }
    return session->id;
  }
};

// A running proxy on 127.0.0.1:{port chosen by the system}, recording into the store's session.
class ProxyHarness {
 public:
  explicit ProxyHarness(std::shared_ptr<RuleHook> rules = nullptr,
                        std::optional<HttpsInspection> inspection = std::nullopt, UploadHolding holding = {}) {
    sink = std::make_shared<RecordingSink>(std::make_shared<engine::SessionManager>(store.db));
    ProxyStartOptions options{0, store.session_id, sink, std::move(rules), std::move(inspection)};
    options.upload_holding = std::move(holding);
    auto started = start_proxy(controller, pool.get_executor(), std::move(options));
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

// Releases an origin's held uploads when the scope ends, however it ends (a failed assertion too):
// an upload the proxy still held would otherwise keep the proxy from stopping. Declared after the
// proxy, so that it goes first.
template <class Origin>
struct ReleaseUploadsOnExit {
  Origin& origin;
  ~ReleaseUploadsOnExit() { origin.release_uploads(); }
};

// The application's half of inspection: a certificate authority generated in a data directory of
// its own, the leaf cache over it, and origins verified against the system roots plus the roots
// given through NORVANTA_EXTRA_CA_FILE.
struct InspectionSetup {
  norvanta::testing::TempDir data;
  std::shared_ptr<tls::CaManager> ca = tls::new_ca_manager(data.path());
  std::shared_ptr<tls::LeafCertificateCache> leaves = std::make_shared<tls::LeafCertificateCache>(ca);

  HttpsInspection inspection(const std::string& extra_roots, std::vector<std::string> exclusions = {}) {
    if (!ca->is_loaded() && !ca->generate_ca()) throw std::runtime_error("could not generate the CA");
    norvanta::testing::ScopedEnvironment variable(std::string(tls::kExtraCaFileVariable), extra_roots);
    auto upstream = tls::upstream_client_config();
    if (!upstream) throw std::runtime_error(tls::display_tls_error(upstream.error()));
    return HttpsInspection{std::move(exclusions), ca, leaves, *upstream};
  }
  std::string ca_file() const { return ca->ca_cert_path().string(); }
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

// Bytes that differ from their neighbours, so a piece relayed twice, dropped or out of order
// cannot go unnoticed.
inline std::string patterned_bytes(std::size_t size, std::uint32_t seed = 1) {
  std::string out(size, '\0');
  for (auto& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 23);
  }
  return out;
}

inline std::string ok_reply(std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra_headers) +
         "\r\n" + std::string(body);
}

// A blocking client socket with a read timeout, for byte-exact exchanges with the proxy.
class RawClient {
 public:
  // How long a read waits for the next bytes before it gives up: generous, so that a loaded
  // machine relaying a large body is not taken for a hang.
  static constexpr std::chrono::seconds kSilenceLimit{30};

  explicit RawClient(std::uint16_t port) : socket_(io_) { socket_.connect({asio::ip::address_v4::loopback(), port}); }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Everything until the peer closes (or the timeout passes).
  std::string read_to_end() {
    std::string out;
    char buffer[16384];
    while (true) {
      if (!readable_within(kSilenceLimit)) return out;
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
    while (out.size() < count && readable_within(kSilenceLimit)) {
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

using norvanta::testing::ProcessResult;
using norvanta::testing::run_process;

// curl through the proxy: silent, no config file, with the given further arguments. The time limit
// only stops a hang: a 10 MiB body on a loaded CI machine can take well over 20 s.
inline ProcessResult curl_via(const ProxyHarness& proxy, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/curl", "-q", "-sS", "--max-time", "90", "-x", proxy.url()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}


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


// The TLS side of a loopback origin that serves this throwaway certificate; none without one.
inline std::optional<asio::ssl::context> origin_tls(const ThrowawayCertificate* certificate) {
  if (!certificate) return std::nullopt;
  std::optional<asio::ssl::context> tls(std::in_place, asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(certificate->cert);
  tls->use_private_key_file(certificate->key, asio::ssl::context::pem);
  return tls;
}

// An origin's accept loop, until its acceptor closes: each connection is handed to `serve` as a
// shared tcp::socket, or with `tls` as a shared TLS stream once its handshake is complete. With
// `before_handshake` each TLS connection awaits it before it answers the proxy's handshake.
template <class Serve>
asio::awaitable<void> accept_and_serve(tcp::acceptor& acceptor, asio::ssl::context* tls, Serve serve,
                                       std::function<asio::awaitable<void>()> before_handshake = {}) {
  using TlsStream = asio::ssl::stream<tcp::socket>;
  auto handshake_then_serve = [](std::shared_ptr<TlsStream> stream, Serve serve,
                                 std::function<asio::awaitable<void>()> before) -> asio::awaitable<void> {
    if (before) co_await before();
    auto [error] = co_await stream->async_handshake(asio::ssl::stream_base::server, use_nothrow);
    if (!error) co_await serve(std::move(stream));
  };
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(use_nothrow);
    if (error) co_return;
    if (!tls) {
      asio::co_spawn(acceptor.get_executor(), serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
      continue;
    }
    auto stream = std::make_shared<TlsStream>(std::move(socket), *tls);
    asio::co_spawn(acceptor.get_executor(), handshake_then_serve(std::move(stream), serve, before_handshake), asio::detached);
  }
}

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

// The 101 answer to a WebSocket upgrade request (with the subprotocol "echo" and `extra_headers`,
// each line ending in CRLF), followed in the same write by `first_frames`; a LocalOrigin then
// echoes the frames that follow.
inline std::string websocket_upgrade_reply(const OriginRequest& request, std::string_view first_frames = "",
                                           std::string_view extra_headers = "") {
  std::string key;
  for (const auto& h : request.parsed.headers) {
    if (equals_ignore_case(h.name, "sec-websocket-key")) key = h.value;
  }
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         websocket_accept(key) + "\r\nSec-WebSocket-Protocol: echo\r\n" + std::string(extra_headers) + "\r\n" +
         std::string(first_frames);
}

// A loopback origin, plain HTTP or HTTPS with a throwaway certificate, answering every request of
// a keep-alive connection through a handler. After a "101" reply it speaks WebSocket: it echoes
// each frame unmasked with its FIN and RSV1 bits and opcode (a ping with a pong) until it has
// echoed a close, then closes. A connection the handler closes ends without a TLS close alert, as
// many servers do.
// Keeps every request, and the WebSocket bytes it received and sent after the handshake head.
class LocalOrigin {
 public:
  explicit LocalOrigin(OriginHandler handler) : handler_(std::move(handler)), acceptor_(pool_) { listen(); }
  LocalOrigin(const ThrowawayCertificate& certificate, OriginHandler handler)
      : handler_(std::move(handler)), acceptor_(pool_) {
    tls_.emplace(asio::ssl::context::tls_server);
    tls_->use_certificate_chain_file(certificate.cert);
    tls_->use_private_key_file(certificate.key, asio::ssl::context::pem);
    listen();
  }
  ~LocalOrigin() {
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    pool_.stop();
    pool_.join();
  }
  LocalOrigin(const LocalOrigin&) = delete;
  LocalOrigin& operator=(const LocalOrigin&) = delete;

  std::uint16_t port() const { return port_; }
  // "localhost:{port}" over TLS (the name the certificate holds), "127.0.0.1:{port}" otherwise.
  std::string authority() const { return std::string(tls_ ? "localhost:" : "127.0.0.1:") + std::to_string(port_); }
  std::string url(std::string_view path = "/") const {
    return std::string(tls_ ? "https://" : "http://") + authority() + std::string(path);
  }
  std::vector<OriginRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Connections accepted (over TLS: with a completed handshake).
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  std::string websocket_received() const {
    std::lock_guard lock(mutex_);
    return websocket_received_;
  }
  std::string websocket_sent() const {
    std::lock_guard lock(mutex_);
    return websocket_sent_;
  }

 private:
  using TlsStream = asio::ssl::stream<tcp::socket>;

  void listen() {
    port_ = listen_on_loopback(acceptor_);
    asio::co_spawn(pool_, accept_loop(), asio::detached);
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::make_strand(pool_), use_nothrow);
      if (error) co_return;
      asio::co_spawn(socket.get_executor(), start(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> start(tcp::socket socket) {
    if (!tls_) {
      count_connection();
      co_await serve(socket, socket);
      co_return;
    }
    TlsStream stream(std::move(socket), *tls_);
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_nothrow);
    if (handshake_error) co_return;
    count_connection();
    co_await serve(stream, stream.next_layer());
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& socket) {
    BufferedStream<Stream&> reader(stream);
    while (true) {
      auto next = co_await read_origin_request(reader);
      if (!next) co_return;
      OriginRequest request = std::move(*next);
      bool close = has_connection_close(request.parsed.headers);
      auto reply = handler_(request, close);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      auto [error, n] = co_await asio::async_write(stream, asio::buffer(reply), use_nothrow);
      if (error) co_return;
      if (reply.starts_with("HTTP/1.1 101")) {
        record(websocket_sent_, std::string_view(reply).substr(reply.find("\r\n\r\n") + 4));
        co_await echo_frames(stream, reader.take_buffered());
        close = true;
      }
      if (close) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
        co_return;
      }
    }
  }

  template <class Stream>
  asio::awaitable<void> echo_frames(Stream& stream, std::string already_read) {
    websocket::FrameReader<Stream> frames(stream, already_read, 1 << 24);
    while (true) {
      auto frame = co_await frames.next();
      if (!frame) co_return;
      record(websocket_received_, std::string_view(reinterpret_cast<const char*>(frame->raw.data()), frame->raw.size()));
      auto first = static_cast<std::uint8_t>((frame->fin ? 0x80 : 0) | (frame->rsv1 ? 0x40 : 0) | frame->opcode);
      if (frame->kind == websocket::WsFrameKind::Ping) first = 0x8a;
      const auto echo = norvanta::testing::server_frame(
          first, std::string_view(reinterpret_cast<const char*>(frame->payload.data()), frame->payload.size()));
      auto [error, n] = co_await asio::async_write(stream, asio::buffer(echo), use_nothrow);
      if (error) co_return;
      record(websocket_sent_, echo);
      if (frame->kind == websocket::WsFrameKind::Close) co_return;
    }
  }

  void count_connection() {
    std::lock_guard lock(mutex_);
    ++connections_;
  }
  void record(std::string& into, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    into.append(bytes);
  }

  OriginHandler handler_;
  asio::thread_pool pool_{2};
  std::optional<asio::ssl::context> tls_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;  // guards requests_, connections_, websocket_received_, websocket_sent_
  std::vector<OriginRequest> requests_;
  int connections_ = 0;
  std::string websocket_received_;
  std::string websocket_sent_;
};

// The reply of a TLS origin in the tunnel tests: 200 with the body "secure:{target}", then close.
inline std::string secure_reply(const OriginRequest& request, bool& close) {
  close = true;
  return ok_reply("secure:" + request.parsed.target, "Connection: close\r\n");
}

}  // namespace norvanta::proxy::testing
