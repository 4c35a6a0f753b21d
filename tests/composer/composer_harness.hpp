#pragma once
// What the composer's end-to-end tests stand on: a scripted loopback origin that records the raw
// bytes of each request it receives, and the real program state behind a real browser bridge on a
// loopback port (the bridge tests' harness).

#include "bridge/bridge_harness.hpp"
#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "core/json_text.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvanta::composer::testing {

using namespace std::chrono_literals;

inline int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Waits for `fd` to become readable, up to `timeout`; false on timeout.
inline bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

// One request read whole: the head and, with Content-Length, the body.
inline std::string read_http_request(int fd, const std::atomic<bool>& stopping) {
  std::string data;
  char buffer[65536];
  std::size_t wanted = std::string::npos;
  while (!stopping) {
    if (wanted == std::string::npos) {
      if (auto end = data.find("\r\n\r\n"); end != std::string::npos) {
        wanted = end + 4;
        std::string head = data.substr(0, end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          wanted += std::stoull(head.substr(at + 17));
        }
      }
    }
    if (wanted != std::string::npos && data.size() >= wanted) break;
    if (!wait_readable(fd, 100ms)) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// A loopback origin answering each request with what `respond` returns; none keeps the
// connection open without answering until the origin stops.
class LocalOrigin {
 public:
  using Responder = std::function<std::optional<std::string>(const std::string& raw_request)>;

  explicit LocalOrigin(Responder respond) : respond_(std::move(respond)) {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalOrigin() {
    stopping_ = true;
    thread_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

  // "HTTP/1.1 {status}\r\n{headers}Content-Length: n\r\n\r\n{body}"
  static std::string response(std::string status_line, std::string headers, std::string body) {
    return "HTTP/1.1 " + status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void serve() {
    while (!stopping_) {
      if (!wait_readable(listener_, 100ms)) continue;
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      workers_.emplace_back([this, client] { answer(client); });
    }
  }

  void answer(int client) {
    std::string raw = read_http_request(client, stopping_);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(raw);
    }
    arrived_.notify_all();
    auto reply = respond_(raw);
    if (reply) {
      ::send(client, reply->data(), reply->size(), MSG_NOSIGNAL);
    } else {
      while (!stopping_) {
        if (wait_readable(client, 100ms)) {
          char byte;
          if (::recv(client, &byte, 1, 0) <= 0) break;
        }
      }
    }
    ::close(client);
  }

  Responder respond_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;  // touched by the serving thread only, joined after it
  mutable std::mutex mutex_;          // guards requests_
  std::condition_variable arrived_;
  std::vector<std::string> requests_;
};

using bridge::testing::BridgeHarness;
using bridge::testing::BridgeReply;

}  // namespace norvanta::composer::testing
