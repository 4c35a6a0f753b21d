// HAR import and export of a 100,000-entry session through the command bodies (`import_har`,
// `export_session_har`) on a real database: wall time and peak memory of each, beside a reference
// run in the same process: reading the same text into a document tree with nlohmann::json.
//
// Peak memory is the growth of the process's resident high-water mark (VmHWM) during the step,
// the mark being reset before each step (/proc/self/clear_refs). Each entry is a typical API
// exchange: 6 request and 5 response headers, a cookie, a query parameter, a 200-byte JSON body.
//
// Usage: har_bench [entries] [--with-event-child-indexes]   (default 100000 entries)
// Loading one full event looks up its query parameters and errors by event id, columns the schema
// does not index, so a whole-session export grows with the square of the stored events. The flag
// adds those two indexes to the benchmark's database before the export, to show the export's
// cost apart from that.

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace norvanta {
namespace {

std::string entry_json(std::size_t i) {
  const std::string body(200 - 20, 'v');
  return fmt::format(
      R"({{"startedDateTime":"2025-01-01T00:{:02}:{:02}.{:03}Z","time":{}.5,"request":{{"method":"GET",)"
      R"("url":"https://api.example.com/v1/items/{}?page=2","httpVersion":"HTTP/1.1",)"
      R"("cookies":[{{"name":"sid","value":"abc{}"}}],"headers":[{{"name":"Host","value":"api.example.com"}},)"
      R"({{"name":"User-Agent","value":"bench/1.0"}},{{"name":"Accept","value":"application/json"}},)"
      R"({{"name":"Authorization","value":"Bearer token-{}"}},{{"name":"Accept-Encoding","value":"gzip"}},)"
      R"({{"name":"Connection","value":"keep-alive"}}],"queryString":[{{"name":"page","value":"2"}}],)"
      R"("headersSize":-1,"bodySize":0}},"response":{{"status":{},"statusText":"OK","httpVersion":"HTTP/1.1",)"
      R"("cookies":[],"headers":[{{"name":"Content-Type","value":"application/json"}},)"
      R"({{"name":"Content-Length","value":"200"}},{{"name":"Date","value":"Wed, 01 Jan 2025 00:00:00 GMT"}},)"
      R"({{"name":"Cache-Control","value":"no-store"}},{{"name":"Server","value":"bench"}}],)"
      R"("content":{{"size":200,"mimeType":"application/json","text":"{{\"id\":{:08},\"data\":\"{}\"}}"}},)"
      R"("redirectURL":"","headersSize":-1,"bodySize":200}},"cache":{{}},)"
      R"("timings":{{"blocked":-1,"dns":1,"connect":2,"send":0.5,"wait":20,"receive":3,"ssl":4}}}})",
      (i / 60) % 60, i % 60, i % 1000, i % 300, i, i, i, i % 10 == 0 ? 500 : 200, i, body);
}

std::string har_text(std::size_t entries) {
  std::string text = R"({"log":{"version":"1.2","creator":{"name":"bench","version":"1"},"entries":[)";
  for (std::size_t i = 0; i < entries; ++i) {
    if (i > 0) text += ',';
    text += entry_json(i);
  }
  return text + "]}}";
}

// The resident high-water mark in KiB, after resetting it to the current resident size when asked.
long high_water_kib(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

struct Measure {
  double seconds;
  double peak_mib;
};

template <class F>
Measure measure(F&& step) {
  const long start = high_water_kib(true);
  const auto t0 = std::chrono::steady_clock::now();
  step();
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), static_cast<double>(high_water_kib(false) - start) / 1024.0};
}

commands::CommandOutcome run(commands::AppState& state, const char* command, const Json& args) {
  auto bound = commands::command_table().find(command)->bind_keys(&state, args);
  if (!bound) {
    fmt::print(stderr, "{} refused its arguments: {}\n", command, bound.error());
    std::exit(1);
  }
  auto outcome = bound->run();
  if (!outcome) {
    fmt::print(stderr, "{} failed: {} {}\n", command, outcome.error().message, outcome.error().technical_detail);
    std::exit(1);
  }
  return outcome;
}

}  // namespace
}  // namespace norvanta

// Runs `step` in a child process, so that each step starts from a small heap of its own and its
// peak is not hidden by memory an earlier step freed but kept; exits when the child failed.
template <class F>
void in_child(F&& step) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    step();
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
}

int main(int argc, char** argv) {
  using namespace norvanta;
  const std::size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100'000;
  const bool child_indexes = argc > 2 && std::string(argv[2]) == "--with-event-child-indexes";
  testing::TempDir dir;
  auto open_state = [&](boost::asio::io_context& io) {
    auto state = commands::new_app_state(dir.path(), io.get_executor());
    if (!state) {
      fmt::print(stderr, "could not open the database: {}\n", state.error());
      std::exit(1);
    }
    return *state;
  };
  fmt::print("HAR of {} entries, {:.1f} MiB of text\n", entries,
             static_cast<double>(har_text(entries).size()) / 1048576.0);

  in_child([&] {
    const std::string text = har_text(entries);
    const Measure m = measure([&] {
      Json tree = Json::parse(text);
      if (tree["log"]["entries"].size() != entries) std::exit(1);
    });
    fmt::print("reference  nlohmann::json::parse     {:8.2f} s  peak +{:7.1f} MiB\n", m.seconds, m.peak_mib);
  });

  in_child([&] {
    boost::asio::io_context io;
    auto state = open_state(io);
    const Json args = {{"harJson", har_text(entries)}, {"sessionName", "bench"}};
    const Measure m = measure([&] {
      auto result = Json::parse(run(*state, "import_har", args)->text(KeyOrder::Declared).value());
      if (result["imported_count"].get<std::size_t>() != entries) std::exit(1);
    });
    fmt::print("import_har (read, convert, store)    {:8.2f} s  peak +{:7.1f} MiB  ({:.0f} entries/s)\n", m.seconds,
               m.peak_mib, static_cast<double>(entries) / m.seconds);
  });

  in_child([&] {
    boost::asio::io_context io;
    auto state = open_state(io);
    const std::string session_id =
        Json::parse(run(*state, "list_sessions", Json::object())->text(KeyOrder::Declared).value())[0]["id"].get<std::string>();
    if (child_indexes) {
      auto added = state->db.lock()->execute(
          "CREATE INDEX bench_query_parameters_event ON query_parameters(traffic_event_id);"
          "CREATE INDEX bench_errors_event ON traffic_event_errors(traffic_event_id);");
      if (!added) std::exit(1);
    }
    std::size_t written = 0;
    const Measure m = measure([&] {
      auto result = run(*state, "export_session_har", {{"sessionId", session_id}, {"sanitize", false}});
      written = Json::parse(result->text(KeyOrder::Declared).value()).get_ref<const std::string&>().size();
    });
    fmt::print("export_session_har (load, write)   {:8.2f} s  peak +{:7.1f} MiB  ({:.1f} MiB written){}\n",
               m.seconds, m.peak_mib, static_cast<double>(written) / 1048576.0,
               child_indexes ? ", with the event child indexes" : "");
  });
  return 0;
}
