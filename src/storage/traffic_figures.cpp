#include "storage/traffic_figures.hpp"

#include "storage/exchange_scan.hpp"
#include "storage/rule_made.hpp"
#include "storage/sql_integer.hpp"

#include <algorithm>
#include <unordered_set>

namespace norvanta::storage {
namespace {

using Clock = std::chrono::steady_clock;

// Scopes whose percentiles are kept: the whole store and the sessions asked for last.
constexpr std::size_t kKeptScopes = 16;
// A count of the store that saw a row number given again runs again, at most this often in a row.
constexpr int kCountAttempts = 3;

}  // namespace

struct TrafficFigures::Build {
  MetricThresholds thresholds;
  std::int64_t up_to = 0;
  std::uint64_t epoch = 0;  // the epoch its bound began; batches begun since came after it
  std::vector<Journaled> journal;
};

struct TrafficFigures::Percentiles {
  std::vector<std::pair<Uuid, std::uint64_t>> version;
  DurationPercentiles values;
  bool computed = false;
  bool wanted = false;  // a computation waits or runs
  std::optional<StorageError> error;
  Clock::time_point next_allowed{};
  Clock::time_point last_asked{};
};

TrafficFigures::Writing::Writing(const TrafficFigures* figures) : figures_(figures) {
  if (figures_ != nullptr) ++figures_->writing_;
}

TrafficFigures::Writing& TrafficFigures::Writing::operator=(Writing&& other) noexcept {
  if (this != &other) {
    if (figures_ != nullptr) --figures_->writing_;
    figures_ = std::exchange(other.figures_, nullptr);
  }
  return *this;
}

TrafficFigures::Writing::~Writing() {
  if (figures_ != nullptr) --figures_->writing_;
}

void TrafficFigures::Batch::add(const TrafficEvent& event, const StoredEventRows& rows) {
  const Response* response = event.response ? &*event.response : nullptr;
  rows_.push_back(Row{
      .request_row = rows.request_row,
      .session = event.session_id,
      .figures =
          ExchangeFigures{
              .tunnel = is_tunnel(event),
              .status = response ? std::optional<std::int64_t>(response->status_code) : std::nullopt,
              .size_bytes = response ? std::optional(sql_integer(response->size_bytes)) : std::nullopt,
              .total_ms = response ? response->timing.total_ms : std::nullopt,
              .transport_failure = event.error_state == ErrorState::TransportFailure,
          },
  });
}

void TrafficFigures::Batch::absorb(Batch&& other) {
  rows_.insert(rows_.end(), std::make_move_iterator(other.rows_.begin()), std::make_move_iterator(other.rows_.end()));
  other.rows_.clear();
}

TrafficFigures::TrafficFigures(SharedDatabase database) : TrafficFigures(std::move(database), Options{}) {}

TrafficFigures::TrafficFigures(SharedDatabase database, Options options)
    : database_(std::move(database)), options_(std::move(options)) {}

TrafficFigures::~TrafficFigures() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  has_jobs_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TrafficFigures::start(StopEarly stop) {
  std::unique_lock lock(mutex_);
  stop_ = std::move(stop);
  keeping_ = true;
  auto thresholds = load_metric_thresholds(database_);
  want(thresholds.value_or(MetricThresholds{}), lock);
}

bool TrafficFigures::stopped() const { return ending_.load() || (stop_ && stop_()); }

TrafficFigures::Batch TrafficFigures::begin_batch() const {
  Batch batch;
  batch.writing_ = writing();
  batch.epoch_ = epoch_.load();
  return batch;
}

void TrafficFigures::add(Batch&& batch) {
  if (batch.empty()) return;
  std::lock_guard lock(mutex_);
  if (!keeping_) return;
  if (build_) {
    build_->journal.emplace_back(std::move(batch));
    return;
  }
  if (!thresholds_) return;  // counted whole by the next count of the store
  // A count of the store that took its bound after the batch began may have seen its rows.
  apply(batch, batch.epoch_ == epoch_.load() ? 0 : counted_up_to_);
}

void TrafficFigures::apply(const Batch& batch, std::int64_t counted_up_to) {
  for (const auto& row : batch.rows_) {
    told_up_to_ = std::max(told_up_to_, row.request_row);
    if (row.request_row > counted_up_to) counts_[row.session].add(row.figures, *thresholds_);
  }
}

void TrafficFigures::count_session(const Uuid& session_id) {
  MetricThresholds thresholds;
  {
    std::lock_guard lock(mutex_);
    if (!keeping_) return;
    if (build_) thresholds = build_->thresholds;
    else if (thresholds_) thresholds = *thresholds_;
    else return;
  }
  auto newest = newest_request_row(database_);
  ExchangeCounts counts;
  auto scanned = !newest ? StorageResult<void>(std::unexpected(newest.error())) : scan_exchanges(
      database_, ExchangeScan{.session = session_id, .up_to = *newest},
      [&](const Uuid&, const ExchangeFigures& exchange) { counts.add(exchange, thresholds); },
      [&](const Uuid&, std::optional<std::int64_t> status) { counts.add_failure(status, thresholds); });
  std::unique_lock lock(mutex_);
  if (build_) {
    if (scanned) build_->journal.emplace_back(CountedSession{session_id, thresholds, counts, *newest});
    return;
  }
  if (scanned && thresholds_ == thresholds) {
    counts_[session_id] = counts;
    told_up_to_ = std::max(told_up_to_, *newest);
    return;
  }
  if (thresholds_) want(*thresholds_, lock);  // counted whole again
}

std::vector<std::pair<Uuid, std::uint64_t>> TrafficFigures::timed_version(const std::vector<Uuid>& sessions) const {
  std::vector<std::pair<Uuid, std::uint64_t>> version;
  version.reserve(sessions.size());
  for (const Uuid& session : sessions) {
    const auto counted = counts_.find(session);
    version.emplace_back(session, counted == counts_.end() ? 0 : counted->second.timed);
  }
  std::sort(version.begin(), version.end());
  return version;
}

TrafficFigures::Answer TrafficFigures::summary(const Scope& scope, const MetricThresholds& thresholds) {
  std::vector<Uuid> listed;
  if (scope) {
    auto is_listed = session_is_listed(database_, *scope);
    if (!is_listed) return {std::unexpected(is_listed.error())};
    if (*is_listed) listed.push_back(*scope);
  } else {
    auto ids = listed_session_ids(database_);
    if (!ids) return {std::unexpected(ids.error())};
    listed = std::move(*ids);
  }
  auto newest = newest_request_row(database_);
  if (!newest) return {std::unexpected(newest.error())};
  const bool writers_quiet = writing_.load() == 0;  // read after the newest row: see the header

  std::unique_lock lock(mutex_);
  keeping_ = true;
  const std::uint64_t seen = jobs_ended_;
  if (thresholds_ && !build_ && writers_quiet && *newest > told_up_to_) thresholds_.reset();  // counted anew
  if (thresholds_ != thresholds) {
    if (build_error_ && !build_ && wanted_.empty()) {
      auto error = std::exchange(build_error_, std::nullopt);
      return {std::unexpected(*error), seen};
    }
    want(thresholds, lock);
    return {std::nullopt, seen};
  }
  ExchangeCounts counts;
  for (const Uuid& session : listed) {
    if (auto counted = counts_.find(session); counted != counts_.end()) counts.add(counted->second);
  }
  MetricsSummary out = counts.summary();
  if (counts.timed == 0) return {out, seen};  // no duration: no percentile to compute

  auto& entry = percentiles_[scope];
  if (!entry) {
    if (percentiles_.size() > kKeptScopes) {
      const auto oldest = std::min_element(percentiles_.begin(), percentiles_.end(), [](const auto& a, const auto& b) {
        const bool a_free = a.second && !a.second->wanted;
        const bool b_free = b.second && !b.second->wanted;
        if (a_free != b_free) return a_free;
        return a.second && b.second && a.second->last_asked < b.second->last_asked;
      });
      if (oldest->second && !oldest->second->wanted) percentiles_.erase(oldest);
    }
    percentiles_[scope] = std::make_unique<Percentiles>();
  }
  Percentiles& kept = *percentiles_[scope];
  const auto now = Clock::now();
  kept.last_asked = now;
  if (kept.error && !kept.wanted) {
    auto error = std::exchange(kept.error, std::nullopt);
    return {std::unexpected(*error), seen};
  }
  const bool fresh = kept.computed && kept.version == timed_version(listed);
  if (kept.computed) {
    out.p50_ms = kept.values.p50_ms;
    out.p75_ms = kept.values.p75_ms;
    out.p90_ms = kept.values.p90_ms;
    out.p95_ms = kept.values.p95_ms;
    out.p99_ms = kept.values.p99_ms;
  }
  const bool ask = !fresh && !kept.wanted && (!kept.computed || now >= kept.next_allowed);
  if (ask) kept.wanted = true;
  const bool computed = kept.computed;
  if (ask) want(scope, lock);
  if (!computed) return {std::nullopt, seen};
  return {out, seen};
}

void TrafficFigures::when_job_ends(std::uint64_t jobs_seen, std::move_only_function<void()> resume) {
  std::unique_lock lock(mutex_);
  if (jobs_ended_ <= jobs_seen) {
    waiters_.push_back(std::move(resume));
    return;
  }
  lock.unlock();
  resume();
}

void TrafficFigures::want(Job job, std::unique_lock<std::mutex>& lock) {
  if (const auto* thresholds = std::get_if<MetricThresholds>(&job); thresholds && build_ && build_->thresholds == *thresholds) {
    return;
  }
  if (!std::holds_alternative<Scope>(job)) {
    for (const Job& waiting : wanted_) {
      if (waiting == job) return;
    }
  }
  wanted_.push_back(std::move(job));
  if (running_) return;
  running_ = true;
  lock.unlock();
  if (options_.run_in_background) {
    options_.run_in_background([this] { run_jobs(); });
    return;
  }
  std::lock_guard relock(mutex_);
  if (!thread_.joinable()) {
    thread_ = std::thread([this] {
      std::unique_lock thread_lock(mutex_);
      while (!ending_) {
        has_jobs_.wait(thread_lock, [&] { return ending_ || running_; });
        if (ending_) return;
        thread_lock.unlock();
        run_jobs();
        thread_lock.lock();
      }
    });
  }
  has_jobs_.notify_one();
}

void TrafficFigures::run_jobs() {
  while (true) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      if (wanted_.empty() || ending_) {
        running_ = false;
        return;
      }
      job = std::move(wanted_.front());
      wanted_.pop_front();
    }
    std::visit([&](const auto& what) { run(what); }, job);
  }
}

