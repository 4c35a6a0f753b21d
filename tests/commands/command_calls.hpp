#pragma once
// Calls to commands started without waiting for their answers, on the bridge or the desktop
// channel, and a hold on the store (its shared connection, or another program's write lock), for
// tests that check which calls answer while the store is held.

#include "command_fixture.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvanta::commands {

// Only a fault leaves a call unanswered this long.
constexpr auto kFaultGuard = std::chrono::seconds(60);

enum class Hold { running, lock_held };

// A call in flight on either road; `answered` becomes ready with its answer's text.
struct Call {
  std::string name;
  std::shared_ptr<std::promise<std::string>> promise = std::make_shared<std::promise<std::string>>();
  std::shared_future<std::string> answered = promise->get_future().share();
  bool ready() const { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

class CallingFixture : public testing::CommandFixture {
 protected:
  // Starts a call without waiting for it: on the bridge, or on the desktop channel.
  Call start(const std::string& name, const Json& args, bool desktop) {
    Call call{name};
    if (desktop) {
      auto promise = call.promise;
      ReplyChannel reply([promise](std::string text) { promise->set_value(std::move(text)); },
                         [promise](OrderedJson error) { promise->set_value(to_json_text(error)); });
      EXPECT_TRUE(handle_command({&command_table(), state_, pool_.get_executor()}, CommandCall{name, args, reply}));
    } else {
      boost::asio::co_spawn(pool_, bridge::dispatch(command_table(), state_, name, args),
                            [promise = call.promise](std::exception_ptr, std::expected<std::string, bridge::BridgeError> answer) {
                              promise->set_value(answer ? *answer : to_json_text(answer.error().body));
                            });
    }
    return call;
  }

  static bool answers(const Call& call) {
    const bool answered = call.answered.wait_for(kFaultGuard) == std::future_status::ready;
    EXPECT_TRUE(answered) << call.name << " gave no answer";
    return answered;
  }

  // The quick commands that answer under `hold`, each asked on both roads.
  std::vector<Call> ask_quick_commands(Hold hold) {
    std::vector<std::pair<std::string, Json>> quick = {{"get_proxy_status", Json::object()}, {"stop_proxy", Json::object()}};
    if (hold == Hold::lock_held) {
      quick.push_back({"list_sessions", Json::object()});
      quick.push_back({"list_rules", Json::object()});
      quick.push_back({"list_traffic_events",
                       {{"args",
                         {{"session_id", nullptr}, {"filter_text", ""}, {"sort_field", "timestamp"},
                          {"sort_direction", "asc"}, {"offset", 0}, {"limit", 50}}}}});
    }
    std::vector<Call> calls;
    for (const bool desktop : {false, true}) {
      for (const auto& [name, args] : quick) calls.push_back(start(name, args, desktop));
    }
    return calls;
  }
};

// Holds the store's shared connection, or another program's write lock, until released.
class HeldStore {
 public:
  HeldStore(const std::shared_ptr<AppState>& state, Hold hold) {
    if (hold == Hold::running) {
      connection_.emplace(state->db.lock());
      return;
    }
    EXPECT_EQ(sqlite3_open(state->db.file_path().c_str(), &outside_), SQLITE_OK);
    sqlite3_busy_timeout(outside_, 10'000);  // the program's own writers may hold the lock for a moment
    EXPECT_EQ(sqlite3_exec(outside_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~HeldStore() { release(); }
  HeldStore(const HeldStore&) = delete;
  HeldStore& operator=(const HeldStore&) = delete;

  void release() {
    connection_.reset();
    if (outside_ != nullptr) {
      sqlite3_exec(outside_, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(outside_);
      outside_ = nullptr;
    }
  }

 private:
  std::optional<storage::LockedConnection> connection_;
  sqlite3* outside_ = nullptr;
};

}  // namespace norvanta::commands
