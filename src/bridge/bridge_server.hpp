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

struct BridgeOptions {
  std::uint16_t port = kDefaultBridgePort;  // 0 picks a free port (tests)
  FrontendPaths frontend;
  // A request body that stops arriving for this long is abandoned and its connection closed.
  std::chrono::milliseconds body_stall_timeout = std::chrono::seconds(30);
};

// Binds 127.0.0.1:<port> and serves on the state's runtime until the runtime stops. Gives the
// bound port, or the bind error's text (already reported on standard error).
std::expected<std::uint16_t, std::string> start_browser_bridge(std::shared_ptr<commands::AppState> state,
                                                               const commands::CommandTable& table,
                                                               BridgeOptions options);

}  // namespace norvanta::bridge
