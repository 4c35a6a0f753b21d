// How the real executable ends: SIGTERM finishes and stores the exchanges under way and does not
// wait for commands; kill -9 in the middle of work on a whole session (a copy, a delete, an import
// into a new session), or SIGTERM in the middle of an import, leaves nothing after the next start.

#include "core/text.hpp"
#include "program_under_test.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/read_until.hpp>

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace norvanta::shell {
namespace {

// What standard error says when the program's closing outlasts its grace and the end is cut short.
const std::string kCutShort =
    "Norvanta: closing did not finish within its time (is the database held by another program?); ending now, "
    "without what was not yet stored\n";
// The same line once everything captured was stored (or its failure reported) before the end was cut short.
const std::string kCutShortAllStored =
    "Norvanta: closing did not finish within its time; ending now, with nothing captured left to store\n";

// The JSON text of the first `"id":"…"` in a bridge answer.
std::string first_id(const std::string& answer) {
  const auto at = answer.find(R"("id":")");
  if (at == std::string::npos) return "";
  const auto start = at + 6;
  return answer.substr(start, answer.find('"', start) - start);
}

// Makes a session named `name` and starts the proxy on `proxy` recording into it, inspection off:
// the session's id, or an empty one when either command failed (the failure is added to the test).
std::string start_recording(std::uint16_t bridge, std::uint16_t proxy, const std::string& name) {
  const std::string session = first_id(post(bridge, "create_session", R"({"name":")" + name + R"("})"));
  if (session.empty()) {
    ADD_FAILURE() << "create_session gave no id";
    return "";
  }
  const std::string started = post(bridge, "start_proxy", R"({"port":)" + std::to_string(proxy) + R"(,"sessionId":")" +
                                                             session + R"(","enableHttpsInspection":false})");
  if (!started.starts_with("HTTP/1.1 200")) {
    ADD_FAILURE() << started;
    return "";
  }
  return session;
}

// SIGTERM while an exchange waits for its origin: the exchange finishes, its response reaches the
// client, and it is stored before the program ends.
TEST(Shutdown, AnExchangeInProgressIsFinishedAndStoredBeforeTheProgramEnds) {
  testing::TempDir temp;
  const std::uint16_t bridge = free_port();
  const std::uint16_t proxy = free_port();
  Program program(temp.path(), bridge);
  ASSERT_EQ(program.read_line(), startup_line(bridge, temp.path()));
  const std::string session = start_recording(bridge, proxy, "shutdown");
  ASSERT_FALSE(session.empty());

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

// Whether the program has read everything sent on `socket`: the kernel's table of TCP sockets holds
// no unread bytes at the program's end of the connection.
bool read_by_the_program(const tcp::socket& socket) {
  const auto hex_port = [](std::uint16_t port) {
    char text[8];
    std::snprintf(text, sizeof text, ":%04X", static_cast<unsigned>(port));
    return std::string(text);
  };
  const std::string ours = hex_port(socket.local_endpoint().port());
  const std::string theirs = hex_port(socket.remote_endpoint().port());
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;  // queues: "send:receive", in hex
    if (local.ends_with(theirs) && remote.ends_with(ours)) return queues.ends_with(":00000000");
  }
  return false;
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

// The arguments of `import_har` for a HAR of `entries` small GET exchanges into a new session.
std::string har_import_args(int entries, const std::string& session_name) {
  std::string listed;
  for (int i = 0; i < entries; ++i) {
    listed += std::string(i == 0 ? "" : ",") +
              R"({"startedDateTime":"2024-01-02T03:04:05Z","time":3,"request":{"method":"GET","url":"http://import.test/e?i=)" +
              std::to_string(i) +
              R"(","httpVersion":"HTTP/1.1","cookies":[],"headers":[{"name":"Host","value":"import.test"}],"queryString":[],)"
              R"("headersSize":-1,"bodySize":0},"response":{"status":200,"statusText":"OK","httpVersion":"HTTP/1.1","cookies":[],)"
              R"("headers":[],"content":{"size":5,"mimeType":"text/plain","text":"hello"},"redirectURL":"","headersSize":-1,)"
              R"("bodySize":5},"cache":{},"timings":{"send":1,"wait":1,"receive":1}})";
  }
  return Json{{"harJson", R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},"entries":[)" + listed + "]}}"},
              {"sessionName", session_name}}
      .dump();
}

