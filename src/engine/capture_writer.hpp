#pragma once
// The capture sink's one database writer. Finished exchanges, WebSocket records and rule hits are
// queued in the order they are handed over; a dedicated thread takes everything queued so far and
// writes it in transactions of its own, each commit after at most `commit_interval` of work (so
// that a process killed outright loses only about that much), and each session's counters raised
// once per transaction. A refused record (its session deleted, its parent row missing) is rolled
// back alone, inside its own savepoint, and reported, while the others commit.
//
// The writer works on a connection of its own (WAL lets it commit while readers on the shared
// connection read), so it never takes the shared connection's lock and no reader waits for a
// batch. Its write-ahead log is checkpointed by a thread of its own, outside its commits.
//
// Submitting never waits. The queue has a bound: a sender that should not add more while it is
// full awaits `wait_for_room()`, which suspends the calling coroutine (never its thread) until the
// writer has taken the queue; so memory stays bounded by the queue plus what each sender has in
// hand. Nothing is ever dropped. `flush()` waits until everything submitted before it is written;
// destruction writes what is queued, then joins the thread.
//
// Locks: `mutex_` (the queue) is never held while the database is written. When no connection of
// its own can be opened (a temporary database), the writer falls back to the shared connection,
// taking its lock for one transaction at a time.

#include "engine/body_buffer_pool.hpp"
#include "engine/capture_event.hpp"
#include "storage/database.hpp"
#include "storage/traffic_model.hpp"

#include "storage/wal_checkpointer.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace norvanta::engine {

// A finished exchange: stored and counted in its session (one atomic counter update).
struct FinishedExchange {
  storage::TrafficEvent event;
};

// Rule ids whose hit counts each go up by one, repeats included.
struct RuleHits {
  std::vector<Uuid> rule_ids;
};

using CaptureWrite =
    std::variant<FinishedExchange, RuleHits, WebSocketOpened, WebSocketMessage, WebSocketClosed, WebSocketFailed>;

struct CaptureQueueLimits {
  // Past either bound the queue is full: submissions are still taken, but `wait_for_room` holds
  // senders back until the writer next takes the queue, when every waiting sender is let go. The
  // record bound in force follows the writer's measured rate: about what it stores in one commit
  // interval, never under `min_records` nor over `max_records`, so that a process killed outright
  // loses only about two intervals' worth of what it captured, and one record per connection.
  std::size_t max_records = 1024;
  std::uint64_t max_bytes = 16ull << 20;  // bodies held by queued records
  // A transaction takes no further record once it has run this long: it commits. Under a load
  // that keeps the writer busy a waiting sender waits about one transaction and its commit, so the
  // interval sets the latency tail. At 32 saturating clients, in pairs of runs side by side, 4 ms
  // gave a 99th percentile of 9.2 ms (median of five pairs) against 13.9 ms at 10 ms, for 5–9 % of
  // the rate: each commit has a part that does not shrink with it, while the random-id indexes cost
  // about a page per exchange at any size. 2 ms cut the tail a little more for more of the rate.
  std::chrono::milliseconds commit_interval{4};
  std::size_t min_records = 8;
  // Body buffers kept for reuse once their bodies are stored: three at the default capture limit.
  std::uint64_t pooled_body_bytes = 30ull << 20;

  // The record bound for a writer that stores `records_per_second`.
  std::size_t record_bound(double records_per_second) const;
};

// Records the writer could not store (their session deleted, a full disk ...), since start.
struct CaptureFailures {
  std::uint64_t count = 0;
  std::optional<std::string> last_error;  // the latest one's report
};

class CaptureWriter {
 public:
  explicit CaptureWriter(storage::SharedDatabase database, CaptureQueueLimits limits = {});
  // Writes everything still queued, then joins the writer thread.
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  // Queues one record behind those submitted before it. Never waits, even on a full queue.
  void submit(CaptureWrite record);
  // False while the queue is past a bound.
  bool has_room() const { return !full_.load(std::memory_order_acquire); }
  // Completes once the queue has room (at once when it has). Suspends only the calling coroutine;
  // the writer resumes it on its own executor. A cancelled wait completes at once.
  boost::asio::awaitable<void> wait_for_room();
  // Returns once every record submitted before the call is stored or its failure reported.
  // Blocks the calling thread: not for I/O threads.
  void flush();
  // Records queued and not yet taken by the writer thread.
  std::size_t queued_records();
  // Transactions committed so far.
  std::uint64_t commits() const { return commits_.load(); }
  // The records refused so far: each is also reported on standard error.
  CaptureFailures failures() const;
  // Where the large bodies of stored exchanges go back to, for the next large body.
  BodyBufferPool& body_buffers() { return body_buffers_; }

  struct RoomWaiter;

 private:
  void park(std::shared_ptr<RoomWaiter> waiter);
  bool full_locked() const;  // requires mutex_
  bool bytes_full();
  void run();
  void resume_waiters();
  // Moves everything queued to the end of `batch` and lets waiting senders go; false when
  // nothing was queued.
  bool take_queued(std::vector<CaptureWrite>& batch);
  void write(std::vector<CaptureWrite>& batch);
  // Writes records of `batch` from `first` on in one transaction, with `take_more` taking newly
  // queued ones into `batch` while it runs; returns how many records it handled.
  std::size_t write_chunk(storage::Connection& connection, std::vector<CaptureWrite>& batch, std::size_t first,
                          bool take_more, std::vector<std::string>& lines);
  // Counts `written` records and, after every step's worth, catches the listing's indexes up by a
  // step when they are far behind (see capture_writer.cpp). Returns `written`.
  std::size_t keep_indexes_close(storage::Connection& connection, std::size_t written);

  storage::SharedDatabase database_;
  const CaptureQueueLimits limits_;
  std::unique_ptr<storage::Connection> own_connection_;   // used by the writer thread only; null: shared
  std::unique_ptr<storage::WalCheckpointer> checkpointer_;  // watches own_connection_
  BodyBufferPool body_buffers_;

  std::mutex mutex_;  // guards queue_, queued_bytes_, record_bound_, room_waiters_, submitted_, finished_, stopping_
  std::condition_variable has_work_;
  std::condition_variable finished_changed_;
  std::vector<CaptureWrite> queue_;
  std::uint64_t queued_bytes_ = 0;
  std::size_t record_bound_;  // the bound in force, from the writer's rate
  std::deque<std::shared_ptr<RoomWaiter>> room_waiters_;  // oldest first
  std::uint64_t submitted_ = 0;  // records ever queued
  std::uint64_t finished_ = 0;   // records written or refused
  bool stopping_ = false;
  std::atomic<bool> full_ = false;  // mirrors full_locked(), for a check without the lock
  std::atomic<std::uint64_t> commits_ = 0;
  mutable std::mutex failures_mutex_;  // guards failures_
  CaptureFailures failures_;
  // Writer thread only: the record bound when the batch began; its first transaction takes in
  // newly queued records only up to this many, so that a commit stays about one interval's work.
  std::size_t take_until_ = 0;
  // Writer thread only: records written since keep_indexes_close last looked at the indexes.
  std::size_t written_since_step_ = 0;

  std::thread thread_;  // started last, once everything above exists
};

}  // namespace norvanta::engine
