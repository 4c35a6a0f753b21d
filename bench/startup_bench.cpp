// Start-up to a bridge that answers (budget: under 300 ms on an existing database).
//
// Each iteration starts the real executable on a database that a first start created and filled
// with one session, and measures until POST /api/get_proxy_status on the bridge answers 200; then
// it ends the program with SIGTERM. "headless" starts with --headless; "windowed" (only when
// DISPLAY is set, e.g. under Xvfb) opens the window first, as a desktop start does. The reference
// beside them is the bare cost of starting and reaping a process (/bin/true).

#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace norvanta {
namespace {

using Clock = std::chrono::steady_clock;

std::string executable() {
  const char* bin = std::getenv("NORVANTA_BIN");
  return bin ? bin : NORVANTA_EXECUTABLE;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One POST to the bridge; true when it answered 200.
bool bridge_answers(std::uint16_t port, const std::string& command, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "POST /api/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char head[16] = {};
      ok = ::recv(fd, head, sizeof head - 1, MSG_WAITALL) > 0 && std::string(head).starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

pid_t start(const std::string& file, const std::vector<std::string>& args, const std::string& data_dir,
            std::uint16_t port) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("NORVANTA_DATA_DIR=" + data_dir);
  env_text.push_back("NORVANTA_BRIDGE_PORT=" + std::to_string(port));
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text{file};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, file.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Polls the bridge until it answers; false after 10 s.
bool wait_for_bridge(std::uint16_t port) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (bridge_answers(port, "get_proxy_status", "{}")) return true;
    ::usleep(500);
  }
  return false;
}

// An existing database: created by a first start, with one stored session.
const std::string& existing_database_dir() {
  static testing::TempDir dir;
  static const bool prepared = [] {
    const std::uint16_t port = free_port();
    const pid_t pid = start(executable(), {"--headless"}, dir.path().string(), port);
    const bool ok = wait_for_bridge(port) && bridge_answers(port, "create_session", R"({"name":"existing"})");
    stop(pid);
    return ok;
  }();
  static const std::string path = prepared ? dir.path().string() : std::string();
  return path;
}

void BM_StartupToAnsweringBridge(benchmark::State& state, std::vector<std::string> args) {
  if (args.empty() && std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY: run under Xvfb for the windowed start");
    return;
  }
  const std::string& data_dir = existing_database_dir();
  if (data_dir.empty()) {
    state.SkipWithError("the first start did not answer");
    return;
  }
  for (auto _ : state) {
    const std::uint16_t port = free_port();
    const auto began = Clock::now();
    const pid_t pid = start(executable(), args, data_dir, port);
    const bool answered = wait_for_bridge(port);
    const auto elapsed = Clock::now() - began;
    stop(pid);
    if (!answered) {
      state.SkipWithError("the bridge did not answer");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}

void BM_ProcessStartReference(benchmark::State& state) {
  for (auto _ : state) {
    const auto began = Clock::now();
    const pid_t pid = start("/bin/true", {}, "/nonexistent", 0);
    ::waitpid(pid, nullptr, 0);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
  }
}

BENCHMARK_CAPTURE(BM_StartupToAnsweringBridge, headless, std::vector<std::string>{"--headless"})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_StartupToAnsweringBridge, windowed, std::vector<std::string>{})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_ProcessStartReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace norvanta

BENCHMARK_MAIN();
