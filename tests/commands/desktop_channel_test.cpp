#include "commands/desktop_channel.hpp"

#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

namespace norvanta::commands {
namespace {

// What the page receives for one call.
struct Answer {
  bool handled = false;
  std::string resolved;    // JSON text of a result
  std::string rejected;    // compact JSON of an error value
  int answers = 0;
};

class DesktopChannelTest : public ::testing::Test {
 protected:
  DesktopChannelTest() {
    table_.add("get_rule", {"id"}, [](std::string id) -> CommandOutcome { return OrderedJson("rule " + id); });
    table_.add("start_proxy_sync", {"port", "sessionId", "enableHttpsInspection"},
               [this](AppState&, std::uint16_t port, std::string session, bool https) -> CommandOutcome {
                 ++body_runs_;
                 OrderedJson out = OrderedJson::object();
                 out["port"] = port;  // declaration order is kept on this road
                 out["session"] = session;
                 out["https"] = https;
                 return out;
               });
    table_.add("list_slow", {"thresholdMs", "limit"},
               [](std::optional<double> threshold, std::uint32_t limit) -> CommandOutcome {
                 OrderedJson out = OrderedJson::array();
                 out.push_back(threshold ? OrderedJson(*threshold) : OrderedJson(nullptr));
                 out.push_back(limit);
                 return out;
               });
    table_.add("set_notes", {"id", "notes"}, [](std::string, std::optional<std::string> notes) -> CommandOutcome {
      return notes ? OrderedJson(*notes) : OrderedJson(nullptr);
    });
    table_.add("fails", [](AppState&) -> CommandOutcome {
      return std::unexpected(CommandError{"Unable to load rules.", "database error: disk I/O error"});
    });
    table_.add("no_result", [](AppState&) -> CommandOutcome { return OrderedJson(nullptr); });
    table_.add("held", [this](AppState&) -> CommandOutcome {
      const bool released = release_.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      return OrderedJson(released && std::this_thread::get_id() != caller_);
    });
    table_.add_async("slow_async", {"port"}, [](AppState&, std::uint16_t port) -> AsyncCommandOutcome {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
      co_return OrderedJson(port);
    });
  }

  Answer call(std::string name, std::variant<Json, BytesPayload> payload, bool with_state = true) {
    auto answer = std::make_shared<Answer>();
    auto done = std::make_shared<std::promise<void>>();
    ReplyChannel reply(
        [answer, done](std::string text) {
          answer->resolved = std::move(text);
          ++answer->answers;
          done->set_value();
        },
        [answer, done](OrderedJson error) {
          answer->rejected = to_json_text(error);
          ++answer->answers;
          done->set_value();
        });
    DesktopContext context{&table_, with_state ? state_ : nullptr, io_.get_executor()};
    answer->handled = handle_command(context, CommandCall{std::move(name), std::move(payload), reply});
    if (answer->handled) done->get_future().wait();
    return *answer;
  }

  CommandTable table_;
  int body_runs_ = 0;
  std::promise<void> released_;
  std::shared_future<void> release_ = released_.get_future().share();
  std::thread::id caller_ = std::this_thread::get_id();
  boost::asio::io_context io_;
  testing::TempDir data_dir_;
  std::shared_ptr<AppState> state_ = new_app_state(data_dir_.path(), io_.get_executor()).value();
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::jthread runner_{[this] { io_.run(); }};

