#pragma once
// An orderly end on SIGINT or SIGTERM: the proxy stops accepting, open connections take no further
// request, the exchanges already under way get a short grace period to finish, and only then does
// the runtime stop. What they hand the
// capture sink is written when the state goes (the writer stores its whole queue).

#include "commands/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace norvanta::shell {

inline constexpr std::chrono::milliseconds kShutdownGrace{3000};

// Stops and drains the proxy, then returns once no exchange is in progress or `grace` has passed.
boost::asio::awaitable<void> finish_exchanges_in_progress(commands::AppState& state, std::chrono::milliseconds grace);

}  // namespace norvanta::shell
