#include "bridge/bridge_server.hpp"

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "core/utf8.hpp"
#include "support/rule_records.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <future>
#include <regex>
#include <string>
#include <thread>

namespace norvanta::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// Sends the request bytes exactly as given and reads one response.
Reply send_request(std::uint16_t port, const std::string& raw_request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  boost::system::error_code write_error;
  asio::write(socket, asio::buffer(raw_request), write_error);
  if (write_error) ADD_FAILURE() << "write failed: " << write_error.message() << " for " << raw_request.substr(0, 60);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  http::read(socket, buffer, parser);
  const auto& response = parser.get();
  return {response.result_int(), std::string(response[http::field::content_type]), response.body()};
}

struct Request {
  std::string method = "POST";
  std::string target;
  std::string body;
  std::string content_type = "application/json";
  std::string host;  // empty: 127.0.0.1:<port>
  std::string origin;
};

Request post(std::string target, std::string body, std::string content_type = "application/json", std::string host = "",
             std::string origin = "") {
  Request request;
  request.target = std::move(target);
  request.body = std::move(body);
  request.content_type = std::move(content_type);
  request.host = std::move(host);
  request.origin = std::move(origin);
  return request;
}

Request get(std::string target, std::string host = "") {
  Request request = post(std::move(target), "", "", std::move(host));
  request.method = "GET";
  return request;
}

std::string raw(const Request& request, std::uint16_t port) {
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
  text += "Host: " + (request.host.empty() ? "127.0.0.1:" + std::to_string(port) : request.host) + "\r\n";
  if (!request.content_type.empty()) text += "Content-Type: " + request.content_type + "\r\n";
  if (!request.origin.empty()) text += "Origin: " + request.origin + "\r\n";
  if (request.method == "POST" || !request.body.empty()) text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n" + request.body;
  return text;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = commands::new_app_state(data_dir_.path(), io_.get_executor()).value();
    write_file(resources_.path() / "dist" / "index.html", "<html>norvanta</html>");
    write_file(resources_.path() / "dist" / "assets" / "app.js", "console.log(1)");
    write_file(resources_.path() / "dist" / "assets" / "upper.JS", "upper");
    write_file(resources_.path() / "dist" / "assets" / "a%20b.js", "literal");
    write_file(resources_.path() / "secret", "outside");
  }
  void TearDown() override {
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }

  std::uint16_t start(const commands::CommandTable& table, FrontendPaths frontend) {
    auto port = start_browser_bridge(state_, table, {0, std::move(frontend)});
    EXPECT_TRUE(port.has_value());
    runner_ = std::thread([this] { io_.run(); });
    return port.value_or(0);
  }
  std::uint16_t start() { return start(commands::command_table(), {resources_.path(), std::nullopt}); }

  testing::TempDir data_dir_;
  testing::TempDir resources_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<commands::AppState> state_;
  std::thread runner_;
};

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

struct Case {
  Request request;
  unsigned status;
  std::string content_type;
  std::string body;
};

