// How long a writer waits while a long write-ahead log is cut back, and how long the file takes to
// get back to the kept size. One long transaction (a Duplicate of a large session, say) grows the
// log; then a writer commits a small transaction every few milliseconds, as the capture writer
// does under light load, on a connection of its own (so that its commits do not keep the quiet
// period from coming) taking turns as the capture writer does and running no checkpoint itself. The checkpointer on the long
// writer's connection cuts the log back once that connection has been quiet.
//
// Usage: build/bench/log_cut_bench [log MiB] [milliseconds between small commits]
// (defaults 2048 and 3). The files go to a temporary directory under /tmp, removed at the end.

#include "storage/database.hpp"
#include "storage/wal_checkpointer.hpp"
#include "storage/write_transaction.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvanta::storage {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uintmax_t kKeptBytes = 64u * 1024 * 1024;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::unique_ptr<Connection> open_or_exit(const std::filesystem::path& path) {
  auto connection = Connection::open(path);
  if (!connection) {
    std::fprintf(stderr, "open: %s\n", connection.error().c_str());
    std::exit(1);
  }
  return std::move(*connection);
}

void run_or_exit(Connection& connection, const std::string& sql) {
  if (auto done = connection.execute(sql); !done) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), done.error().display().c_str());
    std::exit(1);
  }
}

std::uintmax_t size_of(const std::filesystem::path& file) {
  std::error_code failed;
  const auto size = std::filesystem::file_size(file, failed);
  return failed ? 0 : size;
}

int run(int log_mib, int tick_ms) {
  testing::TempDir dir;
  const auto path = dir.path() / "bench.sqlite3";
  const auto log = dir.path() / "bench.sqlite3-wal";
  auto long_writer = open_or_exit(path);
  run_or_exit(*long_writer, "CREATE TABLE big (b BLOB); CREATE TABLE small (id INTEGER PRIMARY KEY, b BLOB)");
  auto checkpointer = WalCheckpointer::start(path, *long_writer);
  if (!checkpointer) {
    std::fprintf(stderr, "checkpointer: %s\n", checkpointer.error().c_str());
    return 1;
  }

  const auto grow_started = Clock::now();
  run_or_exit(*long_writer, "BEGIN");
  for (int mib = 0; mib < log_mib; mib += 16) run_or_exit(*long_writer, "INSERT INTO big VALUES (zeroblob(16777216))");
  run_or_exit(*long_writer, "COMMIT");
  const auto grown = Clock::now();
  std::printf("long write: %.0f MiB of log in %.1f s\n", static_cast<double>(size_of(log)) / (1024 * 1024),
              ms(grown - grow_started) / 1000);

  auto small_writer = open_or_exit(path);
  small_writer->share_writer_turns(long_writer->writer_turns());
  // As the capture writer's, its commits never run a checkpoint themselves.
  run_or_exit(*small_writer, "PRAGMA wal_autocheckpoint = 0");
  std::atomic<bool> stop = false;
  std::vector<Clock::duration> waits;
  std::vector<std::pair<Clock::duration, Clock::duration>> long_waits;  // (when after the long write, how long)
  std::thread committing([&] {
    while (!stop) {
      const auto began = Clock::now();
      auto done = in_write_transaction_waiting(*small_writer, [&] {
        return small_writer->execute("INSERT INTO small (b) VALUES (randomblob(200))");
      });
      waits.push_back(Clock::now() - began);
      if (ms(waits.back()) > 50) long_waits.emplace_back(began - grown, waits.back());
      if (!done) {
        std::fprintf(stderr, "small commit: %s\n", done.error().display().c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(tick_ms));
    }
  });

  constexpr auto kGiveUp = std::chrono::seconds(300);
  std::optional<Clock::time_point> back_to_kept;
  while (Clock::now() - grown < kGiveUp) {
    if (size_of(log) <= kKeptBytes) {
      back_to_kept = Clock::now();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A little longer, for the commits right after the cut.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  committing.join();

  std::sort(waits.begin(), waits.end());
  const auto over = [&](double limit_ms) {
    return std::count_if(waits.begin(), waits.end(), [&](auto wait) { return ms(wait) > limit_ms; });
  };
  std::printf("small commits: %zu, median %.2f ms, p99 %.2f ms, longest %.1f ms; over 50 ms: %td, over 250 ms: %td\n",
              waits.size(), ms(waits[waits.size() / 2]), ms(waits[waits.size() * 99 / 100]), ms(waits.back()),
              over(50), over(250));
  for (const auto& [when, wait] : long_waits) std::printf("  waited %.1f ms at %.2f s\n", ms(wait), ms(when) / 1000);
  if (back_to_kept) {
    std::printf("log file back to <= 64 MiB %.1f s after the long write (quiet period 2 s included)\n",
                ms(*back_to_kept - grown) / 1000);
  } else {
    std::printf("log file still %.0f MiB after %lld s\n", static_cast<double>(size_of(log)) / (1024 * 1024),
                static_cast<long long>(kGiveUp.count()));
  }
  std::printf("checkpoints %llu, logs cut back %llu\n", static_cast<unsigned long long>((*checkpointer)->checkpoints_run()),
              static_cast<unsigned long long>((*checkpointer)->logs_truncated()));
  checkpointer->reset();
  return 0;
}

}  // namespace
}  // namespace norvanta::storage

int main(int argc, char** argv) {
  const int log_mib = argc > 1 ? std::atoi(argv[1]) : 2048;
  const int tick_ms = argc > 2 ? std::atoi(argv[2]) : 3;
  return norvanta::storage::run(log_mib, tick_ms);
}
