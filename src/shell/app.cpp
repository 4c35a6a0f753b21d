#include "shell/app.hpp"

#include "bridge/bridge_server.hpp"
#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "platform/app_paths.hpp"
#include "shell/shutdown.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

namespace norvanta::shell {
namespace {

constexpr int kStartupFailureStatus = 101;

int fail_startup(std::string_view what, std::string_view error) {
  const std::string line = fmt::format("{}: {}\n", what, error);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return kStartupFailureStatus;
}

// The bridge port: NORVANTA_BRIDGE_PORT when set (tests choose a free one), else 47811.
std::expected<std::uint16_t, std::string> bridge_port() {
  const char* text = std::getenv("NORVANTA_BRIDGE_PORT");
  if (text == nullptr || *text == '\0') return bridge::kDefaultBridgePort;
  const std::string_view value(text);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (ec != std::errc() || end != value.data() + value.size())
    return std::unexpected(fmt::format("`{}` is not a port number", value));
  return port;
}

}  // namespace

int run(int argc, char** argv) {
  // The desktop window is not built on this platform yet: with or without a display (and with
  // --headless) the program runs headless, serving the browser bridge until SIGINT or SIGTERM.
  (void)argc;
  (void)argv;

  const auto port = bridge_port();
  if (!port) return fail_startup("invalid NORVANTA_BRIDGE_PORT", port.error());

  const auto app_data_dir = platform::resolve_app_data_dir();
  if (!app_data_dir)
    return fail_startup("could not resolve app data directory", "neither NORVANTA_DATA_DIR, XDG_DATA_HOME nor HOME is set");
  if (auto created = platform::create_private_directory(*app_data_dir); !created)
    return fail_startup("could not create app data directory", created.error());

  boost::asio::io_context runtime;
  // Set before anything is announced, so that a signal sent after the bridge line always stops
  // the program in order.
  boost::asio::signal_set signals(runtime, SIGINT, SIGTERM);
  std::shared_ptr<commands::AppState> app;  // set once built; the handler runs on the runtime
  signals.async_wait([&runtime, &app](const boost::system::error_code& error, int) {
    if (error || !app) {
      runtime.stop();
      return;
    }
    boost::asio::co_spawn(runtime, finish_exchanges_in_progress(*app, kShutdownGrace),
                          [&runtime](std::exception_ptr) { runtime.stop(); });
  });

  auto state = commands::new_app_state(*app_data_dir, runtime.get_executor());
  if (!state) return fail_startup("failed to open local Norvanta database", state.error());
  app = *state;

  // A bridge that cannot bind has reported itself; the application keeps running without it.
  (void)bridge::start_browser_bridge(*state, commands::command_table(),
                                     {*port, {platform::resource_dir(), platform::executable_dir()}});

  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::jthread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&runtime] { runtime.run(); });
  runtime.run();
  threads.clear();
  return 0;
}

}  // namespace norvanta::shell