TEST_F(BridgeTest, AnswersEveryRequestAsTheFrontPrescribes) {
  const std::uint16_t port = start();
  const std::string self = "127.0.0.1:" + std::to_string(port);
  const std::string local = "localhost:" + std::to_string(port);
  const std::string nested_ok = std::string(128, '[') + std::string(128, ']');
  const std::string nested_deep = std::string(129, '[') + std::string(129, ']');
  const std::string exactly_limit = "{" + std::string(2'097'150, ' ') + "}";
  const std::string over_limit = "{" + std::string(2'097'151, ' ') + "}";
  const std::string unknown_id = "0b7f3a5e-8a4e-4c55-9d2a-6f1f3e2c1a00";

  const Case cases[] = {
      // Commands.
      {post("/api/list_sessions", "{}"), 200, kJson, "[]"},
      {post("/api/list%5Fsessions", "{}"), 200, kJson, "[]"},
      {post("/api/list_sessions", "null"), 200, kJson, "[]"},
      {post("/api/list_sessions", "5"), 200, kJson, "[]"},
      {post("/api/list_sessions", "{} and more"), 200, kJson, "[]"},
      {post("/api/list_sessions?x=1", "{}"), 200, kJson, "[]"},
      {post("/api/list_sessions", nested_ok), 200, kJson, "[]"},
      {post("/api/list_sessions", exactly_limit), 200, kJson, "[]"},
      {post("/api/list_sessions", "{}", "application/json; charset=utf-8"), 200, kJson, "[]"},
      {post("/api/list_sessions", "{}", "application/vnd.api+json"), 200, kJson, "[]"},
      {post("/api/no_such_command", "{}"), 404, kJson,
       R"({"message":"Unknown command: no_such_command","technical_detail":""})"},
      {post("/api/List_sessions", "[1,2]"), 404, kJson,
       R"({"message":"Unknown command: List_sessions","technical_detail":""})"},
      {post("/api/list_sessions%20", "{}"), 404, kJson,
       R"({"message":"Unknown command: list_sessions ","technical_detail":""})"},
      {post("/api/delete_session", "{}"), 400, kJson,
       R"({"message":"Invalid request.","technical_detail":"missing field `id`"})"},
      {post("/api/delete_session", "null"), 400, kJson,
       R"({"message":"Invalid request.","technical_detail":"invalid type: null, expected struct Args"})"},
      {post("/api/delete_session", R"({"id":"abc"})"), 400, kJson,
       R"({"message":"That request or session could not be found.","technical_detail":"invalid UUID: abc"})"},
      {post("/api/delete_session", R"({"id":")" + unknown_id + "\"}"), 400, kJson,
       R"({"message":"Unable to load traffic history.","technical_detail":"not found"})"},
      {post("/api/clear_sessions", "{}"), 200, kJson, "null"},
      {post("/api/get_ui_layout", R"({"key":"traffic_table_columns"})"), 200, kJson, "null"},
      // Rejections before the command runs.
      {get("/api/list_sessions"), 405, "", ""},
      {post("/api/", "{}"), 405, "", ""},
      {post("/api/a/b", "{}"), 405, "", ""},
      {post("/index.html", "{}"), 405, "", ""},
      {post("/api/%FF", "{}"), 400, kText, "Invalid URL: Invalid UTF-8 in `command`"},
      {post("/api/no_such_command", "{}", ""), 415, kText,
       "Expected request with `Content-Type: application/json`"},
      {post("/api/list_sessions", "{}", "text/plain"), 415, kText,
       "Expected request with `Content-Type: application/json`"},
      {post("/api/list_sessions", over_limit), 413, kText,
       "Failed to buffer the request body: length limit exceeded"},
      {post("/api/list_sessions", ""), 400, kJson,
       R"({"message":"Invalid request.","technical_detail":"Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"})"},
      {post("/api/list_sessions", nested_deep), 400, kJson,
       R"({"message":"Invalid request.","technical_detail":"Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 129"})"},
      {post("/api/list_sessions", "{\"a\":1,}"), 400, kJson,
       R"({"message":"Invalid request.","technical_detail":"Failed to parse the request body as JSON: trailing comma at line 1 column 8"})"},
      {post("/api/list_sessions", "{\n\"a\" 1}"), 400, kJson,
       R"({"message":"Invalid request.","technical_detail":"Failed to parse the request body as JSON: expected `:` at line 2 column 5"})"},
      {post("/api/list_sessions", "[1 2]"), 400, kJson,
       R"({"message":"Invalid request.","technical_detail":"Failed to parse the request body as JSON: expected `,` or `]` at line 1 column 4"})"},
      {post("/api/list_sessions", "nul"), 400, kJson,
       R"({"message":"Invalid request.","technical_detail":"Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 3"})"},
      {post("/api/list_sessions", "x"), 400, kJson,
       R"({"message":"Invalid request.","technical_detail":"Failed to parse the request body as JSON: expected value at line 1 column 1"})"},
      // Only this server's own loopback origin may call it.
      {post("/api/list_sessions", "{}", kJson, local), 200, kJson, "[]"},
      {post("/api/list_sessions", "{}", kJson, local, "http://" + local), 200, kJson, "[]"},
      {post("/api/list_sessions", "{}", kJson, "", "http://" + self), 200, kJson, "[]"},
      {post("/api/list_sessions", "{}", kJson, "evil.example:" + std::to_string(port)), 403, kJson,
       R"({"message":"This request is not allowed.","technical_detail":"host not allowed: evil.example:)" +
           std::to_string(port) + "\"}"},
      {post("/api/list_sessions", "{}", kJson, "127.0.0.1:1"), 403, kJson,
       R"({"message":"This request is not allowed.","technical_detail":"host not allowed: 127.0.0.1:1"})"},
      {post("/api/list_sessions", "{}", kJson, "", "http://evil.example"), 403, kJson,
       R"({"message":"This request is not allowed.","technical_detail":"origin not allowed: http://evil.example"})"},
      {post("/api/list_sessions", "{}", kJson, "", "null"), 403, kJson,
       R"({"message":"This request is not allowed.","technical_detail":"origin not allowed: null"})"},
      {get("/", "evil.example"), 403, kJson,
       R"({"message":"This request is not allowed.","technical_detail":"host not allowed: evil.example"})"},
      // Static files.
      {get("/"), 200, "text/html; charset=utf-8", "<html>norvanta</html>"},
      {get("//index.html"), 200, "text/html; charset=utf-8", "<html>norvanta</html>"},
      {get("/index.html?x=1"), 200, "text/html; charset=utf-8", "<html>norvanta</html>"},
      {get("/assets/app.js"), 200, "application/javascript; charset=utf-8", "console.log(1)"},
      {get("/assets/upper.JS"), 200, "application/octet-stream", "upper"},
      {get("/assets/a%20b.js"), 200, "application/javascript; charset=utf-8", "literal"},
      {get("/assets/"), 404, kText, "Not found: assets/"},
      {get("/traffic"), 404, kText, "Not found: traffic"},
      {get("/../secret"), 404, kText, "Not found: ../secret"},
      {get("/assets/../../secret"), 404, kText, "Not found: assets/../../secret"},
      {get("/..\\secret"), 404, kText, "Not found: ..\\secret"},
      {get("/C:/secret"), 404, kText, "Not found: C:/secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.target.substr(0, 80) + " body " + c.request.body.substr(0, 40) +
                 " host " + c.request.host + " origin " + c.request.origin);
    const Reply reply = send_request(port, raw(c.request, port));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_type, c.content_type);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(BridgeTest, RepliesWithSortedKeysAndUtcTimes) {
  const std::uint16_t port = start();
  const Reply created = send_request(port, raw(post("/api/create_session", R"({"name":"a"})"), port));
  ASSERT_EQ(created.status, 200u);
  const std::regex shape(
      R"(\{"id":"[0-9a-f-]{36}","metadata":\{"created":"[^"]+Z","error_count":0,"error_state":"NONE","name":"a",)"
      R"("request_count":0,"size_bytes":0,"updated":"[^"]+Z"\},"source":null,"tags":\[\],"traffic_event_ids":\[\]\})");
  EXPECT_TRUE(std::regex_match(created.body, shape)) << created.body;
  const Reply listed = send_request(port, raw(post("/api/list_sessions", "{}"), port));
  // A listed row is the session with whether a Duplicate of it runs, its key sorted first.
  EXPECT_EQ(listed.body, R"([{"duplicating":false,)" + created.body.substr(1) + "]");
}

