#include "storage/traffic_figures.hpp"

#include "storage/session_removal.hpp"
#include "storage/traffic_persistence.hpp"
#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <latch>
#include <thread>

namespace norvanta::storage {
namespace {

using testing::make_event;
using testing::TrafficDatabase;

// Background work queued here and run when the test says so.
struct HeldJobs {
  std::mutex mutex;
  std::deque<std::function<void()>> queued;
  void run_all() {
    while (true) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex);
        if (queued.empty()) return;
        job = std::move(queued.front());
        queued.pop_front();
      }
      job();
    }
  }
  TrafficFigures::Options options() {
    return {.run_in_background = [this](std::function<void()> job) {
              std::lock_guard lock(mutex);
              queued.push_back(std::move(job));
            },
            .least_rest = std::chrono::milliseconds(0),
            .rest_factor = 0,
            .before_slice = {}};
  }
};

TrafficEvent timed_event(const Uuid& session, double ms, std::uint16_t status = 200, std::uint64_t size = 10) {
  TrafficEvent event = make_event(session, "https://x.test/", status);
  event.response->timing.total_ms = ms;
  event.response->size_bytes = size;
  return event;
}

// Stores the events in one transaction, as the capture writer does, and tells the figures once it
// has committed.
void store(const SharedDatabase& db, TrafficFigures& figures, const std::vector<TrafficEvent>& events) {
  auto batch = figures.begin_batch();
  auto connection = db.lock();
  auto written = connection->in_write_transaction([&]() -> StorageResult<void> {
    for (const auto& event : events) {
      auto rows = insert_new_traffic_event(*connection, event);
      if (!rows) return std::unexpected(rows.error());
      batch.add(event, *rows);
    }
    return {};
  });
  ASSERT_TRUE(written.has_value()) << written.error().display();
  figures.add(std::move(batch));
}

// The summary once the figures it needs are counted (the held jobs run as it asks).
MetricsSummary settled(TrafficFigures& figures, HeldJobs& jobs, const std::optional<Uuid>& scope,
                       const MetricThresholds& thresholds = {}) {
  for (int round = 0; round < 10; ++round) {
    auto answer = figures.summary(scope, thresholds);
    bool idle = false;
    {
      std::lock_guard lock(jobs.mutex);
      idle = jobs.queued.empty();
    }
    if (answer.summary && idle) {
      EXPECT_TRUE(answer.summary->has_value()) << answer.summary->error().display();
      return answer.summary->value_or(MetricsSummary{});
    }
    jobs.run_all();
  }
  ADD_FAILURE() << "no summary after ten rounds of background work";
  return {};
}

