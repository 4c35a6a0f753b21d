#pragma once
// Calls to commands started without waiting for their answers, on the bridge or the desktop
// channel, and holds on what commands run on (the threads of a class of command, the store's
// shared connection, another program's write lock), for tests that check which calls answer while
// something is held.

#include "command_fixture.hpp"
#include "commands/blocking_work.hpp"

#include <boost/asio/post.hpp>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvanta::commands {

// Only a fault leaves a call unanswered this long.
constexpr auto kFaultGuard = std::chrono::seconds(60);

// A call in flight on either road; `answered` becomes ready with its answer's text.
struct Call {
  std::string name;
  std::shared_ptr<std::promise<std::string>> promise = std::make_shared<std::promise<std::string>>();
  std::shared_future<std::string> answered = promise->get_future().share();
  bool ready() const { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

using Ask = std::pair<std::string, Json>;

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

  // Returns once every bridge call started before has handed its body to the threads of its class
  // (the desktop channel hands it over before `start` returns). A bridge call takes one turn on
  // the runtime's threads before it hands its body over, and they take their tasks in order: once
  // every one of them runs a task posted after the calls, those turns are over.
  void settle_bridge_starts() {
    // Shared with the tasks, which may still be waking when this returns.
    auto all_running = std::make_shared<std::latch>(kRuntimeThreads);
    auto done = std::make_shared<std::latch>(1);
    for (std::size_t i = 0; i < kRuntimeThreads; ++i) {
      boost::asio::post(pool_, [all_running, done] {
        all_running->count_down();
        done->wait();
      });
    }
    all_running->wait();
    done->count_down();
  }

  static bool answers(const Call& call) {
    const bool answered = call.answered.wait_for(kFaultGuard) == std::future_status::ready;
    EXPECT_TRUE(answered) << call.name << " gave no answer";
    return answered;
  }

  // Each command asked on both roads.
  std::vector<Call> ask_on_both_roads(const std::vector<Ask>& asks) {
    std::vector<Call> calls;
    for (const bool desktop : {false, true}) {
      for (const auto& [name, args] : asks) calls.push_back(start(name, args, desktop));
    }
    return calls;
  }

  // The quick commands a page needs: the proxy's state, the session list, a listing page of
  // `session` and a command about one request of it.
  static std::vector<Ask> quick_reads(const std::string& session, const std::string& request) {
    return {{"get_proxy_status", Json::object()},
            {"stop_proxy", Json::object()},
            {"list_sessions", Json::object()},
            {"list_traffic_events",
             {{"args",
               {{"session_id", session}, {"filter_text", ""}, {"sort_field", "timestamp"}, {"sort_direction", "asc"},
                {"offset", 0}, {"limit", 50}}}}},
            {"generate_test_from_request", {{"requestId", request}}}};
  }

  // The id of the first event of a session's listing.
  std::string first_event(const std::string& session) {
    const Json page = ok("list_traffic_events", {{"args",
                                                  {{"session_id", session}, {"filter_text", ""},
                                                   {"sort_field", "timestamp"}, {"sort_direction", "asc"},
                                                   {"offset", 0}, {"limit", 1}}}});
    return page.contains("events") && !page["events"].empty() ? page["events"][0]["id"].get<std::string>() : "";
  }

 private:
  static constexpr std::size_t kRuntimeThreads = 2;  // the fixture's pool_
};

// Keeps every thread of a pool busy until opened, as as many commands at work would.
class ThreadsGate {
 public:
  ThreadsGate(boost::asio::thread_pool& pool, std::size_t threads) {
    auto all_taken = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
    for (std::size_t i = 0; i < threads; ++i) {
      boost::asio::post(pool, [all_taken, opened = opened_] {
        all_taken->count_down();
        opened.wait();
      });
    }
    all_taken->wait();
  }
  ~ThreadsGate() { open(); }
  ThreadsGate(const ThreadsGate&) = delete;
  ThreadsGate& operator=(const ThreadsGate&) = delete;

  void open() {
    if (open_) return;
    open_ = true;
    gate_.set_value();
  }

 private:
  std::promise<void> gate_;
  std::shared_future<void> opened_ = gate_.get_future().share();
  bool open_ = false;
};

// Holds the store's shared connection, as a step of long work does, or another program's write
// lock, until released.
enum class StoreHold { shared_connection, lock_held };

class HeldStore {
 public:
  HeldStore(const std::shared_ptr<AppState>& state, StoreHold hold) {
    if (hold == StoreHold::shared_connection) {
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
