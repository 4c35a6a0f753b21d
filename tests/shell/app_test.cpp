// Start-up of the real executable: app-data directory, database, bridge line, exit status, and its
// command line.

#include "program_under_test.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <fstream>

namespace norvanta::shell {
namespace {

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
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

}  // namespace
}  // namespace norvanta::shell