// An import into a new session cut by kill -9 or by SIGTERM (which stops it at its next step) is
// never listed with part of its entries: after the next start it is not listed and its rows go.
TEST(Restart, AnImportCutHalfwayIsGoneAfterTheNextStart) {
  constexpr int kEntries = 20'000;
  const std::string body = har_import_args(kEntries, "imported");
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "kill -9" : "SIGTERM");
    testing::TempDir temp;
    const auto database = temp.path() / "norvanta.sqlite3";
    const std::uint16_t bridge = free_port();
    const auto count = [&](const std::string& sql) { return stored_count(database, sql); };
    const auto events = [&] { return count("SELECT COUNT(*) FROM traffic_events"); };
    {
      Program program(temp.path(), bridge);
      ASSERT_EQ(program.read_line(), startup_line(bridge, temp.path()));
      asio::io_context io;
      auto importing = send_command(io, bridge, "import_har", body);
      ASSERT_TRUE(testing::eventually_while_moving([&] { return events() > 0; }, events));
      const std::string listed = post(bridge, "list_sessions", "{}");
      EXPECT_EQ(listed.find(R"("name":"imported")"), std::string::npos) << "listed while importing: " << listed;
      EXPECT_EQ(program.wait_exit(signal), signal == SIGKILL ? 128 + SIGKILL : 0);
    }
    ASSERT_LT(events(), kEntries) << "the import finished before the signal";
    ASSERT_GT(count("SELECT COUNT(*) FROM sessions WHERE format = 'COPYING'"), 0);
    Program again(temp.path(), bridge);
    ASSERT_EQ(again.read_line(), startup_line(bridge, temp.path()));
    const std::string listed = post(bridge, "list_sessions", "{}");
    EXPECT_NE(listed.find("\r\n\r\n[]"), std::string::npos) << listed;
    EXPECT_TRUE(testing::eventually_while_moving([&] { return count("SELECT COUNT(*) FROM sessions") == 0; }, events));
    EXPECT_EQ(events(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM headers"), 0);
    EXPECT_EQ(again.wait_exit(SIGTERM), 0);
  }
}