TEST_F(BridgeTest, ACommandMayRaiseItsOwnBodyLimit) {
  commands::CommandTable table;
  table.add("small", [](commands::AppState&) -> commands::CommandOutcome { return OrderedJson(1); });
  table.add("large", [](commands::AppState&) -> commands::CommandOutcome { return OrderedJson(2); },
            {.max_body_bytes = 3 * 1024 * 1024});
  const std::uint16_t port = start(table, {});
  const std::string body = "{" + std::string(2'500'000, ' ') + "}";
  EXPECT_EQ(send_request(port, raw(post("/api/large", body), port)).body, "2");
  EXPECT_EQ(send_request(port, raw(post("/api/small", body), port)).status, 413u);
}

// A descriptor file and a composer body are the user's own and may pass the usual 2 MiB: a 1.5 MiB
// descriptor (about 5 MiB as numbers) and a 3 MiB body are taken whole.
TEST_F(BridgeTest, TheCommandsThatCarryAUsersFileOrBodyTakeLargeOnes) {
  const std::uint16_t port = start();
  std::string numbers = "[";
  for (std::size_t i = 0; i < 1536 * 1024; ++i) numbers += std::to_string((i * 7) % 256) + ",";
  numbers.back() = ']';
  const Reply added = send_request(
      port, raw(post("/api/add_grpc_descriptor", R"({"name":"big.proto","kind":"PROTO_FILE","rawBytes":)" + numbers + "}"),
                port));
  ASSERT_EQ(added.status, 200u) << added.body.substr(0, 200);
  EXPECT_NE(added.body.find("\"raw_bytes\":" + numbers + ","), std::string::npos);

  const std::string text(3 * 1024 * 1024, 'x');
  const std::string request = R"({"id":"00000000-0000-4000-8000-000000000003","method":"POST","url":"http://127.0.0.1:1/",)"
                              R"("query_params":[],"headers":[],"cookies":[],"auth":{"mode":"NONE"},)"
                              R"("body":{"mode":"RAW_TEXT","text":")" + text + R"("},"timeout_ms":1000,)"
                              R"("follow_redirects":true,"proxy_mode":"DIRECT","environment_id":null})";
  const Reply saved = send_request(port, raw(post("/api/save_composer_request", R"({"name":"big","tags":[],"request":)" + request + "}"), port));
  ASSERT_EQ(saved.status, 200u) << saved.body.substr(0, 200);
  EXPECT_NE(saved.body.find(text), std::string::npos);
}

