// Start-up of the real executable: app-data directory, database, bridge line, exit status.

#include "core/json_text.hpp"
#include "support/ci.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>

#include <sqlite3.h>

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
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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

// How a test starts the program: its file, arguments and the environment changed from the test's
// own (a value of nullopt removes the variable).
struct Launch {
  std::filesystem::path file = executable();
  std::vector<std::string> args = {"--headless"};
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  std::optional<std::filesystem::path> working_dir = std::nullopt;  // none: the test's own
};

// The test's own environment with `changes` applied.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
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

// The first line of a start whose bridge listens on `port`, with its data in `data_dir`.
std::string startup_line(std::uint16_t port, const std::filesystem::path& data_dir) {
  return "Norvanta: interface at http://127.0.0.1:" + std::to_string(port) + " · data directory " +
         data_dir.string() + " · press Ctrl+C to stop\n";
}

TEST(Startup, CreatesItsFilesOwnerOnlyAndServesTheBridgeUntilTerminated) {
  testing::TempDir temp;
  const auto data_dir = temp.path() / "missing" / "parents" / "data";
  const std::uint16_t port = free_port();
  Program program(data_dir, port);
  EXPECT_EQ(program.read_line(), startup_line(port, data_dir));
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(mode_of(data_dir / "norvanta.sqlite3"), 0600u);
  const std::string created = post(port, "create_session", R"({"name":"a"})");
  EXPECT_TRUE(created.starts_with("HTTP/1.1 200")) << created;
  EXPECT_NE(created.find(R"("name":"a")"), std::string::npos) << created;
  EXPECT_EQ(program.wait_exit(SIGTERM), 0);

  // A second start opens the same database and finds the session.
  Program again(data_dir, port);
  EXPECT_EQ(again.read_line(), startup_line(port, data_dir));
  EXPECT_NE(post(port, "list_sessions", "{}").find(R"("name":"a")"), std::string::npos);
  EXPECT_EQ(again.wait_exit(SIGINT), 0);
}

// A relative data directory is taken as a plain folder name, even one that reads like an SQLite URI
// ("file:x?mode=ro" would open a read-only database "x").
TEST(Startup, OpensARelativeDataDirectoryThatLooksLikeAUriAsAPlainFolder) {
  testing::TempDir temp;
  const std::uint16_t port = free_port();
  Program program("file:x?mode=ro", port, {.working_dir = temp.path()});
  EXPECT_EQ(program.read_line(), startup_line(port, temp.path() / "file:x?mode=ro"));
  const std::string created = post(port, "create_session", R"({"name":"plain"})");
  EXPECT_TRUE(created.starts_with("HTTP/1.1 200")) << created;
  EXPECT_TRUE(std::filesystem::is_regular_file(temp.path() / "file:x?mode=ro" / "norvanta.sqlite3"));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "x"));
  // The diagnostics name the file that was opened, wherever the program was started from.
  const std::string diagnostics = post(port, "get_diagnostics", "{}");
  const std::string opened = (temp.path() / "file:x?mode=ro" / "norvanta.sqlite3").string();
  EXPECT_NE(diagnostics.find("\"database_path\":\"" + opened + "\""), std::string::npos) << diagnostics;
  EXPECT_EQ(program.wait_exit(SIGTERM), 0);
}

