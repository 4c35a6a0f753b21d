#include "shell/app.hpp"

#include "bridge/bridge_server.hpp"
#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "platform/app_paths.hpp"
#include "platform/open_file_limit.hpp"
#include "shell/app_context.hpp"
#include "shell/command_line.hpp"
#include "shell/heap_release.hpp"
#include "shell/shutdown.hpp"
#include "shell/window_launcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <pthread.h>

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace norvanta::shell {
namespace {

namespace asio = boost::asio;

constexpr int kStartupFailureStatus = 101;
// How often the heap release looks at the traffic; it releases after two quiet looks.
constexpr std::chrono::milliseconds kHeapReleaseInterval{1000};

void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int fail_startup(std::string_view what, std::string_view error) {
  write_line(fmt::format("{}: {}\n", what, error));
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

bool set_in_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool wants_window(const StartOptions& options) {
  if (options.headless) return false;
  return set_in_environment("DISPLAY") || set_in_environment("WAYLAND_DISPLAY");
}

void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

struct SetUp {
  std::shared_ptr<commands::AppState> state;
  std::optional<std::uint16_t> bridge_port;  // none when the bridge could not bind
};

// The line that tells whoever started the program from a terminal where the interface is, which
// data it works on and how to end it.
std::string startup_line(std::optional<std::uint16_t> bridge, const std::filesystem::path& data_dir) {
  const std::string interface = bridge ? fmt::format("interface at http://127.0.0.1:{} · ", *bridge) : "";
  return fmt::format("Norvanta: {}data directory {} · press Ctrl+C to stop\n", interface, data_dir.string());
}

// The setup every start runs once: app-data directory, state, bridge. A bridge that cannot bind has
// reported itself; a window keeps running without it.
std::expected<SetUp, int> setup_app(std::uint16_t port, asio::any_io_executor runtime) {
  const auto app_data_dir = platform::resolve_app_data_dir();
  if (!app_data_dir)
    return std::unexpected(fail_startup("could not resolve app data directory",
                                        "neither NORVANTA_DATA_DIR, XDG_DATA_HOME nor HOME is set"));
  if (auto created = platform::create_private_directory(*app_data_dir); !created)
    return std::unexpected(fail_startup("could not create app data directory", created.error()));
  auto state = commands::new_app_state(*app_data_dir, runtime);
  if (!state) return std::unexpected(fail_startup("failed to open local Norvanta database", state.error()));
  const auto bound = bridge::start_browser_bridge(*state, commands::command_table(),
                                                 {port, {platform::resource_dir(), platform::executable_dir()}});
  return SetUp{*state, bound ? std::optional(*bound) : std::nullopt};
}

// Worker threads of the runtime beside the thread that runs the event loop.
std::vector<std::jthread> start_workers(asio::io_context& runtime, unsigned count) {
  std::vector<std::jthread> threads;
  for (unsigned i = 0; i < count; ++i) threads.emplace_back([&runtime] { runtime.run(); });
  return threads;
}

// The runtime carries the bridge, the composer and the proxy's accept loop; the proxy's connections
// have loops of their own, one per processor.
unsigned runtime_threads() { return std::max(2u, std::thread::hardware_concurrency() / 2); }
unsigned connection_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

void set_termination_signals_blocked(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

int run(int argc, char** argv) {
  const CommandLine command_line = parse_command_line(argc, argv);
  if (std::holds_alternative<ShowHelp>(command_line)) {
    write_out(help_text());
    return 0;
  }
  if (const auto* usage = std::get_if<UsageError>(&command_line)) {
    write_line(fmt::format("{}\n\n{}", usage->message, help_text()));
    return kUsageErrorStatus;
  }
  const auto port = bridge_port();
  if (!port) return fail_startup("invalid NORVANTA_BRIDGE_PORT", port.error());
  const bool windowed = wants_window(std::get<StartOptions>(command_line));
  // Each proxied exchange holds two sockets; a failure leaves the limit as it was, which only
  // lowers how many clients the proxy can serve at once.
  if (auto raised = platform::raise_open_file_limit(); !raised) {
    write_line(fmt::format("Norvanta: could not raise the open file limit: {}\n", raised.error()));
  }

  TeardownDeadline teardown;  // first, so that it outlasts everything whose closing it bounds
  asio::io_context runtime;
  // The main thread's own loop, where the signals and the orderly stop run: neither waits for a
  // runtime whose threads are all busy with commands.
  asio::io_context stopping;
  std::optional<asio::signal_set> signals;
  std::shared_ptr<commands::AppState> app;  // set once built, before any thread runs the runtime
  const auto stop_on_signal = [&] {
    signals.emplace(stopping, SIGINT, SIGTERM);
    signals->async_wait([&stopping, &app](const boost::system::error_code& error, int) {
      // Exchanges under way finish (briefly) before the runtime stops, so none that answered is lost.
      if (!error && app) {
        app->stopping.stop();  // work on whole sessions and generated data end at their next step
        asio::co_spawn(stopping, finish_exchanges_in_progress(*app, kShutdownGrace), asio::detached);
      }
    });
  };
  // Set before anything is announced, so that a signal sent after the bridge line always stops
  // the program in order; a window holds the signals back until its loop takes them over.
  if (windowed) set_termination_signals_blocked(true);
  else stop_on_signal();

  // The state is registered and the bridge started before the window loads its page, so the page's
  // first command finds the state, and the bridge answers without waiting for the toolkit.
  auto setup = setup_app(*port, runtime.get_executor());
  if (!setup) return setup.error();
  app = setup->state;
  // Headless without the bridge nothing runs (see below): nothing to announce.
  if (setup->bridge_port || windowed) write_line(startup_line(setup->bridge_port, app->app_data_dir));
  // Ends before the state does: the connections still open on its loops go with them.
  proxy::ConnectionThreads connection_loops(connection_threads());
  app->connection_threads = &connection_loops;
  asio::co_spawn(runtime, release_heap_after_traffic(app, kHeapReleaseInterval), asio::detached);
  auto work = asio::make_work_guard(runtime);
  auto threads = start_workers(runtime, runtime_threads());
  // Once stopped: the runtime takes no more work, the connections close and the capture is stored
  // (here rather than when the state goes: a connection still waiting for room in the writer's
  // queue keeps the state alive). The commands still running then have a short while to end.
  // The deadline is armed first, so that it bounds the flush as well: a database that another
  // program keeps locked would hold the last records, and the end, for as long as it likes.
  const auto stop_everything = [&](int status) {
    teardown.arm(status, kTeardownGrace);
    app->stopping.stop();
    runtime.stop();
    connection_loops.stop();
    app->session_manager->flush();
    teardown.capture_stored();
    // No command body may still run once this returns: the program's statics go next. The runtime's
    // threads end first, as nothing they run waits; then the command threads finish.
    threads.clear();
    app->finish_command_threads();
    return status;
  };

  if (windowed) {
    const AppContext context = build_app_context(embedded_asset_table());
    const WindowHost host = make_window_host(context, {&commands::command_table(), app, runtime.get_executor()});
    const auto status = run_window(host);
    if (status && *status != kNoDisplay) {
      asio::co_spawn(stopping, finish_exchanges_in_progress(*app, kShutdownGrace), asio::detached);
      stopping.run();
      return stop_everything(*status);
    }
    write_line(status ? std::string("Norvanta: could not open the display, running headless\n")
                      : fmt::format("Norvanta: the window could not be loaded ({}), running headless\n", status.error()));
    stop_on_signal();
    set_termination_signals_blocked(false);
  }
  if (!setup->bridge_port) {
    // Without a window and without the bridge nothing could reach the program: it ends here.
    runtime.stop();
    return kStartupFailureStatus;
  }
  stopping.run();  // until a signal's orderly stop is over
  return stop_everything(0);
}

}  // namespace norvanta::shell
