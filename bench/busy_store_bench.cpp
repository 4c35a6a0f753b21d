// Commands that write the store beside a capture burst: each group of commands runs `runs` times
// (default 1,000) while the capture writer stores a burst of `events` exchanges (default 100,000)
// into another session on its own connection, through the bridge's dispatcher on a real database.
// Prints per group the runs, the failures with their first text, how many runs ended while the
// burst was still being written, and the wall time; exits 1 when any run failed.
//
// Usage: busy_store_bench [runs] [events]

#include "bridge/dispatch.hpp"
#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "engine/dev_traffic.hpp"
#include "storage/session_repository.hpp"
#include "support/rule_records.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvanta {
namespace {

using Clock = std::chrono::steady_clock;

std::string har_document(int n) {
  return fmt::format(
      R"({{"log":{{"version":"1.2","creator":{{"name":"b","version":"1"}},"entries":[{{"startedDateTime":"2025-01-01T00:00:00Z",)"
      R"("time":5,"request":{{"method":"GET","url":"https://a.example/{}","httpVersion":"HTTP/1.1","cookies":[],"headers":[],)"
      R"("queryString":[],"headersSize":-1,"bodySize":0}},"response":{{"status":200,"statusText":"OK","httpVersion":"HTTP/1.1",)"
      R"("cookies":[],"headers":[],"content":{{"size":0,"mimeType":"text/plain"}},"redirectURL":"","headersSize":-1,"bodySize":0}},)"
      R"("cache":{{}},"timings":{{"send":1,"wait":3,"receive":1}}}}]}}}})",
      n);
}

class Bench {
 public:
  Bench() : state_(commands::new_app_state(dir_.path(), pool_.get_executor()).value()) {}
  ~Bench() { pool_.join(); }

  // The result of a call, or the text of its error as "error: …".
  std::expected<Json, std::string> call(const std::string& name, const Json& args) {
    auto answer = boost::asio::co_spawn(pool_, bridge::dispatch(commands::command_table(), state_, name, args),
                                        boost::asio::use_future)
                      .get();
    if (!answer) return std::unexpected(answer.error().body.dump());
    return Json::parse(*answer);
  }
  Json must(const std::string& name, const Json& args = Json::object()) {
    auto answer = call(name, args);
    if (!answer) {
      std::fprintf(stderr, "busy_store_bench: %s failed: %s\n", name.c_str(), answer.error().c_str());
      std::exit(2);
    }
    return *answer;
  }
  std::string new_session(const std::string& name) { return storage::insert_session(state_->db, name)->id.to_string(); }
  commands::AppState& state() { return *state_; }

 private:
  testing::TempDir dir_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<commands::AppState> state_;
};

// One step of a group: its calls, the first failure's "command: text" when one failed.
using Step = std::function<std::optional<std::string>()>;

struct Group {
  std::string name;
  std::vector<Step> steps;
};

}  // namespace
}  // namespace norvanta

int main(int argc, char** argv) {
  using namespace norvanta;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::uint64_t events = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  Bench bench;
  const std::string subject = bench.new_session("subject");
  engine::generate_dev_traffic(*bench.state().session_manager, *Uuid::parse(subject), 60);
  const Json listed = bench.must("list_traffic_events", {{"args", {{"session_id", subject}, {"filter_text", ""},
                                                                   {"sort_field", "timestamp"}, {"sort_direction", "asc"},
                                                                   {"offset", 0}, {"limit", 2}}}})["events"];
  const std::string event = listed[0]["id"];
  const std::string journey = bench.must("create_journey", {{"name", "j"}})["id"];
  const std::string rule = bench.must("create_rule", {{"rule", testing::blocking_rule_json("first")}})["id"];
  const Json exported = bench.must("export_rules");
  const std::string small = bench.new_session("small");
  engine::generate_dev_traffic(*bench.state().session_manager, *Uuid::parse(small), 5);
  int n = 0;
  const auto call = [&](const std::string& name, const Json& args) -> std::expected<Json, std::string> {
    auto answer = bench.call(name, args);
    if (!answer) return std::unexpected(name + ": " + answer.error());
    return answer;
  };
  const auto one = [&](const std::string& name, std::function<Json()> args) -> Step {
    return [&, name, args]() -> std::optional<std::string> {
      auto answer = call(name, args());
      return answer ? std::nullopt : std::optional(answer.error());
    };
  };

  const std::vector<Group> groups = {
      {"findings", {one("analyze_session", [&] { return Json{{"sessionId", subject}}; }),
                    one("analyze_request", [&] { return Json{{"requestId", event}}; })}},
      {"journeys", {[&]() -> std::optional<std::string> {
         auto added = call("add_journey_step", {{"journeyId", journey}, {"trafficEventId", event}});
         if (!added) return added.error();
         auto removed = call("remove_journey_step", {{"journeyId", journey}, {"stepId", (*added)["steps"].back()["id"]}});
         if (!removed) return removed.error();
         return std::nullopt;
       },
                    one("rename_journey", [&] { return Json{{"id", journey}, {"name", "k"}}; })}},
      {"rules", {one("reorder_rules", [&] { return Json{{"orderedIds", {rule}}}; }),
                 one("reset_rule_statistics", [&] { return Json{{"id", rule}}; }),
                 one("import_rules", [&] { return Json{{"export", exported}}; })}},
      {"sessions", {one("import_har", [&] { return Json{{"harJson", har_document(++n)}}; }),
                    [&]() -> std::optional<std::string> {
                      auto copy = call("duplicate_session", {{"id", small}, {"name", "copy"}});
                      if (!copy) return copy.error();
                      auto deleted = call("delete_session", {{"id", (*copy)["id"]}});
                      if (!deleted) return deleted.error();
                      return std::nullopt;
                    }}},
      {"events and settings",
       {one("set_traffic_tags", [&] { return Json{{"id", event}, {"tags", {{{"name", "t"}, {"color", "#f00"}}}}}; }),
        one("set_metric_thresholds",
            [&] { return Json{{"thresholds", {{"slow_ms", 900}, {"large_bytes", 2048}, {"error_status_min", 500}}}}; })}},
  };

  std::printf("%-20s %8s %9s %13s %9s  %s\n", "group", "runs", "failures", "beside burst", "seconds", "first failure");
  bool failed = false;
  for (const auto& group : groups) {
    const Uuid recording = *Uuid::parse(bench.new_session("recording " + group.name));
    std::atomic<bool> bursting = true;
    std::thread burst([&] {
      engine::generate_dev_traffic(*bench.state().session_manager, recording, events);
      bursting = false;
    });
    // The burst is being written before the commands begin.
    const auto before = bench.state().session_manager->stored_batches();
    while (bench.state().session_manager->stored_batches() < before + 3) std::this_thread::yield();

    int failures = 0;
    int beside = 0;
    std::string first_failure;
    const auto started = Clock::now();
    for (int run = 0; run < runs; ++run) {
      for (const auto& step : group.steps) {
        if (auto failure = step()) {
          ++failures;
          if (first_failure.empty()) first_failure = *failure;
        }
      }
      if (bursting) ++beside;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    burst.join();
    failed = failed || failures > 0;
    std::printf("%-20s %8d %9d %13d %9.1f  %s\n", group.name.c_str(), runs, failures, beside, seconds,
                first_failure.c_str());
    std::fflush(stdout);
  }
  return failed ? 1 : 0;
}
