#pragma once
// The browser bridge: a loopback HTTP/1.1 server that offers every command at
// POST /api/<command> and serves the built interface for every other GET.
//
// It answers only requests whose Host is 127.0.0.1:<port> or localhost:<port> and whose Origin,
// when present, is that same origin (others: 403 with the command error object), so that web
// pages and rebound DNS names cannot drive it.
//
// Standard-error lines: "Norvanta: browser bridge could not bind 127.0.0.1:{port}: {error}" when
// the bind fails, "Norvanta: browser bridge server stopped: {error}" should the server fail. The
// bound address is announced by the program's start-up line.

#include "bridge/static_files.hpp"
#include "commands/app_state.hpp"
#include "commands/command_table.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace norvanta::bridge {

inline constexpr std::uint16_t kDefaultBridgePort = 47811;

// The time a whole request body may take to arrive: a floor for any body and a time per byte of
// the command's body limit (a client slower than `min_bytes_per_second` for the largest body it
// may send is not served), so that a body trickled just fast enough never to stall cannot hold its
// connection without end. Past it the answer is 408 and the connection closes.
struct BodyDeadline {
  std::chrono::milliseconds floor = std::chrono::seconds(10);
  std::uint64_t min_bytes_per_second = 4 * 1024 * 1024;

  std::chrono::milliseconds for_limit(std::uint64_t limit_bytes) const {
    return floor + std::chrono::milliseconds(limit_bytes * 1000 / min_bytes_per_second);
  }
};

struct BridgeOptions {
  std::uint16_t port = kDefaultBridgePort;  // 0 picks a free port (tests)
  FrontendPaths frontend;
  // A request body that stops arriving for this long is abandoned and its connection closed.
  std::chrono::milliseconds body_stall_timeout = std::chrono::seconds(30);
  BodyDeadline body_deadline;
  // An answer sent in chunks whose reader takes nothing of a chunk for this long is ended.
  std::chrono::milliseconds answer_write_timeout = std::chrono::seconds(60);
};

// Binds 127.0.0.1:<port> and serves on the state's runtime until the runtime stops. Gives the
// bound port, or the bind error's text (already reported on standard error).
std::expected<std::uint16_t, std::string> start_browser_bridge(std::shared_ptr<commands::AppState> state,
                                                               const commands::CommandTable& table,
                                                               BridgeOptions options);

}  // namespace norvanta::bridge