// Headless, the bridge is the only way in: without it the program says why and ends.
TEST(Startup, EndsHeadlessWhenTheBridgePortIsTaken) {
  testing::TempDir temp;
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t port = taken.local_endpoint().port();
  Program program(temp.path(), port);
  EXPECT_EQ(program.read_line(), "Norvanta: browser bridge could not bind 127.0.0.1:" + std::to_string(port) +
                                     ": Address already in use (os error 98)\n");
  EXPECT_EQ(program.wait_exit(), 101);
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

Json post_json(std::uint16_t port, const std::string& command, const Json& body) {
  const std::string response = post(port, command, body.dump());
  const std::size_t start = response.find("\r\n\r\n");
  return Json::parse(start == std::string::npos ? "" : response.substr(start + 4), nullptr, false);
}

TEST(Startup, RunsHeadlessWhenThereIsNoDisplayToOpen) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    const char* next_line;  // after the bridge line
  } cases[] = {
      {"neither DISPLAY nor WAYLAND_DISPLAY", {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, nullptr},
      {"a display that cannot be opened",
       {{"DISPLAY", ":65000"}, {"WAYLAND_DISPLAY", std::nullopt}, {"GDK_BACKEND", std::nullopt}},
       "Norvanta: could not open the display, running headless\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const std::uint16_t port = free_port();
    Program program(temp.path(), port, {.args = {}, .env = c.env});
    EXPECT_EQ(program.read_line(), startup_line(port, temp.path()));
    if (c.next_line != nullptr) {
      EXPECT_EQ(program.read_line(), c.next_line);
    }
    EXPECT_EQ(post_json(port, "get_proxy_status", Json::object())["state"], "STOPPED");
    EXPECT_EQ(program.wait_exit(SIGTERM), 0);
  }
}

// What a run that should end by itself printed, and how it ended.
struct Finished {
  std::string out;
  std::string err;
  int status = -1;  // -1: still running after the deadline (then killed)
};

Finished run_to_end(const std::vector<std::string>& args, const std::filesystem::path& data_dir) {
  int out_fds[2];
  int err_fds[2];
  EXPECT_EQ(::pipe(out_fds), 0);
  EXPECT_EQ(::pipe(err_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fds[1], STDERR_FILENO);
  std::vector<std::string> env_text = environment_with(
      {{"NORVANTA_DATA_DIR", data_dir.string()}, {"NORVANTA_BRIDGE_PORT", std::to_string(free_port())}});
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  std::string path = executable().string();
  std::vector<std::string> arg_text = args;
  std::vector<char*> argv{path.data()};
  for (auto& arg : arg_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fds[1]);
  ::close(err_fds[1]);
  Finished finished;
  pollfd pfds[2] = {{out_fds[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&finished.out, &finished.err};
  int open_pipes = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open_pipes > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(pfds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(pfds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      ::close(pfds[i].fd);
      pfds[i].fd = -1;
      --open_pipes;
    }
  }
  int status = 0;
  if (open_pipes > 0) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  for (const auto& p : pfds)
    if (p.fd >= 0) ::close(p.fd);
  if (open_pipes == 0 && WIFEXITED(status)) finished.status = WEXITSTATUS(status);
  return finished;
}

TEST(CommandLine, HelpListsTheOptionsAndTheEnvironmentAndEnds) {
  testing::TempDir temp;
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const Finished run = run_to_end({flag}, temp.path() / "data");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (const char* expected : {"Usage: norvanta", "--headless", "--help", "NORVANTA_DATA_DIR", "NORVANTA_BRIDGE_PORT",
                                 "NORVANTA_RESOURCE_DIR", "NORVANTA_EXTRA_CA_FILE", "DISPLAY"})
      EXPECT_NE(run.out.find(expected), std::string::npos) << expected << " in:\n" << run.out;
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "data")) << "help must not start the program";
  }
}

TEST(CommandLine, AnUnknownOptionIsAUsageErrorAndNeverStarts) {
  testing::TempDir temp;
  const Finished run = run_to_end({"--headless", "--bogus"}, temp.path() / "data");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("norvanta: unknown option '--bogus'\n")) << run.err;
  EXPECT_NE(run.err.find("--headless"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "data"));
}

// A display of the test's own (Xvfb on a free display number), so that the windows found and the
// clicks sent are this test's alone.
class PrivateDisplay {
 public:
  static constexpr const char* kServer = "/usr/bin/Xvfb";