void TrafficFigures::job_ended(std::unique_lock<std::mutex>& lock) {
  ++jobs_ended_;
  auto waiters = std::exchange(waiters_, {});
  lock.unlock();
  for (auto& resume : waiters) resume();
}

void TrafficFigures::run(const MetricThresholds& thresholds) {
  {
    std::unique_lock lock(mutex_);
    if (thresholds_ == thresholds) {
      job_ended(lock);  // counted already (asked twice)
      return;
    }
    build_ = std::make_unique<Build>();
    build_->thresholds = thresholds;
  }
  const StopEarly between_slices = [this] {
    if (options_.before_slice) options_.before_slice();
    return stopped();
  };
  for (int attempt = 1;; ++attempt) {
    auto newest = newest_request_row(database_);
    if (newest) {
      std::lock_guard lock(mutex_);
      build_->up_to = *newest;
      build_->epoch = ++epoch_;
    }
    std::unordered_map<Uuid, ExchangeCounts> counted;
    auto scanned = newest ? scan_exchanges(
                                database_, ExchangeScan{.session = std::nullopt, .up_to = *newest},
                                [&](const Uuid& session, const ExchangeFigures& exchange) {
                                  counted[session].add(exchange, thresholds);
                                },
                                [&](const Uuid& session, std::optional<std::int64_t> status) {
                                  counted[session].add_failure(status, thresholds);
                                },
                                between_slices)
                          : StorageResult<void>(std::unexpected(newest.error()));
    std::unique_lock lock(mutex_);
    if (stopped()) {  // the program stops: nobody is answered any more
      build_.reset();
      return;
    }
    if (!scanned) {
      build_error_ = scanned.error();
      build_.reset();
      job_ended(lock);
      return;
    }
    // What writers stored meanwhile: rows begun after the bound are past it (a row number at or
    // below it was freed and given again: the count saw another row there), and rows begun before
    // it count only above it.
    bool spoiled = false;
    for (const auto& journaled : build_->journal) {
      if (const auto* batch = std::get_if<Batch>(&journaled)) {
        const bool after = batch->epoch_ >= build_->epoch;
        for (const auto& row : batch->rows_) {
          if (row.request_row > build_->up_to) counted[row.session].add(row.figures, thresholds);
          else if (after) spoiled = true;
        }
      } else {
        const auto& session = std::get<CountedSession>(journaled);
        if (session.thresholds == thresholds) counted[session.session] = session.counts;
        else spoiled = true;
      }
    }
    if (spoiled && attempt < kCountAttempts) continue;
    told_up_to_ = build_->up_to;
    for (const auto& journaled : build_->journal) {
      if (const auto* batch = std::get_if<Batch>(&journaled)) {
        for (const auto& row : batch->rows_) told_up_to_ = std::max(told_up_to_, row.request_row);
      } else {
        told_up_to_ = std::max(told_up_to_, std::get<CountedSession>(journaled).up_to);
      }
    }
    counts_ = std::move(counted);
    thresholds_ = thresholds;
    counted_up_to_ = build_->up_to;
    build_.reset();
    build_error_.reset();
    job_ended(lock);
    return;
  }
}

