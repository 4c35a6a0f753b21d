// Start-up of the real executable: app-data directory, database, bridge line, exit status.

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace norvanta::shell {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::filesystem::path executable() {
  if (const char* dir = std::getenv("NORVANTA_BINARY_DIR")) return std::filesystem::path(dir) / "norvanta";
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / ".." / "norvanta";
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// The program running with its standard error on a pipe.
class Program {
 public:
  Program(const std::filesystem::path& data_dir, std::uint16_t port) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (!entry.starts_with("NORVANTA_DATA_DIR=") && !entry.starts_with("NORVANTA_BRIDGE_PORT=")) env_text.push_back(entry);
    }
    env_text.push_back("NORVANTA_DATA_DIR=" + data_dir.string());
    env_text.push_back("NORVANTA_BRIDGE_PORT=" + std::to_string(port));
    std::vector<char*> env;
    for (auto& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    const std::string path = executable().string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--headless"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, env.data()), 0) << path;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    stderr_fd_ = fds[0];
  }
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

std::string post(std::uint16_t port, const std::string& command, const std::string& body) {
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

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::string bridge_line(std::uint16_t port) {
  return "Norvanta: Browser Mode fallback available at http://127.0.0.1:" + std::to_string(port) +
         " (not opened automatically)\n";
}

TEST(Startup, CreatesItsFilesOwnerOnlyAndServesTheBridgeUntilTerminated) {
  testing::TempDir temp;
  const auto data_dir = temp.path() / "missing" / "parents" / "data";
  const std::uint16_t port = free_port();
  Program program(data_dir, port);
  EXPECT_EQ(program.read_line(), bridge_line(port));
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(mode_of(data_dir / "norvanta.sqlite3"), 0600u);
  const std::string created = post(port, "create_session", R"({"name":"a"})");
  EXPECT_TRUE(created.starts_with("HTTP/1.1 200")) << created;
  EXPECT_NE(created.find(R"("name":"a")"), std::string::npos) << created;
  EXPECT_EQ(program.wait_exit(SIGTERM), 0);

  // A second start opens the same database and finds the session.
  Program again(data_dir, port);
  EXPECT_EQ(again.read_line(), bridge_line(port));
  EXPECT_NE(post(port, "list_sessions", "{}").find(R"("name":"a")"), std::string::npos);
  EXPECT_EQ(again.wait_exit(SIGINT), 0);
}

TEST(Startup, KeepsRunningWhenTheBridgePortIsTaken) {
  testing::TempDir temp;
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t port = taken.local_endpoint().port();
  Program program(temp.path(), port);
  EXPECT_EQ(program.read_line(), "Norvanta: browser bridge could not bind 127.0.0.1:" + std::to_string(port) +
                                     ": Address already in use (os error 98)\n");
  EXPECT_EQ(program.wait_exit(SIGTERM), 0);
}

struct FailureCase {
  const char* name;
  void (*prepare)(const std::filesystem::path& data_dir);
  const char* expected_line;
};

TEST(Startup, EndsWithStatus101WhenItCannotStart) {
  const FailureCase cases[] = {
      {"data file is not a database",
       [](const std::filesystem::path& dir) {
         std::filesystem::create_directories(dir);
         std::ofstream(dir / "norvanta.sqlite3") << std::string(4096, 'x');
       },
       "failed to open local Norvanta database: file is not a database\n"},
      {"app-data path lies below a file",
       [](const std::filesystem::path& dir) {
         std::filesystem::create_directories(dir.parent_path().parent_path());
         std::ofstream(dir.parent_path()) << "a file";
       },
       "could not create app data directory: Not a directory (os error 20)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const auto data_dir = temp.path() / "parent" / "data";
    c.prepare(data_dir);
    Program program(data_dir, free_port());
    EXPECT_EQ(program.read_line(), c.expected_line);
    EXPECT_EQ(program.wait_exit(), 101);
  }
}

}  // namespace
}  // namespace norvanta::shell