  PrivateDisplay() {
    for (const char* tool : {kServer, "/usr/bin/xdotool", "/usr/bin/xprop", "/usr/bin/xwininfo", "/usr/bin/xclip"})
      if (::access(tool, X_OK) != 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd_text = std::to_string(fds[1]);
    const char* argv[] = {kServer, "-displayfd", fd_text.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid_, kServer, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) pid_ = -1;
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~PrivateDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& name() const { return name_; }  // empty when there is none

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Standard output of an X tool run on `display`.
std::string x_tool(const std::string& display, std::vector<std::string> args) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_text = environment_with({{"DISPLAY", display}});
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()), 0) << args[0];
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

template <class Condition>
bool wait_for(Condition condition, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    ::usleep(100'000);
  }
  return condition();
}

// A browser engine starting beside a busy test run can take well over the usual half minute before
// its first window shows and its page answers; the limit only tells a window that never comes from a
// slow one.
constexpr std::chrono::seconds kWindowStartLimit{150};

// The windows titled "Norvanta" that the process shows.
std::vector<std::string> norvanta_windows(const std::string& display, pid_t pid) {
  return lines_of(x_tool(display, {"/usr/bin/xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid),
                                   "--name", "^Norvanta$"}));
}

// One value of a settings row, read from the database file while the program runs.
std::optional<std::string> stored_setting(const std::filesystem::path& database, const std::string& key) {
  sqlite3* db = nullptr;
  std::optional<std::string> value;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = ?1", -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

// A session with three generated exchanges, stored through a headless start; gives "METHOD URL"
// of each exchange.
std::vector<std::string> seed_traffic(const std::filesystem::path& data_dir) {
  const std::uint16_t port = free_port();
  Program seeding(data_dir, port);
  EXPECT_EQ(seeding.read_line(), startup_line(port, data_dir));
  const std::string session = post_json(port, "create_session", {{"name", "Seeded"}})["id"];
  post_json(port, "set_dev_test_data_enabled", {{"enabled", true}});
  post_json(port, "generate_dev_test_data", {{"sessionId", session}, {"count", 3}});
  // The capture sink stores the generated exchanges in the background.
  Json ids;
  EXPECT_TRUE(wait_for([&] { return (ids = post_json(port, "get_session", {{"id", session}})["traffic_event_ids"]).size() == 3; }));
  std::vector<std::string> exchanges;
  for (const Json& id : ids) {
    const Json event = post_json(port, "get_traffic_event", {{"id", id}});
    exchanges.push_back(event["request"]["method"].get<std::string>() + " " + event["request"]["url"].get<std::string>());
  }
  EXPECT_EQ(seeding.wait_exit(SIGTERM), 0);
  return exchanges;
}

// Points of the interface inside the 1280x800 window, as the navigation and the Traffic page lay
// them out (adjust them when that layout moves).
struct Point {
  int x;
  int y;
};
constexpr Point kTrafficNavigation{41, 101};
constexpr Point kFirstTrafficRow{494, 252};
constexpr Point kColumnsMenu{790, 194};
constexpr Point kProtocolColumnToggle{784, 366};
constexpr Point kImportHarButton{1201, 37};

void click(const std::string& display, const std::string& window, Point at) {
  x_tool(display, {"/usr/bin/xdotool", "mousemove", "--sync", "--window", window, std::to_string(at.x),
                   std::to_string(at.y), "click", "1"});
}

TEST(Window, OpensTheInterfaceFromTheExecutableAloneAndAnswersThroughItsChannel) {
  const PrivateDisplay display;
  if (display.name().empty()) NORVANTA_SKIP_UNLESS_CI("Xvfb or the X tools are missing (scripts/setup.sh installs them)");
  testing::TempDir temp;
  const auto data_dir = temp.path() / "data";
  const std::vector<std::string> exchanges = seed_traffic(data_dir);
  ASSERT_EQ(exchanges.size(), 3u);

  // The executable alone: a copy in a folder with no interface build anywhere near it.
  const auto bin = temp.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(executable(), bin / "norvanta");
  std::filesystem::create_directories(temp.path() / "no-resources");
  // The bridge port held by another listener: the window must not need the bridge.
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t port = holder.local_endpoint().port();

  Program program(data_dir, port,
                  {.file = bin / "norvanta",
                   .args = {},
                   .env = {{"DISPLAY", display.name()},
                           {"WAYLAND_DISPLAY", std::nullopt},
                           {"HOME", temp.path().string()},
                           {"NORVANTA_RESOURCE_DIR", (temp.path() / "no-resources").string()}}});
  EXPECT_EQ(program.read_line(), "Norvanta: browser bridge could not bind 127.0.0.1:" + std::to_string(port) +
                                     ": Address already in use (os error 98)\n");

  std::vector<std::string> windows;
  ASSERT_TRUE(wait_for([&] { return !(windows = norvanta_windows(display.name(), program.pid())).empty(); },
                       kWindowStartLimit));
  ASSERT_EQ(windows.size(), 1u);
  const std::string& window = windows.front();
  const std::string geometry = x_tool(display.name(), {"/usr/bin/xwininfo", "-id", window});
  EXPECT_NE(geometry.find("Width: 1280\n"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Height: 800\n"), std::string::npos) << geometry;
  const std::string hints = x_tool(display.name(), {"/usr/bin/xprop", "-id", window, "WM_NAME", "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.find("WM_NAME(STRING) = \"Norvanta\""), std::string::npos) << hints;
  EXPECT_NE(hints.find("program specified minimum size: 960 by 600"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;

  // Reading: the Traffic page lists the stored exchanges; the page's copy key puts the selected
  // one's method and URL on the clipboard.
  std::string copied;
  EXPECT_TRUE(wait_for([&] {
    click(display.name(), window, kTrafficNavigation);
    click(display.name(), window, kFirstTrafficRow);
    x_tool(display.name(), {"/usr/bin/xdotool", "key", "--window", window, "ctrl+shift+c"});
    copied = x_tool(display.name(), {"/usr/bin/xclip", "-selection", "clipboard", "-o"});
    return !copied.empty();
  }, kWindowStartLimit));
  EXPECT_NE(std::ranges::find(exchanges, copied), exchanges.end()) << copied;

  // Writing: hiding a column stores the table layout.
  click(display.name(), window, kColumnsMenu);
  click(display.name(), window, kProtocolColumnToggle);
  const auto database = data_dir / "norvanta.sqlite3";
  std::optional<std::string> layout;
  EXPECT_TRUE(wait_for([&] { return (layout = stored_setting(database, "ui_layout:traffic_table_columns")).has_value(); }));
  EXPECT_TRUE(std::regex_search(layout.value_or(""), std::regex(R"(\{"id":"protocol","visible":false)"))) << *layout;

  // A file input of the page opens the toolkit's file chooser.
  click(display.name(), window, kImportHarButton);
  EXPECT_TRUE(wait_for([&] {
    return !lines_of(x_tool(display.name(), {"/usr/bin/xdotool", "search", "--all", "--onlyvisible", "--pid",
                                             std::to_string(program.pid()), "--name", "^Select File$"}))
                .empty();
  }));

  // Nothing of this went through the bridge's port.
  holder.non_blocking(true);
  boost::system::error_code ec;
  holder.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block) << "the window contacted the bridge port";

  EXPECT_EQ(program.wait_exit(SIGTERM), 0);
}

TEST(Window, HeadlessFlagOpensNoWindowAlthoughADisplayIsThere) {
  const PrivateDisplay display;
  if (display.name().empty()) NORVANTA_SKIP_UNLESS_CI("Xvfb or the X tools are missing (scripts/setup.sh installs them)");
  testing::TempDir temp;
  const std::uint16_t port = free_port();
  Program program(temp.path(), port, {.args = {"--headless"}, .env = {{"DISPLAY", display.name()}}});
  EXPECT_EQ(program.read_line(), startup_line(port, temp.path()));
  EXPECT_EQ(post_json(port, "get_proxy_status", Json::object())["state"], "STOPPED");
  EXPECT_TRUE(lines_of(x_tool(display.name(), {"/usr/bin/xdotool", "search", "--all", "--pid",
                                               std::to_string(program.pid())}))
                  .empty());
  EXPECT_EQ(program.wait_exit(SIGTERM), 0);
}

TEST(Window, OpensBesideAnAnsweringBridge) {
  const PrivateDisplay display;
  if (display.name().empty()) NORVANTA_SKIP_UNLESS_CI("Xvfb or the X tools are missing (scripts/setup.sh installs them)");
  testing::TempDir temp;
  const std::uint16_t port = free_port();
  Program program(temp.path(), port, {.args = {}, .env = {{"DISPLAY", display.name()}, {"HOME", temp.path().string()}}});
  EXPECT_EQ(program.read_line(), startup_line(port, temp.path()));
  EXPECT_EQ(post_json(port, "create_session", {{"name", "beside the window"}})["metadata"]["name"], "beside the window");
  EXPECT_TRUE(wait_for([&] { return norvanta_windows(display.name(), program.pid()).size() == 1; }, kWindowStartLimit));
  EXPECT_EQ(program.wait_exit(SIGINT), 0);
}

// The JSON text of the first `"id":"…"` in a bridge answer.
std::string first_id(const std::string& answer) {
  const auto at = answer.find(R"("id":")");
  if (at == std::string::npos) return "";
  const auto start = at + 6;
  return answer.substr(start, answer.find('"', start) - start);
}

// SIGTERM while an exchange waits for its origin: the exchange finishes, its response reaches the
// client, and it is stored before the program ends.
TEST(Shutdown, AnExchangeInProgressIsFinishedAndStoredBeforeTheProgramEnds) {
  testing::TempDir temp;
  const std::uint16_t bridge = free_port();
  const std::uint16_t proxy = free_port();
  Program program(temp.path(), bridge);
  ASSERT_EQ(program.read_line(), startup_line(bridge, temp.path()));
  const std::string session = first_id(post(bridge, "create_session", R"({"name":"shutdown"})"));
  ASSERT_FALSE(session.empty());
  const std::string started = post(bridge, "start_proxy", R"({"port":)" + std::to_string(proxy) + R"(,"sessionId":")" +
                                                             session + R"(","enableHttpsInspection":false})");
  ASSERT_TRUE(started.starts_with("HTTP/1.1 200")) << started;

  // The origin answers only once the test says so, after the signal has been sent.
  asio::io_context io;
  tcp::acceptor origin(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto origin_port = origin.local_endpoint().port();
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), proxy));
  const std::string url = "http://127.0.0.1:" + std::to_string(origin_port) + "/slow";
  asio::write(client, asio::buffer("GET " + url + " HTTP/1.1\r\nConnection: close\r\n\r\n"));
  tcp::socket upstream = origin.accept();
  std::string request;
  asio::read_until(upstream, asio::dynamic_buffer(request), "\r\n\r\n");

  ::kill(program.pid(), SIGTERM);
  asio::write(upstream, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone")));
  std::string response;
  boost::system::error_code ignored;
  asio::read(client, asio::dynamic_buffer(response), ignored);
  EXPECT_EQ(response, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
  EXPECT_EQ(program.wait_exit(), 0);

  Program again(temp.path(), bridge);
  ASSERT_EQ(again.read_line(), startup_line(bridge, temp.path()));
  const std::string listed =
      post(bridge, "list_traffic_events", R"({"args":{"session_id":")" + session +
                                              R"(","filter_text":"","sort_field":"timestamp","sort_direction":"desc","offset":0,"limit":10}})");
  EXPECT_NE(listed.find(R"("url":")" + url + R"(")"), std::string::npos) << listed;
  EXPECT_EQ(again.wait_exit(SIGTERM), 0);
}

