// The real executable on a display of the test's own: its window shows the interface from the
// executable alone and answers through its channel, beside or without a bridge.

#include "program_under_test.hpp"
#include "support/ci.hpp"
#include "support/temp_dir.hpp"

#include <sqlite3.h>

#include <fcntl.h>

#include <regex>
#include <sstream>

namespace norvanta::shell {
namespace {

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
                       kWindowStartLimit))
      << "the program " << program.state_now();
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
  EXPECT_TRUE(wait_for([&] { return norvanta_windows(display.name(), program.pid()).size() == 1; }, kWindowStartLimit))
      << "the program " << program.state_now();
  EXPECT_EQ(program.wait_exit(SIGINT), 0);
}


}  // namespace
}  // namespace norvanta::shell
