#pragma once
// Starting the proxy: bind the loopback listener, build the context, spawn the accept loop and
// record the running proxy in the controller. The accept loop hands every accepted connection to
// its own task (on a loop of the connection threads, or a strand of its own) and closes new
// connections unanswered while paused.

#include "proxy/connection_threads.hpp"
#include "proxy/controller.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>

namespace norvanta::proxy {

struct ProxyStartOptions {
  std::uint16_t port = 0;  // 0 lets the system choose a free port
  Uuid session_id;
  engine::CaptureSinkHandle capture_sink;
  std::shared_ptr<RuleHook> rules;  // null: no rules
  std::optional<HttpsInspection> https_inspection;
  // The loops that carry the accepted connections, in turn; must outlive the proxy's connections.
  // Null: each connection runs on a strand of `runtime`.
  ConnectionThreads* connection_threads = nullptr;
  // Where uploads the origin takes more slowly than the client sends them are set aside, and how
  // long an origin may take none of one.
  UploadHolding upload_holding = {};
};

// Binds 127.0.0.1:{port} and starts serving on `runtime`. Fails with AlreadyRunning (checked
// before binding; two overlapping starts cannot both succeed), Bind or Io. Returns the bound
// address.
std::expected<boost::asio::ip::tcp::endpoint, ProxyServerError> start_proxy(ProxyController& controller,
                                                                            boost::asio::any_io_executor runtime,
                                                                            ProxyStartOptions options);

}  // namespace norvanta::proxy