  ~DesktopChannelTest() override {
    work_.reset();
    io_.stop();
  }
};

struct Case {
  const char* name;
  const char* args;
  const char* resolved;
  const char* rejected;
};

TEST_F(DesktopChannelTest, AnswersEachCallOnceWithTheResultOrTheRefusal) {
  const Case cases[] = {
      {"get_rule", R"({"id":"r1","extra":1})", R"("rule r1")", ""},
      {"get_rule", R"({})", "", R"("invalid args `id` for command `get_rule`: command get_rule missing required key id")"},
      {"get_rule", R"({"ID":"r1"})", "", R"("invalid args `id` for command `get_rule`: command get_rule missing required key id")"},
      {"get_rule", R"(["r1"])", "", R"("invalid args `id` for command `get_rule`: command get_rule missing required key id")"},
      {"get_rule", R"({"id":null})", "", R"("invalid args `id` for command `get_rule`: invalid type: null, expected a string")"},
      {"start_proxy_sync", R"({"port":8080,"sessionId":"s","enableHttpsInspection":true})",
       R"({"port":8080,"session":"s","https":true})", ""},
      {"start_proxy_sync", R"({"port":-1,"sessionId":5})", "",
       R"("invalid args `port` for command `start_proxy_sync`: invalid value: integer `-1`, expected u16")"},
      {"start_proxy_sync", R"({"port":1.5})", "",
       R"("invalid args `port` for command `start_proxy_sync`: invalid type: floating point `1.5`, expected u16")"},
      {"start_proxy_sync", R"({"port":70000})", "",
       R"("invalid args `port` for command `start_proxy_sync`: invalid value: integer `70000`, expected u16")"},
      {"start_proxy_sync", R"({"port":1,"sessionId":"s","enableHttpsInspection":"true"})", "",
       R"("invalid args `enableHttpsInspection` for command `start_proxy_sync`: invalid type: string \"true\", expected a boolean")"},
      {"list_slow", R"({"thresholdMs":100,"limit":1})", "[100.0,1]", ""},
      {"list_slow", R"({"thresholdMs":100.5,"limit":1})", "[100.5,1]", ""},
      {"list_slow", R"({"thresholdMs":null,"limit":1})", "[null,1]", ""},
      {"list_slow", R"({"limit":1})", "[null,1]", ""},
      {"set_notes", R"({"id":"e"})", "null", ""},
      {"fails", R"({})", "", R"({"message":"Unable to load rules.","technical_detail":"database error: disk I/O error"})"},
      {"no_result", "5", "null", ""},
      {"slow_async", R"({"port":7})", "7", ""},
      {"slow_async", R"({})", "", R"("invalid args `port` for command `slow_async`: command slow_async missing required key port")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    const Answer answer = call(c.name, Json::parse(c.args));
    EXPECT_TRUE(answer.handled);
    EXPECT_EQ(answer.answers, 1);
    EXPECT_EQ(answer.resolved, c.resolved);
    EXPECT_EQ(answer.rejected, c.rejected);
  }
}

TEST_F(DesktopChannelTest, ARefusedArgumentKeepsTheBodyFromRunning) {
  call("start_proxy_sync", Json::parse(R"({"sessionId":"s"})"));
  EXPECT_EQ(body_runs_, 0);
}

TEST_F(DesktopChannelTest, DeclinesNamesThatAreNoCommand) {
  for (const char* name : {"Get_rule", "get_rule ", "get_rules", "", "x"}) {
    SCOPED_TRACE(name);
    const Answer answer = call(name, Json::object());
    EXPECT_FALSE(answer.handled);
    EXPECT_EQ(answer.answers, 0);
  }
  EXPECT_EQ(command_not_found_text("Get_rule"), "Command Get_rule not found");
}

TEST_F(DesktopChannelTest, RefusesBeforeReadingArgumentsWhenTheStateIsMissing) {
  const Answer answer = call("start_proxy_sync", Json::object(), /*with_state=*/false);
  EXPECT_EQ(answer.rejected,
            R"("state not managed for field `state` on command `start_proxy_sync`: the application state has not been registered with the shell")");
  // A command that does not use the state runs without it.
  EXPECT_EQ(call("get_rule", Json::parse(R"({"id":"r"})"), false).resolved, R"("rule r")");
}

TEST_F(DesktopChannelTest, RefusesABytesPayloadForCommandsWithArguments) {
  EXPECT_EQ(call("get_rule", BytesPayload{1, 2}).rejected,
            R"("invalid args `id` for command `get_rule`: command get_rule expected a value for key id but the IPC call used a bytes payload")");
  EXPECT_EQ(call("no_result", BytesPayload{1}).resolved, "null");
}

// The window calls from its main thread: a body that takes long must not hold it.
TEST_F(DesktopChannelTest, ASynchronousBodyRunsOffTheCallersThread) {
  auto answered = std::make_shared<std::promise<std::string>>();
  ReplyChannel reply([answered](std::string text) { answered->set_value(std::move(text)); },
                     [answered](OrderedJson error) { answered->set_value(to_json_text(error)); });
  ASSERT_TRUE(handle_command({&table_, state_, io_.get_executor()}, CommandCall{"held", Json::object(), reply}));
  // Released only once the call has returned: a body run on this thread has waited out its 20 s
  // by then and answers false.
  released_.set_value();
  auto answer = answered->get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(answer.get(), "true");
}

TEST(ReplyChannel, DeliversOnlyTheFirstAnswer) {
  int resolved = 0;
  int rejected = 0;
  ReplyChannel reply([&](std::string) { ++resolved; }, [&](OrderedJson) { ++rejected; });
  ReplyChannel copy = reply;
  copy.resolve("1");
  reply.reject(OrderedJson("late"));
  reply.resolve("2");
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(rejected, 0);
}

}  // namespace
}  // namespace norvanta::commands
