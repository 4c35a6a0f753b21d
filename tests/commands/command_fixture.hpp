#pragma once
// The shared fixture of the command tests: a real application state on a temporary data directory
// and a runtime, with every call made on the road the program uses. Today that is the browser
// bridge's: `bridge::dispatch`, which finds the command, decodes its argument record
// (`bind_record`), runs the body and sorts the result's keys; the result is read back from the
// JSON text the bridge sends, as a client reads it. `call_desktop` takes the desktop channel's
// road for what only that road shows (declaration order, its rejection texts).
//
// A test that writes the database through its own connection overrides `data_dir`; one that needs
// its own platform back ends (a temporary trust store, fake browsers) overrides `platform_services`.
//
//   class MyCommandsTest : public norvanta::commands::testing::CommandFixture {};
//   TEST_F(MyCommandsTest, ...) {
//     const Json session = ok("create_session", {{"name", "a"}});
//     EXPECT_EQ(failure("get_session", {{"id", "x"}}).technical_detail, "invalid UUID: x");
//     EXPECT_EQ(refusal("rename_session", {{"id", "x"}}), "missing field `newName`");
//   }

#include "bridge/dispatch.hpp"
#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "commands/desktop_channel.hpp"
#include "platform/gsettings_proxy.hpp"
#include "storage/session_repository.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta::commands::testing {

// One answer as the bridge gives it: status 200 with the result, or the error status with the
// object {"message", "technical_detail"}.
struct CommandAnswer {
  std::uint16_t status = 0;
  Json body;
  std::string text;  // the body as the bridge sends it
  bool ok() const { return status == 200; }
};

// One answer on the desktop road: the resolved JSON text or the rejection's JSON text.
struct DesktopAnswer {
  std::string resolved;
  std::string rejected;
};

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override { open_state(); }
  void TearDown() override {
    // A proxy a test started ends with it, so that the runtime's threads can finish.
    if (state_) (void)state_->proxy_controller->stop_running_proxy();
    pool_.join();
    state_.reset();  // before a data directory of the derived test goes
  }

  // The bridge's answer to a call, or nothing (a failure is added) when it takes over a minute.
  auto dispatched(std::string_view name, const Json& args) {
    auto answer = boost::asio::co_spawn(pool_, bridge::dispatch(command_table(), state_, std::string(name), args),
                                        boost::asio::use_future);
    using Result = decltype(answer.get());
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer within a minute";
      return std::optional<Result>();
    }
    return std::optional<Result>(answer.get());
  }

  CommandAnswer call(std::string_view name, const Json& args = Json::object()) {
    auto answered = dispatched(name, args);
    if (!answered) return {};
    auto& result = *answered;
    const bool succeeded = result.has_value();
    std::string text = succeeded ? std::move(*result) : to_json_text(result.error().body);
    return {succeeded ? std::uint16_t{200} : result.error().status, Json::parse(text), std::move(text)};
  }

  // The text the bridge answers a call that must succeed with, unparsed (for large results).
  std::string ok_text(std::string_view name, const Json& args = Json::object()) {
    auto answered = dispatched(name, args);
    if (!answered) return {};
    auto& result = *answered;
    EXPECT_TRUE(result.has_value()) << name << " failed";
    return result ? std::move(*result) : std::string();
  }

  // The result of a call that must succeed.
  Json ok(std::string_view name, const Json& args = Json::object()) {
    auto answer = call(name, args);
    EXPECT_EQ(answer.status, 200) << name << " " << args.dump() << " answered " << answer.body.dump();
    return answer.ok() ? std::move(answer.body) : Json();
  }

  // The command error of a call that the command body refuses (status 400).
  CommandError failure(std::string_view name, const Json& args = Json::object()) {
    auto answer = call(name, args);
    EXPECT_EQ(answer.status, 400) << name << " " << args.dump() << " answered " << answer.body.dump();
    if (answer.ok() || !answer.body.is_object()) return {};
    return {answer.body.value("message", ""), answer.body.value("technical_detail", "")};
  }

  // The decoder's text for arguments the bridge refuses before the body runs.
  std::string refusal(std::string_view name, const Json& args) {
    const CommandError error = failure(name, args);
    EXPECT_EQ(error.message, "Invalid request.") << name << " " << args.dump();
    return error.technical_detail;
  }

  DesktopAnswer call_desktop(std::string_view name, const Json& args = Json::object()) {
    auto answered = std::make_shared<std::promise<DesktopAnswer>>();
    auto answer = answered->get_future();
    ReplyChannel reply([answered](std::string text) { answered->set_value({std::move(text), {}}); },
                       [answered](OrderedJson error) { answered->set_value({{}, to_json_text(error)}); });
    if (!handle_command({&command_table(), state_, pool_.get_executor()}, CommandCall{std::string(name), args, reply})) {
      ADD_FAILURE() << name << " is not a command";
      return {};
    }
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer within a minute";
      return {};
    }
    return answer.get();
  }

  // The desktop road's answer as one text: the result's JSON text, the command error object's
  // text, or "refused: " and the text of a refused argument.
  std::string desktop_text(std::string_view name, const Json& args = Json::object()) {
    const DesktopAnswer answer = call_desktop(name, args);
    if (answer.rejected.starts_with('"')) return "refused: " + Json::parse(answer.rejected).get<std::string>();
    return answer.rejected.empty() ? answer.resolved : answer.rejected;
  }

  // A new capture session's id.
  std::string new_session(const std::string& name = "capture") {
    auto session = storage::insert_session(state_->db, name);
    EXPECT_TRUE(session);
    return session ? session->id.to_string() : std::string();
  }

  // A new state over the same data directory, as a restart of the program builds it.
  void reopen() { open_state(); }

  // The directory the state keeps its files in.
  virtual std::filesystem::path data_dir() const { return dir_.path(); }
  // The platform back ends the state is built with; none gives those of the running system.
  virtual std::optional<platform::PlatformServices> platform_services() { return std::nullopt; }

  // Back ends that touch nothing of the user's: `proxy` (unless given, GNOME's settings through
  // the process's GSettings back end, the memory store under the test commands), the NSS trust
  // store under `home`, and browsers looked for under `browser_root` in front of the install paths.
  static platform::PlatformServices isolated_platform(const std::filesystem::path& home,
                                                      const std::filesystem::path& browser_root,
                                                      std::shared_ptr<platform::SystemProxyController> proxy = nullptr) {
    auto runner = platform::system_process_runner();
    if (!proxy) proxy = std::make_shared<platform::GSettingsProxyController>();
    return {"linux", std::move(proxy), std::make_shared<platform::NssTrustStore>(runner, home),
            std::make_shared<platform::BrowserLocator>(
                [root = browser_root.string()](platform::Browser b) { return platform::linux_browser_candidates(b, root); },
                runner)};
  }

  norvanta::testing::TempDir dir_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<AppState> state_;

 private:
  void open_state() {
    auto state = new_app_state(data_dir(), pool_.get_executor(), platform_services());
    ASSERT_TRUE(state) << state.error();
    state_ = *state;
  }
};

}  // namespace norvanta::commands::testing
