// The write-ahead log's size while a capture-like writer writes at full speed and long reads (a
// session's traffic summary, a pass over ~140,000 events) run beside it in a loop, a few at once as
// pages and analyses do. A read holds back the log's cut (its copy into the database and its start
// over) for as long as it keeps its snapshot: the log should stay as long as what is written while
// the reads run, and shrink back once they stop.
//
// The writer works as the capture writer does: on a connection of its own, watched by the
// checkpointer (which also watches the store's shared connection), one transaction of about 1 MiB
// of pages after another, paced to a rate, with the checkpointer's turn between them. Its rows are
// deleted in its next transaction, so that the database file does not grow with the run.
//
// Each read first takes a read connection and keeps it while it runs (the reads it makes inside
// share it): the time it waited for that first connection is what the pool costs it, apart from
// the read itself. These reads are not sliced: they show what one long snapshot does to the log.
//
// The store is bench_traffic_store.hpp's (1,000,000 events; NORVANTA_BENCH_DB keeps it between
// runs). The program builds against older trees too, so that old and new run side by side:
// log_beside_long_reads_bench.sh builds it from an older commit and runs both in turns.
//
// Usage: build/bench/log_beside_long_reads_bench [seconds, default 20] [readers, default 3]
//        [log MiB written per second, default 100]

#include "bench_traffic_store.hpp"
#include "storage/traffic_stats.hpp"
#include "storage/wal_checkpointer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace norvanta::storage {
namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024 * 1024); }

// The log's length in use (its last committed frame), from the wal-index header at the start of the
// shared-memory file, in SQLite's documented format: mxFrame, a native 32-bit count, at byte 16. The
// file itself keeps its size when the log starts over, until a quiet moment lets it be cut back.
std::uintmax_t log_bytes_in_use(const std::filesystem::path& shm, std::uintmax_t page_size) {
  std::FILE* file = std::fopen(shm.c_str(), "rb");
  if (file == nullptr) return 0;
  std::uint32_t frames = 0;
  const bool read = std::fseek(file, 16, SEEK_SET) == 0 && std::fread(&frames, sizeof frames, 1, file) == 1;
  std::fclose(file);
  return read ? frames * (page_size + 24) : 0;
}

std::uintmax_t size_of(const std::filesystem::path& file) {
  std::error_code failed;
  const auto size = std::filesystem::file_size(file, failed);
  return failed ? 0 : size;
}

void run_or_exit(Connection& connection, const std::string& sql) {
  if (auto done = connection.execute(sql); !done) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), done.error().display().c_str());
    std::exit(1);
  }
}

struct Percentiles {
  double p50, p90, max;
};

template <class T, class Unit>
Percentiles percentiles(std::vector<T> values, Unit unit) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {0, 0, 0};
  return {unit(values[values.size() / 2]), unit(values[values.size() * 9 / 10]), unit(values.back())};
}

Percentiles percentiles_mib(std::vector<std::uintmax_t> sizes) { return percentiles(std::move(sizes), mib); }
Percentiles percentiles_ms(std::vector<Clock::duration> times) { return percentiles(std::move(times), ms); }

