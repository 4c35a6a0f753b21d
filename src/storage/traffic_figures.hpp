#pragma once
// The metrics summary's figures, kept in memory so that a page that asks for them every two
// seconds is answered at once, whatever the size of the store, and never by reading every event.
//
// Counts and sums (`ExchangeCounts`) are kept per session under the thresholds in force: counted
// once in the background at start, in short slices, and then raised by every writer of exchanges
// after it commits (capture and generated data through the capture writer, a copy and an import
// by counting their session when they are whole). A deleted session leaves the figures at once: a
// summary adds up only the sessions listed when it is asked. New thresholds are counted anew the
// same way.
//
// The percentiles need every duration: they are computed by one background computation at a time
// (the same thread as the counting), reading in slices, and a summary answers with the last ones
// computed while a newer computation runs or waits for its turn. A scope's next computation waits
// a while after its last one (a few times as long as it took), so that capture beside a large store
// does not keep a core busy. Only a scope with no figures yet (at start, new thresholds, a session
// first asked for) has its caller wait: `summary` then says so and `when_job_ends` tells when to ask
// again, so that a caller can wait without holding a thread.
//
// Rows that no writer told of (another program's, a test's own connection) are noticed by the newest
// request row: a summary that finds rows past every row told of while no writer of this program is
// between its first write and its word to the figures has the figures counted anew.
//
// Exchanges counted by the start's pass and by a writer are told apart by request row: the pass
// counts the rows up to the newest at its start; a writer's rows committed before that are left
// to it. (A row number freed by a deletion at the top of the table and given again while a pass
// runs makes the pass count again.)
//
// Locks: `mutex_` guards every member below it and is never held while the store is read.

#include "core/uuid.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"
#include "storage/traffic_model.hpp"
#include "storage/traffic_persistence.hpp"
#include "storage/traffic_stats.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace norvanta::storage {

class TrafficFigures {
 public:
  struct Options {
    // Runs one turn of background work; none: a thread of the figures' own.
    std::function<void(std::function<void()>)> run_in_background;
    // A scope's next percentile computation starts no sooner than this, and than `rest_factor` times
    // as long as its last one took, after that one ended.
    std::chrono::milliseconds least_rest{1000};
    double rest_factor = 4;
    // Called before every slice that background work reads (a test holds a computation there).
    std::function<void()> before_slice;
  };

  explicit TrafficFigures(SharedDatabase database);
  TrafficFigures(SharedDatabase database, Options options);
  ~TrafficFigures();
  TrafficFigures(const TrafficFigures&) = delete;
  TrafficFigures& operator=(const TrafficFigures&) = delete;

  // Begins keeping the figures: counts the store in the background under the stored thresholds.
  // Until then writers' exchanges are not kept. `stop` ends background work early.
  void start(StopEarly stop = {});

  // Held by a writer of exchanges from before its first write until it has told the figures (or
  // given up): rows past those told of are then its own, not untold ones.
  class Writing {
   public:
    Writing() = default;
    explicit Writing(const TrafficFigures* figures);
    Writing(Writing&& other) noexcept : figures_(std::exchange(other.figures_, nullptr)) {}
    Writing& operator=(Writing&& other) noexcept;
    ~Writing();

   private:
    const TrafficFigures* figures_ = nullptr;
  };
  Writing writing() const { return Writing(this); }

  // The exchanges one write transaction stores: begun before it writes, handed to `add` once it
  // has committed (never for a transaction rolled back).
  class Batch {
   public:
    void add(const TrafficEvent& event, const StoredEventRows& rows);
    void absorb(Batch&& other);
    bool empty() const { return rows_.empty(); }

   private:
    friend class TrafficFigures;
    struct Row {
      std::int64_t request_row = 0;
      Uuid session;
      ExchangeFigures figures;
    };
    std::uint64_t epoch_ = 0;
    std::vector<Row> rows_;
    Writing writing_;
  };
  Batch begin_batch() const;
  void add(Batch&& batch);

  // Counts anew a session that one writer filled on its own (a copy, an import), once it is whole;
  // reads it in slices on the calling thread. A failure leaves the figures to be counted anew in
  // the background.
  void count_session(const Uuid& session_id);

  // A summary, or none yet while its figures are being computed: ask again once
  // `when_job_ends(jobs_seen)` calls back. Reads only the listed sessions and the newest row.
  struct Answer {
    std::optional<StorageResult<MetricsSummary>> summary;
    std::uint64_t jobs_seen = 0;
  };
  Answer summary(const std::optional<Uuid>& scope, const MetricThresholds& thresholds);
  // Calls `resume` once more than `jobs_seen` pieces of background work have ended: at once when
  // they have, else on the background thread as the next ends (or never, once the figures go).
  void when_job_ends(std::uint64_t jobs_seen, std::move_only_function<void()> resume);

  // Percentile computations begun so far (for tests and diagnostics).
  std::uint64_t percentile_computations() const { return percentile_computations_.load(); }

 private:
  struct Build;
  struct Percentiles;
  using Scope = std::optional<Uuid>;
  // Work done later, in the order asked: counting the store, a scope's percentiles.
  using Job = std::variant<MetricThresholds, Scope>;
  // A writer's rows or a session counted anew, while a count of the store runs.
  struct CountedSession {
    Uuid session;
    MetricThresholds thresholds;
    ExchangeCounts counts;
    std::int64_t up_to = 0;  // the newest request row when it was counted
  };
  using Journaled = std::variant<Batch, CountedSession>;

  bool stopped() const;
  // Requires mutex_.
  void want(Job job, std::unique_lock<std::mutex>& lock);
  void run_jobs();
  void run(const MetricThresholds& thresholds);
  void run(const Scope& scope);
  void job_ended(std::unique_lock<std::mutex>& lock);
  void apply(const Batch& batch, std::int64_t counted_up_to);  // requires mutex_
  // The fingerprint a scope's percentiles were computed at: its sessions' timed counts.
  std::vector<std::pair<Uuid, std::uint64_t>> timed_version(const std::vector<Uuid>& sessions) const;

  const SharedDatabase database_;
  const Options options_;
  StopEarly stop_;
  std::atomic<std::uint64_t> epoch_{0};  // raised by each count of the store as it takes its bound
  std::atomic<std::uint64_t> percentile_computations_{0};
  std::atomic<bool> ending_{false};
  mutable std::atomic<int> writing_{0};  // writers between their first write and their word

  mutable std::mutex mutex_;
  std::condition_variable has_jobs_;
  bool keeping_ = false;
  std::optional<MetricThresholds> thresholds_;  // those the kept counts are under; none until counted
  std::unordered_map<Uuid, ExchangeCounts> counts_;
  std::int64_t counted_up_to_ = 0;  // the last count of the store's bound
  std::int64_t told_up_to_ = 0;     // the newest request row counted or told of
  std::unique_ptr<Build> build_;  // the count of the store that runs
  std::optional<StorageError> build_error_;
  std::map<Scope, std::unique_ptr<Percentiles>> percentiles_;
  std::deque<Job> wanted_;
  bool running_ = false;
  std::uint64_t jobs_ended_ = 0;
  std::vector<std::move_only_function<void()>> waiters_;
  std::thread thread_;  // started with the first job when no runner is given
};

}  // namespace norvanta::storage
