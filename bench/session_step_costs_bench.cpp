// Where the time of a Duplicate and of a delete goes, statement by statement. A store is filled
// through the capture sink (development events in one session, and optionally a second session
// beside it), and the search indexes merged as the capture writer's pauses leave them; the session
// is then copied and the copy deleted with steps of fixed sizes (and once in a single step), with
// SQLite's profile of every statement the shared connection runs: its time, its longest run, and
// the pages it wrote (commits write the pages their transaction changed). Printed per event, so
// that steps of different sizes compare. Storing afresh counts the indexing that capture left for
// its pauses, and each copy the indexing of its rows that was left once it answered (none when the
// copy indexes as it goes), so that the two compare whole; a copy also prints the CPU time of its
// thread, which a loaded machine disturbs less than the wall time.
//
// Usage: build/bench/session_step_costs_bench [events] [other events] [step sizes, comma-separated]
// (defaults 20000, 50000, "64,512,4096,all"; "auto" sizes a Duplicate's steps by their time, as the
// program does, and deletes in steps of 1,000). A table, not a Google Benchmark run.

#include "engine/dev_traffic.hpp"
#include "engine/session_manager.hpp"
#include "storage/database.hpp"
#include "storage/listing_rows.hpp"
#include "storage/migrations.hpp"
#include "storage/search_index_merging.hpp"
#include "storage/session_copy.hpp"
#include "storage/session_removal.hpp"
#include "storage/session_repository.hpp"
#include "storage/url_search_index.hpp"
#include "support/temp_dir.hpp"

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace norvanta::storage {
namespace {

struct StatementCost {
  std::uint64_t runs = 0;
  std::uint64_t nanoseconds = 0;
  std::uint64_t longest_nanoseconds = 0;
  std::int64_t pages_written = 0;
  std::int64_t pages_missed = 0;
  std::int64_t vm_steps = 0;
};

// What the shared connection ran while profiled, by statement text (shortened).
class Profile {
 public:
  explicit Profile(sqlite3* db) : db_(db) {
    reset_status();
    sqlite3_trace_v2(db_, SQLITE_TRACE_PROFILE, &Profile::on_profile, this);
  }
  ~Profile() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }

  void print(const char* title, std::int64_t events, double wall_seconds) const {
    std::uint64_t total_ns = 0;
    std::int64_t total_pages = 0;
    for (const auto& [_, cost] : costs_) {
      total_ns += cost.nanoseconds;
      total_pages += cost.pages_written;
    }
    std::printf("\n%s: %lld events, %.2f s wall (%.1f us/event), statements %.1f us/event, %.2f pages written/event\n",
                title, static_cast<long long>(events), wall_seconds, wall_seconds * 1e6 / static_cast<double>(events),
                static_cast<double>(total_ns) / 1e3 / static_cast<double>(events),
                static_cast<double>(total_pages) / static_cast<double>(events));
    std::printf("  %8s %10s %10s %9s %9s %9s  %s\n", "runs", "us/event", "longest ms", "pg w/ev", "pg miss", "vm/ev",
                "statement");
    for (const auto& [text, cost] : costs_) {
      if (cost.nanoseconds * 200 < total_ns) continue;  // under half a percent
      std::printf("  %8llu %10.2f %10.1f %9.3f %9.3f %9.1f  %s\n", static_cast<unsigned long long>(cost.runs),
                  static_cast<double>(cost.nanoseconds) / 1e3 / static_cast<double>(events),
                  static_cast<double>(cost.longest_nanoseconds) / 1e6,
                  static_cast<double>(cost.pages_written) / static_cast<double>(events),
                  static_cast<double>(cost.pages_missed) / static_cast<double>(events),
                  static_cast<double>(cost.vm_steps) / static_cast<double>(events), text.c_str());
    }
  }

 private:
  static int on_profile(unsigned, void* context, void* statement, void* nanoseconds) {
    auto* self = static_cast<Profile*>(context);
    std::string text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (text.size() > 110) text = text.substr(0, 60) + " … " + text.substr(text.size() - 45);
    auto& cost = self->costs_[text];
    ++cost.runs;
    const auto took = *static_cast<sqlite3_uint64*>(nanoseconds);
    cost.nanoseconds += took;
    cost.longest_nanoseconds = std::max<std::uint64_t>(cost.longest_nanoseconds, took);
    int current = 0;
    int highest = 0;
    sqlite3_db_status(self->db_, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
    cost.pages_written += current;
    sqlite3_db_status(self->db_, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
    cost.pages_missed += current;
    cost.vm_steps += sqlite3_stmt_status(static_cast<sqlite3_stmt*>(statement), SQLITE_STMTSTATUS_VM_STEP, 1);
    return 0;
  }
  void reset_status() {
    int current = 0;
    int highest = 0;
    sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 1);
    sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
  }

  sqlite3* db_;
  std::map<std::string, StatementCost> costs_;
};

sqlite3* raw(const SharedDatabase& db) { return db.lock()->raw(); }

// The CPU time of the calling thread, which a loaded machine's other work does not add to.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Brings the listing table and the search indexes up to every stored row, as the capture writer's
// steps do in a pause: the rows left unindexed, and the time that took.
struct Indexed {
  std::int64_t rows_behind = 0;
  double seconds = 0;
};
Indexed index_what_is_left(const SharedDatabase& db) {
  constexpr std::int64_t kStep = 10'000;
  Indexed indexed;
  auto connection = db.lock();
  indexed.rows_behind = std::max(count_listing_rows_above_mark(*connection).value_or(0),
                                 count_urls_above_mark(*connection).value_or(0));
  const auto started = std::chrono::steady_clock::now();
  while (catch_up_listing_step(*connection, kStep).value_or(0) >= kStep) {
  }
  indexed.seconds = seconds_since(started);
  return indexed;
}

std::vector<std::int64_t> step_sizes(const char* list, std::int64_t events) {
  std::vector<std::int64_t> sizes;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    sizes.push_back(item == "all" ? events + 1 : item == "auto" ? 0 : std::stoll(item));
  }
  return sizes;
}

int run(std::int64_t events, std::int64_t other, const char* sizes) {
  norvanta::testing::TempDir dir;
  auto connection = Connection::open(dir.path() / "norvanta.sqlite3");
  if (!connection || !run_migrations(**connection)) return 1;
  (void)(*connection)->set_page_cache_kib(kCommandsPageCacheKib);
  SharedDatabase db(std::move(*connection));
  auto source = insert_session(db, "source");
  auto beside = insert_session(db, "beside");
  if (!source || !beside) return 1;
  // Lives throughout, as in the program: its checkpointer takes the log's checkpoints.
  engine::SessionManager sink(db);
  const auto started = std::chrono::steady_clock::now();
  engine::generate_dev_traffic(sink, source->id, static_cast<std::uint64_t>(events));
  sink.flush();
  const double stored = seconds_since(started);
  const Indexed left = index_what_is_left(db);
  std::printf("stored %lld events through the capture sink in %.2f s, then %lld rows indexed in %.2f s: "
              "%.2f s (%.1f us/event)\n",
              static_cast<long long>(events), stored, static_cast<long long>(left.rows_behind), left.seconds,
              stored + left.seconds, (stored + left.seconds) * 1e6 / static_cast<double>(events));
  engine::generate_dev_traffic(sink, beside->id, static_cast<std::uint64_t>(other));
  sink.flush();
  (void)index_what_is_left(db);
  // The search indexes merged as the capture writer's pauses leave them.
  while (merge_search_indexes_step(*db.lock(), 4'096).value_or(false)) {
  }
  if (const char* pages = std::getenv("BENCH_WAL_AUTOCHECKPOINT")) {
    std::string pragma = std::string("PRAGMA wal_autocheckpoint = ") + pages;
    sqlite3_exec(raw(db), pragma.c_str(), nullptr, nullptr, nullptr);
    std::printf("the shared connection's automatic checkpoint: %s pages\n", pages);
  }

  for (const std::int64_t size : step_sizes(sizes, events)) {
    const std::string label = size == 0          ? std::string("steps sized by their time")
                              : size > events ? std::string("one step")
                                              : "steps of " + std::to_string(size);
    std::optional<NetworkSession> copy;
    {
      Profile profile(raw(db));
      const auto started = std::chrono::steady_clock::now();
      const double cpu_started = thread_cpu_seconds();
      auto copied = duplicate_session(db, source->id, "copy", {},
                                      size == 0 ? std::nullopt : std::optional(StepSize::fixed(size)));
      if (!copied) {
        std::fprintf(stderr, "copy failed\n");
        return 1;
      }
      const double copying = seconds_since(started);
      const double copying_cpu = thread_cpu_seconds() - cpu_started;
      const Indexed left = index_what_is_left(db);
      profile.print(("Duplicate, " + label).c_str(), events, copying + left.seconds);
      std::printf("  the copy answered in %.2f s (%.2f s of CPU on its thread); %lld rows were left to index, in %.2f s\n",
                  copying, copying_cpu, static_cast<long long>(left.rows_behind), left.seconds);
      copy = std::move(*copied);
    }
    {
      if (!mark_session_deleted(db, copy->id)) return 1;
      Profile profile(raw(db));
      const auto started = std::chrono::steady_clock::now();
      if (!remove_session_in_steps(db, copy->id, {}, StepSize::fixed(size == 0 ? 1'000 : size))) return 1;
      profile.print(("Delete, " + label).c_str(), events, seconds_since(started));
    }
  }
  return 0;
}

}  // namespace
}  // namespace norvanta::storage

int main(int argc, char** argv) {
  const std::int64_t events = argc > 1 ? std::atoll(argv[1]) : 20'000;
  const std::int64_t other = argc > 2 ? std::atoll(argv[2]) : 50'000;
  return norvanta::storage::run(events, other, argc > 3 ? argv[3] : "64,512,4096,all");
}