// A client that asks leave before sending its body (curl does past 1 MiB) is told to go on at once,
// unless the length it declares is over the command's limit: then the refusal is the answer, and
// the body is never asked for.
TEST_F(BridgeTest, AClientThatAsksLeaveToSendItsBodyGetsItWithinTheLimit) {
  const std::uint16_t port = start();
  {
    SCOPED_TRACE("within the limit");
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    const std::string request = raw(post("/api/list_sessions", "{}"), port);
    const std::size_t head_end = request.find("\r\n\r\n");
    asio::write(socket, asio::buffer(request.substr(0, head_end) + "\r\nExpect: 100-continue\r\n\r\n"));
    // Without the leave the bridge waits for the body until its stall timeout and then closes.
    std::string received;
    boost::system::error_code error;
    const std::size_t interim = asio::read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n", error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(received.substr(0, interim), "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(socket, asio::buffer(request.substr(head_end + 4)));
    asio::read(socket, asio::dynamic_buffer(received), error);
    EXPECT_EQ(error, asio::error::eof);
    EXPECT_TRUE(received.find("HTTP/1.1 200 OK\r\n", interim) == interim) << received;
    EXPECT_TRUE(received.ends_with("\r\n\r\n[]")) << received;
  }
  {
    SCOPED_TRACE("over the limit");
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    const std::string head = "POST /api/list_sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(3 * 1024 * 1024) +
                             "\r\nExpect: 100-continue\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    std::string received;
    boost::system::error_code error;
    asio::read(socket, asio::dynamic_buffer(received), error);  // the bridge answers and closes
    EXPECT_EQ(error, asio::error::eof);
    EXPECT_TRUE(received.starts_with("HTTP/1.1 413 ")) << received;
    EXPECT_EQ(received.find("100 Continue"), std::string::npos) << received;
    EXPECT_TRUE(received.ends_with("Failed to buffer the request body: length limit exceeded")) << received;
  }
}

TEST_F(BridgeTest, AwaitsAsynchronousCommandsAndKeepsTheConnectionOpen) {
  commands::CommandTable table;
  table.add_async("later", {"port"}, [](commands::AppState&, std::uint16_t port) -> commands::AsyncCommandOutcome {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
    co_return OrderedJson(port);
  });
  const std::uint16_t port = start(table, {});

  // Two requests on one connection, the first kept alive.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  std::string first = raw(post("/api/later", R"({"port":7})"), port);
  first.replace(first.find("Connection: close"), 17, "Connection: keep-alive");
  asio::write(socket, asio::buffer(first + raw(post("/api/later", "[8]"), port)));
  beast::flat_buffer buffer;
  for (const char* expected : {"7", "8"}) {
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    EXPECT_EQ(response.body(), expected);
  }
}

TEST_F(BridgeTest, ASynchronousCommandWorksOffTheRuntimeSoItsOtherTasksRun) {
  // The runtime here has one thread, as a loaded machine can leave the proxy's connections with.
  std::promise<void> entered_promise;
  std::future<void> entered = entered_promise.get_future();
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  commands::CommandTable table;
  table.add("waits_on_the_store", [&entered_promise, release](commands::AppState&) -> commands::CommandOutcome {
    entered_promise.set_value();
    release.wait();
    return OrderedJson(1);
  });
  const std::uint16_t port = start(table, {});

  std::future<Reply> answer = std::async(std::launch::async, [port] {
    return send_request(port, raw(post("/api/waits_on_the_store", "{}"), port));
  });
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::promise<void> ran_promise;
  std::future<void> ran = ran_promise.get_future();
  asio::post(io_, [&ran_promise] { ran_promise.set_value(); });
  const bool runtime_free = ran.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release_promise.set_value();
  EXPECT_TRUE(runtime_free) << "the runtime's only thread waited with the command";
  EXPECT_EQ(answer.get().body, "1");
  if (!runtime_free) ran.wait();
}

