#pragma once
// Helpers shared by the tls tests: running a real program and reading its output, reading
// certificates from files, verifying a leaf against an authority, and a TLS handshake between a
// server and a client on a loopback socket.

#include "support/process.hpp"
#include "tls/certificate.hpp"
#include "tls/openssl_handles.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


namespace norvanta::tls::test_support {

// Runs `argv` (argv[0] an absolute path) and returns what it wrote to standard output. Fails the
// test when it exits with a non-zero status.
inline std::string run_program(const std::vector<std::string>& argv) {
  const auto result = norvanta::testing::run_process(argv);
  EXPECT_EQ(result.exit_code, 0) << argv[0] << " failed: " << result.err;
  return result.out;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

inline X509Ptr certificate_from_pem(const std::string& pem) {
  auto bio = memory_bio(pem);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Verifies `leaf` against `authority` as the only trust anchor, for `host` when it is given.
inline bool verifies(X509* leaf, X509* authority, const std::string& host = {}) {
  X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), authority);
  X509StoreCtxPtr context(X509_STORE_CTX_new());
  X509_STORE_CTX_init(context.get(), store.get(), leaf, nullptr);
  if (!host.empty()) X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(context.get()), host.c_str(), 0);
  const bool ok = X509_verify_cert(context.get()) == 1;
  ERR_clear_error();
  return ok;
}

// A client context that trusts only `authority`.
inline SharedTlsContext client_context_trusting(X509* authority) {
  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), authority);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  return std::make_shared<boost::asio::ssl::context>(context.release());
}

// What each side of a handshake saw. The server's fields are written by the server thread into
// its own copy and joined in only after that thread ended; `inspect_client` runs on the caller's
// thread and writes the client's fields. No field is written by both.
struct HandshakeOutcome {
  boost::system::error_code server;
  boost::system::error_code client;
  std::string server_name_seen;  // the SNI the server received
  std::string client_protocol;
  std::string client_cipher;
  std::string client_peer_subject;  // the subject of the certificate the client was shown
  bool ok() const { return !server && !client; }
};

// One TLS handshake over a loopback connection. `prepare_client` runs on the client's SSL before
// the handshake (set the host check, SNI, ...); `inspect_client` after it.
inline HandshakeOutcome loopback_handshake(const SharedTlsContext& server_context,
                                           const SharedTlsContext& client_context,
                                           const std::function<void(SSL*)>& prepare_client,
                                           const std::function<void(SSL*, HandshakeOutcome&)>& inspect_client = {}) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto endpoint = acceptor.local_endpoint();
  struct ServerSide {
    boost::system::error_code error;
    std::string name_seen;
  } server_side;
  std::thread server([&acceptor, &server_context, &server_side] {
    asio::io_context server_io;
    tcp::socket socket(server_io);
    acceptor.accept(socket);
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *server_context);
    stream.handshake(asio::ssl::stream_base::server, server_side.error);
    if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
      server_side.name_seen = name;
    }
    if (!server_side.error) {
      boost::system::error_code ignored;
      stream.shutdown(ignored);
    }
  });
  HandshakeOutcome outcome;
  tcp::socket socket(io);
  socket.connect(endpoint);
  {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *client_context);
    if (prepare_client) prepare_client(stream.native_handle());
    stream.handshake(asio::ssl::stream_base::client, outcome.client);
    if (!outcome.client && inspect_client) inspect_client(stream.native_handle(), outcome);
    // Closing the client wakes a server still waiting for a handshake message.
  }
  server.join();
  outcome.server = server_side.error;
  outcome.server_name_seen = std::move(server_side.name_seen);
  return outcome;
}

}  // namespace norvanta::tls::test_support