void TrafficFigures::run(const Scope& scope) {
  ++percentile_computations_;
  const auto began = Clock::now();
  std::vector<Uuid> listed;
  StorageResult<void> read;
  if (scope) {
    auto is_listed = session_is_listed(database_, *scope);
    if (!is_listed) read = std::unexpected(is_listed.error());
    else if (*is_listed) listed.push_back(*scope);
  } else {
    auto ids = listed_session_ids(database_);
    if (!ids) read = std::unexpected(ids.error());
    else listed = std::move(*ids);
  }
  std::vector<std::pair<Uuid, std::uint64_t>> version;
  {
    std::lock_guard lock(mutex_);
    version = timed_version(listed);
  }
  std::vector<double> durations;
  if (read) {
    const std::unordered_set<Uuid> of_scope(listed.begin(), listed.end());
    read = scan_exchanges(
        database_, ExchangeScan{.session = scope},
        [&](const Uuid& session, const ExchangeFigures& exchange) {
          if (exchange.total_ms && !exchange.tunnel && of_scope.contains(session)) durations.push_back(*exchange.total_ms);
        },
        [](const Uuid&, std::optional<std::int64_t>) {},
        [this] {
          if (options_.before_slice) options_.before_slice();
          return stopped();
        });
  }
  const DurationPercentiles values = percentiles_of(durations);
  const auto took = Clock::now() - began;
  std::unique_lock lock(mutex_);
  auto& slot = percentiles_[scope];
  if (!slot) slot = std::make_unique<Percentiles>();
  Percentiles& kept = *slot;
  kept.wanted = false;
  if (stopped()) return;  // the program stops: nobody is answered any more
  if (!read) {
    kept.error = read.error();
  } else {
    kept.values = values;
    kept.version = std::move(version);
    kept.computed = true;
    const auto rest = std::chrono::duration_cast<Clock::duration>(took * options_.rest_factor);
    kept.next_allowed = Clock::now() + std::max<Clock::duration>(options_.least_rest, rest);
  }
  job_ended(lock);
}

}  // namespace norvanta::storage