TEST_F(BridgeTest, AChunkedBodyOverTheLimitIsRefused) {
  const std::uint16_t port = start();
  const std::string chunk(1'048'576, ' ');
  std::string request = "POST /api/list_sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) request += "100000\r\n" + chunk + "\r\n";
  request += "0\r\n\r\n";
  const Reply reply = send_request(port, request);
  EXPECT_EQ(reply.status, 413u);
  EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(BridgeTest, WithoutABuiltInterfaceOnlyStaticRequestsFail) {
  const std::uint16_t port = start(commands::command_table(), {data_dir_.path(), std::nullopt});
  const Reply page = send_request(port, raw(get("/"), port));
  EXPECT_EQ(page.status, 500u);
  EXPECT_EQ(page.body, "Norvanta could not locate its built frontend assets.");
  EXPECT_EQ(send_request(port, raw(post("/api/list_sessions", "{}"), port)).status, 200u);
}

TEST_F(BridgeTest, FindsTheInterfaceBesideTheExecutable) {
  // <exe dir>/../../dist, as in a build tree two levels below the interface's folder.
  const auto exe_dir = resources_.path() / "x" / "bin";
  std::filesystem::create_directories(exe_dir);
  EXPECT_EQ(locate_frontend_dist({std::nullopt, exe_dir}).value(), exe_dir / "../../dist");
  // The resource directory comes first when it holds the interface.
  EXPECT_EQ(locate_frontend_dist({resources_.path(), exe_dir}).value(), resources_.path() / "dist");
  EXPECT_FALSE(locate_frontend_dist({data_dir_.path(), data_dir_.path()}).has_value());
}

TEST_F(BridgeTest, ReportsAFailedBindOnStandardError) {
  ::testing::internal::CaptureStderr();
  const std::uint16_t port = start();
  // A bind that worked is announced by the program's start-up line, not here.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStderr();
  auto second = start_browser_bridge(state_, commands::command_table(), {port, {}});
  const std::string refused = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(refused, "Norvanta: browser bridge could not bind 127.0.0.1:" + std::to_string(port) +
                         ": Address already in use (os error 98)\n");
}

}  // namespace
}  // namespace norvanta::bridge