// SIGTERM while more commands than there are command threads wait for a database that another
// program keeps locked (for the busy timeout, which ends after the signal): the program still ends
// within the bound the README gives, about 5 s of the signal, without waiting for them. None has
// answered when the signal comes, nor after. When the record of an exchange the proxy has answered
// waits to be stored meanwhile, it does not hold the end either, and the line that says the end was
// cut short says that what was not yet stored is lost; with nothing captured waiting, it says that
// nothing captured was left to store.
TEST(Shutdown, EndsWithoutWaitingForCommandsThatHoldTheirThreads) {
  constexpr auto kEndAfterSignal = std::chrono::seconds(5);
  struct Case {
    const char* name;
    bool record_waits;  // an exchange is answered through the proxy before the signal
    const std::string& said;  // the line that says the end was cut short
  };
  for (const Case& c : {Case{"a record waits to be stored", true, kCutShort},
                        Case{"nothing captured waits", false, kCutShortAllStored}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const std::uint16_t bridge = free_port();
    const std::uint16_t proxy = free_port();
    Program program(temp.path(), bridge);
    ASSERT_EQ(program.read_line(), startup_line(bridge, temp.path()));
    ASSERT_FALSE(start_recording(bridge, proxy, "held").empty());
    sqlite3* outside = nullptr;
    ASSERT_EQ(sqlite3_open((temp.path() / "norvanta.sqlite3").c_str(), &outside), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    asio::io_context io;
    std::vector<tcp::socket> waiting;
    for (int i = 0; i < 6; ++i) waiting.push_back(send_command(io, bridge, "create_session", R"({"name":"held"})"));

    if (c.record_waits) {
      tcp::acceptor origin(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
      tcp::socket client(io);
      client.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), proxy));
      asio::write(client, asio::buffer("GET http://127.0.0.1:" + std::to_string(origin.local_endpoint().port()) +
                                       "/ HTTP/1.1\r\nConnection: close\r\n\r\n"));
      tcp::socket upstream = origin.accept();
      std::string request;
      asio::read_until(upstream, asio::dynamic_buffer(request), "\r\n\r\n");
      asio::write(upstream, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
      std::string response;
      boost::system::error_code ended;
      asio::read(client, asio::dynamic_buffer(response), ended);
      ASSERT_EQ(response, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    // Each command has reached the program: one sent and not read yet would hold nothing up.
    for (auto& socket : waiting) ASSERT_TRUE(testing::eventually([&] { return read_by_the_program(socket); }));
    for (auto& socket : waiting) ASSERT_EQ(socket.available(), 0u) << "a command answered before the signal";

    const auto signalled = std::chrono::steady_clock::now();
    const int status = program.wait_exit(SIGTERM);
    const auto ended_after = std::chrono::steady_clock::now() - signalled;
    if (status == -1) {  // still running: ended here, so that the reads below see their sockets close
      ::kill(program.pid(), SIGKILL);
      program.wait_exit();
    }
    EXPECT_EQ(status, 0) << "the program did not end within 10 s of the signal";
    EXPECT_LE(ended_after, kEndAfterSignal)
        << "the end came " << std::chrono::duration_cast<std::chrono::milliseconds>(ended_after).count()
        << " ms after the signal: it waited for the commands or the store";
    std::vector<std::string> said;
    for (std::string line = program.read_line(); !line.empty(); line = program.read_line()) said.push_back(line);
    EXPECT_EQ(std::count(said.begin(), said.end(), c.said), 1) << "standard error after the signal:\n"
                                                                << join_text(said, "");
    for (auto& socket : waiting) {
      std::string answer;
      boost::system::error_code ended;
      asio::read(socket, asio::dynamic_buffer(answer), ended);
      EXPECT_EQ(answer, "") << "a command was answered, so it did not hold its thread through the end";
    }
    sqlite3_exec(outside, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(outside);
  }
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

// SIGTERM while a command works on a whole session: the work ends at its next step, the program
// waits for it and closes the store (which takes the write-ahead log away) within the grace it
// gives its closing, so it says nothing of a cut-short end. The program's statics never go while
// a command's body still runs on them.
TEST(Shutdown, WaitsForWorkOnAWholeSessionToEndAtItsNextStepAndClosesTheStore) {
  constexpr int kEntries = 20'000;
  const std::string import_args = har_import_args(kEntries, "imported");
  struct Case {
    const char* work;
    bool copies;  // a Duplicate of an imported session, else the import itself
  };
  for (const Case& c : {Case{"an import into a new session", false}, Case{"a Duplicate", true}}) {
    SCOPED_TRACE(c.work);
    testing::TempDir temp;
    const auto database = temp.path() / "norvanta.sqlite3";
    const std::uint16_t bridge = free_port();
    const auto events = [&] { return stored_count(database, "SELECT COUNT(*) FROM traffic_events"); };
    Program program(temp.path(), bridge);
    ASSERT_EQ(program.read_line(), startup_line(bridge, temp.path()));
    asio::io_context io;
    std::optional<tcp::socket> working;
    if (c.copies) {
      const std::string source = first_id(post(bridge, "import_har", import_args));
      ASSERT_FALSE(source.empty());
      working.emplace(send_command(io, bridge, "duplicate_session", R"({"id":")" + source + R"(","name":"copy"})"));
      ASSERT_TRUE(testing::eventually_while_moving([&] { return events() > kEntries; }, events));
    } else {
      working.emplace(send_command(io, bridge, "import_har", import_args));
      ASSERT_TRUE(testing::eventually_while_moving([&] { return events() > 0; }, events));
    }
    EXPECT_EQ(program.wait_exit(SIGTERM), 0);
    // Looked at before reading the file here, which opens a log of its own.
    EXPECT_FALSE(std::filesystem::exists(database.string() + "-wal")) << "the store was left open";
    ASSERT_LT(events(), c.copies ? 2 * kEntries : kEntries) << "the work finished before the signal";
    // A closing that outlasted its grace would have said so and left the store open.
    std::vector<std::string> said;
    for (std::string line = program.read_line(); !line.empty(); line = program.read_line()) said.push_back(line);
    for (const auto& cut_short : {kCutShort, kCutShortAllStored}) {
      EXPECT_EQ(std::count(said.begin(), said.end(), cut_short), 0) << join_text(said, "");
    }
  }
}


}  // namespace
}  // namespace norvanta::shell
