#pragma once
// Helpers shared by the tls tests: running a real program and reading its output, reading
// certificates from files, verifying a leaf against an authority, and a TLS handshake between a
// server and a client on a loopback socket.

#include "tls/certificate.hpp"
#include "tls/openssl_handles.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace norvanta::tls::test_support {

// Runs `argv` (argv[0] an absolute path) and returns what it wrote to standard output; standard
// error is discarded. Fails the test when it cannot be run or exits with a non-zero status.
inline std::string run_program(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " failed";
  return output;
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

struct HandshakeOutcome {
  boost::system::error_code server;
  boost::system::error_code client;
  std::string server_name_seen;  // the SNI the server received
  std::string client_protocol;
  std::string client_cipher;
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
  HandshakeOutcome outcome;
  std::thread server([&] {
    asio::io_context server_io;
    tcp::socket socket(server_io);
    acceptor.accept(socket);
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *server_context);
    stream.handshake(asio::ssl::stream_base::server, outcome.server);
    if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
      outcome.server_name_seen = name;
    }
    if (!outcome.server) {
      boost::system::error_code ignored;
      stream.shutdown(ignored);
    }
  });
  tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());
  {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *client_context);
    if (prepare_client) prepare_client(stream.native_handle());
    stream.handshake(asio::ssl::stream_base::client, outcome.client);
    if (!outcome.client && inspect_client) inspect_client(stream.native_handle(), outcome);
    // Closing the client wakes a server still waiting for a handshake message.
  }
  server.join();
  return outcome;
}

}  // namespace norvanta::tls::test_support