namespace norvanta::bridge {
namespace {

// Everything the server sends until it closes, or what came before the deadline.
std::string read_until_closed(tcp::socket& socket, std::chrono::seconds deadline) {
  socket.non_blocking(false);
  timeval tv{static_cast<time_t>(deadline.count()), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buffer[4096];
  while (true) {
    boost::system::error_code error;
    const auto n = socket.read_some(asio::buffer(buffer), error);
    out.append(buffer, n);
    if (error) return out;
  }
}

TEST_F(BridgeTest, UnusableBodyFramingAndDoubledHeadersAreAnswered) {
  const std::uint16_t port = start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const struct {
    std::string request;
    unsigned status;
    std::string body_starts;
  } cases[] = {
      {"POST /api/list_sessions HTTP/1.1\r\n" + host + json + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400, "Failed to buffer the request body: "},
      {"POST /api/list_sessions HTTP/1.1\r\n" + host + json + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400,
       "Failed to buffer the request body: "},
      {"POST /api/list_sessions HTTP/1.1\r\n" + host + json + "Content-Length: x2\r\n\r\n{}", 400,
       "Failed to buffer the request body: "},
      {"POST /api/list_sessions HTTP/1.1\r\n" + host + json +
           "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400, "Failed to buffer the request body: "},
      {"POST /api/list_sessions HTTP/1.1\r\n" + host + host + json + "Content-Length: 2\r\n\r\n{}", 403,
       "{\"message\":\"This request is not allowed.\",\"technical_detail\":\"more than one Host header\"}"},
      {"POST /api/list_sessions HTTP/1.1\r\n" + host + json + "Origin: http://127.0.0.1:" + std::to_string(port) +
           "\r\nOrigin: http://evil.test\r\nContent-Length: 2\r\n\r\n{}",
       403, "{\"message\":\"This request is not allowed.\",\"technical_detail\":\"more than one Origin header\"}"},
  };
  for (const auto& c : cases) {
    const Reply reply = send_request(port, c.request);
    EXPECT_EQ(reply.status, c.status) << c.request;
    EXPECT_TRUE(reply.body.starts_with(c.body_starts)) << reply.body;
  }
}

TEST_F(BridgeTest, ABodyThatStopsArrivingIsClosedAfterTheStallTimeout) {
  auto port = start_browser_bridge(state_, commands::command_table(),
                                   {0, {resources_.path(), std::nullopt}, std::chrono::milliseconds(300)});
  ASSERT_TRUE(port);
  runner_ = std::thread([this] { io_.run(); });
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), *port));
  asio::write(socket, asio::buffer("POST /api/list_sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                                   "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{"));
  // The server gives up on its own; the client's read deadline only keeps a broken test finite.
  EXPECT_EQ(read_until_closed(socket, std::chrono::seconds(20)), "");
}

TEST_F(BridgeTest, ABodyTrickledPastItsTotalDeadlineIsAnswered408AndClosed) {
  // A floor of 1 s and no time per byte: every body must arrive within about a second.
  BridgeOptions options{0, {resources_.path(), std::nullopt}, std::chrono::seconds(30)};
  options.body_deadline = {std::chrono::seconds(1), std::numeric_limits<std::uint64_t>::max()};
  auto port = start_browser_bridge(state_, commands::command_table(), options);
  ASSERT_TRUE(port);
  runner_ = std::thread([this] { io_.run(); });
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), *port));
  asio::write(socket, asio::buffer("POST /api/list_sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                                   "\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{"));
  // One byte every 200 ms never stalls the read (30 s), but the whole body would take 8 s.
  std::atomic<bool> closed = false;
  std::thread trickle([&] {
    for (int i = 0; i < 39 && !closed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      boost::system::error_code ignored;
      asio::write(socket, asio::buffer(" ", 1), ignored);
    }
  });
  const std::string answer = read_until_closed(socket, std::chrono::seconds(20));
  closed = true;
  trickle.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with(
      R"({"message":"The request took too long to arrive.","technical_detail":"request body deadline exceeded"})"))
      << answer;
}

// A body whose first megabytes already hold an argument its reader refuses is answered then, with
// the reader's text, without waiting for the rest (which never comes here: only the stall timeout
// of several minutes would end it), and the connection closes, its body unread.
TEST_F(BridgeTest, AnArgumentRefusedEarlyInALargeBodyIsAnsweredBeforeTheRestArrives) {
  auto port = start_browser_bridge(state_, commands::command_table(),
                                   {0, {resources_.path(), std::nullopt}, std::chrono::minutes(5)});
  ASSERT_TRUE(port);
  runner_ = std::thread([this] { io_.run(); });
  const std::string expected_string = "invalid type: sequence, expected a string";
  const struct {
    std::string command;
    std::size_t content_length;
    std::string start;  // followed by `filler` up to `sent` bytes
    std::size_t sent;
    std::string detail;
    std::string filler = "0,";
  } cases[] = {
      {"send_composer_request", 150'000'000,
       R"({"request":{"id":"00000000-0000-4000-8000-000000000003","method":"GET","url":"http://a.test/",)"
       R"("body":{"mode":"JSON","text":[)",
       2 * 1024 * 1024, expected_string},
      // A rule within the default body limit.
      {"create_rule", 2'000'000, R"({"rule":{"id":"00000000-0000-4000-8000-000000000003","name":[)", 1'500'000,
       expected_string},
      // A million tags, each valid: the list is refused by its length.
      {"save_composer_request", 3'000'010, R"({"name":"n","tags":[)", 2 * 1024 * 1024,
       "The list `tags` has more than 10,000 entries; the limit is 10,000.", R"("",)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string start = c.start;
    while (start.size() < c.sent) start += c.filler;
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), *port));
    asio::write(socket, asio::buffer("POST /api/" + c.command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(c.content_length) + "\r\n\r\n" + start));
    const std::string answer = read_until_closed(socket, std::chrono::seconds(60));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer.substr(0, 200);
    EXPECT_TRUE(answer.ends_with(Json({{"message", "Invalid request."}, {"technical_detail", c.detail}}).dump()))
        << answer.substr(0, 400);
  }
}

// Arguments refused inside records, once the whole body is read: the reader's text in the command
// error object, and the connection serves the next request. A rules file's faults are the
// import's, placed in the file.
TEST_F(BridgeTest, ArgumentsRefusedInsideRecordsAreAnsweredWithTheReadersText) {
  const std::uint16_t port = start();
  const std::string request = R"({"id":"00000000-0000-4000-8000-000000000003","method":"GET","url":"http://a.test/",)"
                              R"("query_params":[],"headers":[{"name":"a","value":"b","enabled":[true]}],"cookies":[],)"
                              R"("body":{"mode":"NONE"},"auth":{"mode":"NONE"},"proxy_mode":"DIRECT",)"
                              R"("follow_redirects":true,"timeout_ms":1000})";
  const std::string rule = norvanta::testing::blocking_rule_json("r").dump();
  const struct {
    std::string command;
    std::string body;
    std::string detail;
    std::string message = "Invalid request.";
  } cases[] = {
      {"send_composer_request", R"({"request":)" + request + "}", "invalid type: sequence, expected a boolean"},
      {"save_composer_request", R"({"name":"n","tags":["a",[1]],"request":{}})", "invalid type: sequence, expected a string"},
      {"set_traffic_tags", R"({"id":"e","tags":[{"name":"a","color":{"r":1}}]})", "invalid type: map, expected a string"},
      {"get_performance_summary", R"({"query":{"session_id":[1,2,3]}})", "invalid type: sequence, expected a string"},
      {"create_rule", R"({"rule":{"name":"r","actions":[{"type":"DELAY","ms":[1]}]}})", "invalid type: sequence, expected u64"},
      {"update_rule", R"({"rule":{"name":"r","match_scope":{"BOTH":[1]}}})", "invalid type: sequence, expected unit variant"},
      {"test_rule", R"({"rule":)" + rule + R"(,"sample":{"method":"GET","url":"u","headers":{"a":1},"query_params":[]}})",
       "invalid type: map, expected a sequence"},
      {"import_rules", R"({"export":{"version":1,"rules":[{"name":"x","id":[1,2]}]}})",
       R"(rule 1 ("x"): invalid type: sequence, expected a UUID string)", "Some rules in that file could not be imported."},
      {"open_browser", R"({"browser":{"CHROME":null,"EDGE":null,"X":[1]},"url":"http://a.test/"})",
       "invalid length 3, expected a map with a single key"},
      {"enable_system_proxy", R"({"host":["proxy.test"],"port":8080})", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Reply reply = send_request(port, raw(post("/api/" + c.command, c.body), port));
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, Json({{"message", c.message}, {"technical_detail", c.detail}}).dump());
  }
}

TEST_F(BridgeTest, TheTotalDeadlineGrowsWithTheCommandsBodyLimit) {
  const BodyDeadline deadline;
  EXPECT_EQ(deadline.for_limit(0), std::chrono::seconds(10));
  EXPECT_EQ(deadline.for_limit(commands::kDefaultBodyLimit), std::chrono::milliseconds(10'500));
  EXPECT_EQ(deadline.for_limit(commands::kUserBodyLimit), std::chrono::seconds(60));
}

// A data directory whose name is not UTF-8 still gives UTF-8 on the wire: the diagnostics name its
// database with U+FFFD where the name's bytes are not UTF-8.
TEST_F(BridgeTest, DiagnosticsOfADirectoryNamedInOtherBytesAreUtf8) {
  const std::filesystem::path odd = data_dir_.path() / "data\xFF\xFE" "dir";
  std::filesystem::create_directories(odd);
  state_ = commands::new_app_state(odd, io_.get_executor()).value();
  const std::uint16_t port = start();
  const Reply reply = send_request(port, raw(post("/api/get_diagnostics", "{}"), port));
  ASSERT_EQ(reply.status, 200u);
  EXPECT_TRUE(is_valid_utf8(reply.body)) << reply.body;
  const Json diagnostics = Json::parse(reply.body);
  EXPECT_EQ(diagnostics["database_path"], (data_dir_.path() / "data\xEF\xBF\xBD\xEF\xBF\xBD" "dir" / "norvanta.sqlite3").string());
}

}  // namespace
}  // namespace norvanta::bridge