// Kept counts, the new thresholds' and those of writes that no writer told of, all equal a new
// count of the store; a deleted session leaves every figure as soon as it is marked.
TEST(TrafficFiguresTest, KeptFiguresEqualANewCount) {
  TrafficDatabase t;
  HeldJobs jobs;
  TrafficFigures figures(t.db, jobs.options());
  const Uuid a = t.add_session();
  const Uuid b = t.add_session();
  store(t.db, figures, {timed_event(a, 0.1), timed_event(a, 0.2, 404)});  // before the first count
  figures.start();
  jobs.run_all();

  const MetricThresholds strict{100.0, 5000, 500};
  TrafficEvent tunnel = timed_event(a, 60000.0);
  tunnel.request.method = "CONNECT";
  TrafficEvent failed = timed_event(b, 7.0, 502);
  failed.error_state = ErrorState::TransportFailure;
  TrafficEvent unanswered = make_event(b);
  unanswered.response.reset();
  unanswered.error_state = ErrorState::TransportFailure;
  const struct {
    const char* step;
    std::function<void()> act;
  } steps[] = {
      {"capture", [&] { store(t.db, figures, {timed_event(a, 250.0, 500, 9000), tunnel, failed, unanswered}); }},
      {"another connection's rows", [&] { t.save(timed_event(b, 3.25, 201, 77)); }},
      {"delete", [&] { ASSERT_TRUE(mark_session_deleted(t.db, b).has_value()); }},
      {"capture after", [&] { store(t.db, figures, {timed_event(a, 0.3)}); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    step.act();
    for (const MetricThresholds& thresholds : {MetricThresholds{}, strict}) {
      for (const std::optional<Uuid>& scope : {std::optional<Uuid>(), std::optional(a), std::optional(b)}) {
        EXPECT_EQ(settled(figures, jobs, scope, thresholds), compute_traffic_stats(t.db, scope, thresholds).value());
      }
    }
  }
  EXPECT_EQ(settled(figures, jobs, b), MetricsSummary{});
}

// Many callers that find the percentiles out of date start one computation between them; each is
// answered with the last percentiles at once, also while the computation is held mid-way.
TEST(TrafficFiguresTest, OneComputationForManyCallersWhoNeverWaitForIt) {
  TrafficDatabase t;
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold = false;
  TrafficFigures figures(t.db, TrafficFigures::Options{
                                   .run_in_background = {},
                                   .least_rest = std::chrono::milliseconds(0),
                                   .rest_factor = 0,
                                   .before_slice =
                                       [&] {
                                         if (!hold.exchange(false)) return;
                                         entered.count_down();
                                         released.wait();
                                       },
                               });
  const Uuid session = t.add_session();
  store(t.db, figures, {timed_event(session, 10.0), timed_event(session, 20.0)});
  figures.start();
  auto first = [&] {
    for (int round = 0; round < 1000; ++round) {
      auto answer = figures.summary(std::nullopt, {});
      if (answer.summary) return answer.summary->value();
      std::promise<void> ended;
      figures.when_job_ends(answer.jobs_seen, [&] { ended.set_value(); });
      ended.get_future().wait();
    }
    return MetricsSummary{};
  }();
  EXPECT_EQ(first.p50_ms, 20.0);
  const std::uint64_t before = figures.percentile_computations();

  hold = true;
  store(t.db, figures, {timed_event(session, 30.0), timed_event(session, 40.0)});
  std::vector<std::thread> callers;
  std::vector<MetricsSummary> answers(8);
  std::atomic<int> unanswered = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] {
      auto answer = figures.summary(std::nullopt, {});
      if (answer.summary) answers[i] = answer.summary->value();
      else ++unanswered;
    });
  }
  for (auto& caller : callers) caller.join();
  entered.wait();  // the computation runs, held
  auto during = figures.summary(std::nullopt, {});
  ASSERT_TRUE(during.summary.has_value());
  EXPECT_EQ(during.summary->value().total_requests, 4u);
  EXPECT_EQ(during.summary->value().p50_ms, 20.0);  // the last percentiles
  EXPECT_EQ(unanswered, 0);
  for (const auto& answer : answers) EXPECT_EQ(answer.total_requests, 4u);
  EXPECT_EQ(figures.percentile_computations(), before + 1);

  std::promise<void> ended;
  figures.when_job_ends(during.jobs_seen, [&] { ended.set_value(); });
  release.set_value();
  ended.get_future().wait();
  EXPECT_EQ(figures.summary(std::nullopt, {}).summary->value().p50_ms, 30.0);
  EXPECT_EQ(figures.percentile_computations(), before + 1);
}

// A store no second connection can open reads through the shared connection.
TEST(TrafficFiguresTest, KeptOnATemporaryStore) {
  auto connection = Connection::open("");
  ASSERT_TRUE(connection.has_value()) << connection.error();
  ASSERT_TRUE(run_migrations(**connection));
  const SharedDatabase db(std::move(*connection));
  const Uuid session = Uuid::random_v4();
  testing::exec_statement(db, "INSERT INTO sessions (id, name, created, updated, storage_key) VALUES (?1, 's', ?2, ?2, ?1)",
                          [&](Statement& s) {
                            s.bind(1, session.to_string());
                            s.bind(2, format_time_column(now_utc()));
                          });
  HeldJobs jobs;
  TrafficFigures figures(db, jobs.options());
  figures.start();
  for (const std::uint16_t status : {200, 500, 503}) {
    store(db, figures, {timed_event(session, 5.0, status)});
    EXPECT_EQ(settled(figures, jobs, session), compute_traffic_stats(db, session, {}).value());
  }
  EXPECT_EQ(settled(figures, jobs, std::nullopt).error_count, 2u);
}

}  // namespace
}  // namespace norvanta::storage