int run(int seconds, int readers, int mib_per_second) {
  bench::Store& store = bench::store();
  const std::filesystem::path path = store.db->file_path();
  const std::filesystem::path log = path.string() + "-wal";
  const std::filesystem::path shm = path.string() + "-shm";
  const auto page_size = static_cast<std::uintmax_t>(query_integer(*store.db->lock(), "PRAGMA page_size").value_or(4096));
  run_or_exit(*store.db->lock(), "CREATE TABLE IF NOT EXISTS bench_capture_load (b BLOB)");
  // A kept store's log file may still be as long as a former run left it.
  run_or_exit(*store.db->lock(), "PRAGMA wal_checkpoint(TRUNCATE)");

  auto opened = Connection::open(path);
  if (!opened) return std::fprintf(stderr, "open: %s\n", opened.error().c_str()), 1;
  std::unique_ptr<Connection> writer = std::move(*opened);
  writer->share_writer_turns(store.db->writer_turns());
  auto checkpointer = WalCheckpointer::start(path, *writer);
  if (!checkpointer) return std::fprintf(stderr, "checkpointer: %s\n", checkpointer.error().c_str()), 1;
  (*checkpointer)->watch_shared(*store.db);

  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> commits = 0;
  std::thread writing([&] {
    // 64 rows of 16 KiB: a little over 1 MiB of log pages a transaction.
    const auto period = std::chrono::microseconds(1'000'000 / std::max(1, mib_per_second));
    auto next = Clock::now();
    while (!stop) {
      if (auto begun = writer->begin_write_waiting(); !begun) {
        std::fprintf(stderr, "begin: %s\n", begun.error().display().c_str());
        std::exit(1);
      }
      run_or_exit(*writer,
                  "DELETE FROM bench_capture_load; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                  "WHERE i < 64) INSERT INTO bench_capture_load SELECT randomblob(16384) FROM n; COMMIT");
      (*checkpointer)->between_transactions();
      ++commits;
      next += period;
      std::this_thread::sleep_until(next);
    }
  });

  std::atomic<bool> reading = true;
  // Per reader: how long each read waited for its first connection, and how long it then read.
  std::vector<std::vector<Clock::duration>> waits(static_cast<std::size_t>(readers));
  std::vector<std::vector<Clock::duration>> read_times(static_cast<std::size_t>(readers));
  std::vector<std::thread> reader_threads;
  for (int r = 0; r < readers; ++r) {
    reader_threads.emplace_back([&, r] {
      for (std::size_t i = static_cast<std::size_t>(r); reading; ++i) {
        const auto asked = Clock::now();
        auto own = store.db->read();
        const auto began = Clock::now();
        auto summary = compute_traffic_stats(*store.db, store.sessions[i % store.sessions.size()], MetricThresholds{});
        if (!summary) {
          std::fprintf(stderr, "read: %s\n", summary.error().display().c_str());
          std::exit(1);
        }
        waits[static_cast<std::size_t>(r)].push_back(began - asked);
        read_times[static_cast<std::size_t>(r)].push_back(Clock::now() - began);
      }
    });
  }

  // While the reads run, then as long again with the writer alone.
  std::vector<std::uintmax_t> with_reads;  // the log in use
  std::vector<std::uintmax_t> after_reads;
  std::vector<std::uintmax_t> file_with_reads;  // the log's file
  std::uintmax_t largest_file = 0;
  const auto started = Clock::now();
  const auto phase = std::chrono::seconds(seconds);
  while (Clock::now() - started < 2 * phase) {
    const bool in_reads = Clock::now() - started < phase;
    if (!in_reads && reading) {
      reading = false;
      for (auto& t : reader_threads) t.join();
    }
    (in_reads ? with_reads : after_reads).push_back(log_bytes_in_use(shm, page_size));
    const auto file = size_of(log);
    if (in_reads) file_with_reads.push_back(file);
    largest_file = std::max(largest_file, file);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::uint64_t commits_total = commits;
  stop = true;
  writing.join();

  const auto during = percentiles_mib(with_reads);
  const auto after = percentiles_mib(after_reads);
  const auto file_during = percentiles_mib(file_with_reads);
  std::vector<Clock::duration> all_waits;
  std::vector<Clock::duration> all_reads;
  for (int r = 0; r < readers; ++r) {
    all_waits.insert(all_waits.end(), waits[static_cast<std::size_t>(r)].begin(), waits[static_cast<std::size_t>(r)].end());
    all_reads.insert(all_reads.end(), read_times[static_cast<std::size_t>(r)].begin(),
                     read_times[static_cast<std::size_t>(r)].end());
  }
  const auto held_long = std::count_if(all_waits.begin(), all_waits.end(),
                                       [](Clock::duration wait) { return wait > std::chrono::milliseconds(10); });
  Clock::duration held_total{};
  for (const auto wait : all_waits) held_total += wait;
  const auto read_time = percentiles_ms(all_reads);
  const auto wait_time = percentiles_ms(all_waits);
  std::printf("reads: %d at once, %zu done; each read: median %.0f ms, p90 %.0f ms, longest %.0f ms\n", readers,
              all_reads.size(), read_time.p50, read_time.p90, read_time.max);
  std::printf("held at their start: %zu of them over 10 ms, %.1f s in all (%.1f%% of the readers' time); "
              "median %.1f ms, p90 %.1f ms, longest %.0f ms\n",
              static_cast<std::size_t>(held_long), ms(held_total) / 1000,
              100 * ms(held_total) / (readers * ms(phase)), wait_time.p50, wait_time.p90, wait_time.max);
  std::printf("writer: %llu commits in %.0f s (~%.0f MiB of log a second)\n",
              static_cast<unsigned long long>(commits_total), ms(Clock::now() - started) / 1000,
              static_cast<double>(commits_total) * 1.05 / ms(Clock::now() - started) * 1000);
  std::printf("log in use during the reads: median %.0f MiB, p90 %.0f MiB, longest %.0f MiB\n", during.p50, during.p90,
              during.max);
  std::printf("log in use after the reads:  median %.0f MiB, p90 %.0f MiB, longest %.0f MiB\n", after.p50, after.p90,
              after.max);
  std::printf("log file during the reads: median %.0f MiB, p90 %.0f MiB, largest %.0f MiB\n", file_during.p50,
              file_during.p90, file_during.max);
  std::printf("log file: largest %.0f MiB (kept at its size while commits come)\n", mib(largest_file));
  checkpointer->reset();
  writer.reset();
  run_or_exit(*store.db->lock(), "DROP TABLE bench_capture_load");
  return 0;
}

}  // namespace
}  // namespace norvanta::storage

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int readers = argc > 2 ? std::atoi(argv[2]) : 3;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 100;
  return norvanta::storage::run(seconds, readers, rate);
}