// One number read from the database file while the program runs (-1 when it cannot be read).
std::int64_t stored_count(const std::filesystem::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  std::int64_t value = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
      value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

// Sends a command without waiting for its answer; the socket stays open while it lives.
tcp::socket send_command(asio::io_context& io, std::uint16_t port, const std::string& command, const std::string& body) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  asio::write(socket, asio::buffer("POST /api/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body));
  return socket;
}

// kill -9 in the middle of a Duplicate leaves no session after the next start, and in the middle of
// a delete, the session is gone at once after the next start and its rows soon after. Each wait
// lasts while the work moves.
TEST(Restart, ACopyOrADeleteKilledHalfwayLeavesNothingAfterTheNextStart) {
  constexpr int kEvents = 4000;
  testing::TempDir temp;
  const auto database = temp.path() / "norvanta.sqlite3";
  const std::uint16_t bridge = free_port();
  const auto count = [&](const std::string& sql) { return stored_count(database, sql); };
  const auto events = [&] { return count("SELECT COUNT(*) FROM traffic_events"); };
  std::string large;
  {
    Program program(temp.path(), bridge);
    ASSERT_EQ(program.read_line(), startup_line(bridge, temp.path()));
    large = first_id(post(bridge, "create_session", R"({"name":"large"})"));
    post(bridge, "set_dev_test_data_enabled", R"({"enabled":true})");
    post(bridge, "generate_dev_test_data", R"({"sessionId":")" + large + R"(","count":)" + std::to_string(kEvents) + "}");
    ASSERT_EQ(count("SELECT request_count FROM sessions"), kEvents);
    asio::io_context io;
    auto copying = send_command(io, bridge, "duplicate_session", R"({"id":")" + large + R"(","name":"copy"})");
    ASSERT_TRUE(testing::eventually_while_moving(
        [&] { return count("SELECT COUNT(*) FROM traffic_events WHERE session_id IN (SELECT id FROM sessions WHERE format = 'COPYING')") > 0; },
        events));
    EXPECT_EQ(program.wait_exit(SIGKILL), 128 + SIGKILL);
  }
  ASSERT_GT(count("SELECT COUNT(*) FROM sessions WHERE format = 'COPYING'"), 0) << "the copy finished before the kill";
  {
    Program again(temp.path(), bridge);
    ASSERT_EQ(again.read_line(), startup_line(bridge, temp.path()));
    const std::string listed = post(bridge, "list_sessions", "{}");
    EXPECT_EQ(listed.find(R"("name":"copy")"), std::string::npos) << listed;
    EXPECT_TRUE(testing::eventually_while_moving([&] { return events() == kEvents; }, events));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);

    // The delete answers once the session is unseen; its rows go afterwards.
    const std::string deleted = post(bridge, "delete_session", R"({"id":")" + large + R"("})");
    EXPECT_TRUE(deleted.starts_with("HTTP/1.1 200")) << deleted;
    ASSERT_TRUE(testing::eventually_while_moving([&] { return events() < kEvents; }, events));
    EXPECT_EQ(again.wait_exit(SIGKILL), 128 + SIGKILL);
  }
  ASSERT_GT(events(), 0) << "the delete finished before the kill";
  Program last(temp.path(), bridge);
  ASSERT_EQ(last.read_line(), startup_line(bridge, temp.path()));
  const std::string listed = post(bridge, "list_sessions", "{}");
  EXPECT_NE(listed.find("\r\n\r\n[]"), std::string::npos) << listed;
  EXPECT_TRUE(testing::eventually_while_moving([&] { return count("SELECT COUNT(*) FROM sessions") == 0; }, events));
  EXPECT_EQ(events(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM headers"), 0);
  EXPECT_EQ(last.wait_exit(SIGTERM), 0);
}

// SIGTERM while commands hold every command thread, waiting for a database that another program
// keeps locked (each for the busy timeout, one after another, so that the last ends long after the
// signal): the program still ends within the bound the README gives, about 5 s of the signal,
// without waiting for them. None has answered when the signal comes, nor after.
TEST(Shutdown, EndsWithoutWaitingForCommandsThatHoldTheirThreads) {
  constexpr auto kEndAfterSignal = std::chrono::seconds(5);
  testing::TempDir temp;
  const std::uint16_t bridge = free_port();
  Program program(temp.path(), bridge);
  ASSERT_EQ(program.read_line(), startup_line(bridge, temp.path()));
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open((temp.path() / "norvanta.sqlite3").c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  asio::io_context io;
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 6; ++i) waiting.push_back(send_command(io, bridge, "create_session", R"({"name":"held"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the commands are running
  for (auto& socket : waiting) ASSERT_EQ(socket.available(), 0u) << "a command answered before the signal";

  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(program.wait_exit(SIGTERM), 0);
  const auto ended_after = std::chrono::steady_clock::now() - signalled;
  EXPECT_LE(ended_after, kEndAfterSignal)
      << "the end came " << std::chrono::duration_cast<std::chrono::milliseconds>(ended_after).count()
      << " ms after the signal: it waited for the commands";
  for (auto& socket : waiting) {
    std::string answer;
    boost::system::error_code ended;
    asio::read(socket, asio::dynamic_buffer(answer), ended);
    EXPECT_EQ(answer, "") << "a command was answered, so it did not hold its thread through the end";
  }
  sqlite3_exec(outside, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(outside);
}

// SIGTERM during generated test data ends it at once; what was made is stored and counted.
TEST(Shutdown, EndsGeneratedTestDataAtOnceWithWhatWasMadeCounted) {
  testing::TempDir temp;
  const auto database = temp.path() / "norvanta.sqlite3";
  const std::uint16_t bridge = free_port();
  const auto count = [&](const std::string& sql) { return stored_count(database, sql); };
  Program program(temp.path(), bridge);
  ASSERT_EQ(program.read_line(), startup_line(bridge, temp.path()));
  const std::string session = first_id(post(bridge, "create_session", R"({"name":"generated"})"));
  post(bridge, "set_dev_test_data_enabled", R"({"enabled":true})");
  asio::io_context io;
  auto generating = send_command(io, bridge, "generate_dev_test_data", R"({"sessionId":")" + session + R"(","count":50000})");
  const auto stored = [&] { return count("SELECT COUNT(*) FROM traffic_events"); };
  ASSERT_TRUE(testing::eventually_while_moving([&] { return stored() > 100; }, stored));
  EXPECT_EQ(program.wait_exit(SIGTERM), 0);
  EXPECT_LT(stored(), 50000);
  EXPECT_EQ(count("SELECT request_count FROM sessions"), stored());
}

}  // namespace
}  // namespace norvanta::shell
