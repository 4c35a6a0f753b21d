#pragma once
// The real executable run by the shell's tests: started with a data directory and a bridge port of
// the test's own, its standard error read line by line, its end awaited; and the bridge reached as
// a client reaches it.

#include "core/json_text.hpp"
#include "support/eventually.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace norvanta::shell {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline std::filesystem::path executable() {
  if (const char* dir = std::getenv("NORVANTA_BINARY_DIR")) return std::filesystem::path(dir) / "norvanta";
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / ".." / "norvanta";
}

inline std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// How a test starts the program: its file, arguments and the environment changed from the test's
// own (a value of nullopt removes the variable).
struct Launch {
  std::filesystem::path file = executable();
  std::vector<std::string> args = {"--headless"};
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  std::optional<std::filesystem::path> working_dir = std::nullopt;  // none: the test's own
};

// The test's own environment with `changes` applied.
inline std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const bool changed = std::ranges::any_of(changes, [&](const auto& c) { return entry.starts_with(c.first + "="); });
    if (!changed) env.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

// The program running with its standard error on a pipe.
class Program {
 public:
  Program(const std::filesystem::path& data_dir, std::uint16_t port, Launch launch = {}) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (launch.working_dir) posix_spawn_file_actions_addchdir_np(&actions, launch.working_dir->c_str());
    launch.env.emplace_back("NORVANTA_DATA_DIR", data_dir.string());
    launch.env.emplace_back("NORVANTA_BRIDGE_PORT", std::to_string(port));
    std::vector<std::string> env_text = environment_with(launch.env);
    std::vector<char*> env;
    for (auto& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    std::string path = launch.file.string();
    std::vector<char*> argv{path.data()};
    for (auto& arg : launch.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), env.data()), 0) << path;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    stderr_fd_ = fds[0];
  }
  pid_t pid() const { return pid_; }

  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stderr_fd_);
  }

  // Standard error up to and including the first line end (or until the program ends).
  std::string read_line(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{stderr_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char c;
      if (::read(stderr_fd_, &c, 1) != 1) break;
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }

  // What the program has said on standard error and nobody read yet, and whether it still runs:
  // for the message of a failure.
  std::string state_now() {
    std::string said;
    char chunk[4096];
    pollfd pfd{stderr_fd_, POLLIN, 0};
    while (::poll(&pfd, 1, 0) > 0) {
      const ssize_t got = ::read(stderr_fd_, chunk, sizeof chunk);
      if (got <= 0) break;
      said.append(chunk, static_cast<std::size_t>(got));
    }
    if (!exited_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
    return std::string(exited_ ? "ended" : "still running") + "; standard error since: \"" + said + "\"";
  }

  // The exit status after `signal` (0: none sent), or -1 when it did not end in time.
  int wait_exit(int signal = 0) {
    if (signal != 0) ::kill(pid_, signal);
    int status = 0;
    const bool ended = testing::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  bool exited_ = false;
};

inline std::string post(std::uint16_t port, const std::string& command, const std::string& body) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  const std::string request = "POST /api/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  asio::write(socket, asio::buffer(request));
  std::string response;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(response), ec);
  return response;
}

// The first line of a start whose bridge listens on `port`, with its data in `data_dir`.
inline std::string startup_line(std::uint16_t port, const std::filesystem::path& data_dir) {
  return "Norvanta: interface at http://127.0.0.1:" + std::to_string(port) + " · data directory " +
         data_dir.string() + " · press Ctrl+C to stop\n";
}

inline Json post_json(std::uint16_t port, const std::string& command, const Json& body) {
  const std::string response = post(port, command, body.dump());
  const std::size_t start = response.find("\r\n\r\n");
  return Json::parse(start == std::string::npos ? "" : response.substr(start + 4), nullptr, false);
}

}  // namespace norvanta::shell
