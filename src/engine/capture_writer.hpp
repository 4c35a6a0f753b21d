#pragma once
// The capture sink's one database writer. Finished exchanges, WebSocket records and rule hits are
// queued in the order they are handed over; a dedicated thread takes everything queued so far and
// writes it in transactions of its own, each commit after at most `commit_interval` of work, and
// each session's counters raised once per transaction. A transaction whose records run out before
// the interval stays open for the rest of it, taking records as they come: under a light load
// records would otherwise each get a commit of their own, which rewrites the same pages to the
// log for every record (about 150 KB a record at one client) and made the disk the busiest part
// of the machine. A refused record (its session deleted, its parent row missing) is rolled back
// alone, inside its own savepoint, and reported, while the others commit (capture_records.hpp).
//
// The writer writes through the shared connection, taking its lock for one transaction at a time,
// as every other writer of the process does; reads go on connections of their own (WAL gives them
// their snapshot beside the writer), so no reader waits for a batch. One connection for every
// writer keeps one page cache: SQLite empties a connection's cache whenever another connection has
// committed, so with a connection of its own the writer and a Duplicate's steps, taking turns,
// each read back the pages the other had just written (a fifth of a copy's time beside capture).
// Its write-ahead log is checkpointed by a thread of its own, outside its commits; while that
// thread readies the log to start over, the writer pauses after each transaction for as long as it
// took, so that what the start-over copies holding the write lock stays short.
//
// Submitting never waits. What is submitted and not yet committed (queued, or in the transaction
// being written) has a bound in time: about `commit_within` of the writer's work, so that a process
// killed outright loses at most about that much of what it captured. A share of the bound is kept
// for the transaction being written, which takes at most that many records; the rest is for what
// it has not written yet. A sender that should not add more while the writer is that far behind
// awaits `wait_for_room()`, which suspends the calling coroutine (never its thread) until room
// appears for it, oldest sender first: a thread of the writer's own lets waiting senders go a few
// at a time at about the rate the writer stores records, through its commits and index steps too,
// rather than all at a commit.
// Memory stays bounded too. Nothing is ever dropped. `flush()` waits until everything submitted
// before it is written; destruction writes what is queued, then joins the thread.
//
// Locks: `mutex_` (the queue) is never held while the database is written. The shared connection's
// lock is never held while the writer waits for another program's write lock (see
// `with_connection`).

#include "engine/body_buffer_pool.hpp"
#include "engine/capture_records.hpp"
#include "engine/release_pacing.hpp"
#include "storage/database.hpp"
#include "storage/traffic_model.hpp"

#include "storage/wal_checkpointer.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace norvanta::engine {

struct CaptureQueueLimits {
  // Past either bound the writer is full: submissions are still taken, but `wait_for_room` holds
  // senders back, and they are let go at the writer's pace as room appears. The record bound counts
  // every record not yet committed and follows the writer's measured rate: about what it stores
  // in `commit_within`, never under `min_records` nor over `max_records`.
  std::size_t max_records = 1024;
  std::uint64_t max_bytes = 16ull << 20;  // bodies held by queued records
  // A transaction takes no further record once it has run this long: it commits. It is also how
  // long a transaction waits for records to join it. When senders were let go only at commits the
  // interval set the latency tail (at 32 saturating clients 4 ms gave a 99th percentile of 9.2 ms
  // against 13.9 ms at 10 ms); now that they go at the writer's pace, 12 ms gave neither a higher
  // rate nor a shorter tail than 4 ms: each commit has a part that does not shrink with it, while
  // the random-id indexes cost about a page per exchange at any size.
  std::chrono::milliseconds commit_interval{4};
  std::size_t min_records = 8;
  // Body buffers kept for reuse once their bodies are stored: three at the default capture limit.
  std::uint64_t pooled_body_bytes = 30ull << 20;
  // How long a record may wait, at the writer's rate, between being submitted and being committed.
  // The rate swings by a fifth or so from one tenth of a second to the next on a busy machine, so
  // 80 ms keeps what a process killed outright loses within about 100 ms of its exchanges.
  std::chrono::milliseconds commit_within{80};

  // The record bound for a writer that stores `records_per_second`.
  std::size_t record_bound(double records_per_second) const;
  // The most records one transaction takes under `record_bound`: a quarter of it (20 ms of work
  // at the default, five times what the commit interval usually lets in), at least one. Records
  // not yet written may fill the rest, so the two together never pass the bound.
  static std::size_t transaction_share(std::size_t record_bound);
};

// Records the writer could not store (their session deleted, a full disk ...), since start.
struct CaptureFailures {
  std::uint64_t count = 0;
  std::optional<std::string> last_error;  // the latest one's report
};

class CaptureWriter {
 public:
  // `figures`, when given, are told of every exchange once it has committed.
  explicit CaptureWriter(storage::SharedDatabase database, CaptureQueueLimits limits = {},
                         std::shared_ptr<storage::TrafficFigures> figures = nullptr);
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
  // Returns once every record submitted before the call is stored or its failure reported; an
  // open transaction commits at once rather than waiting for more records. Blocks the calling
  // thread: not for I/O threads.
  void flush();
  // Records queued and not yet taken by the writer thread.
  std::size_t queued_records();
  // Records submitted and not yet committed (or refused): queued, or in the writer's hands.
  std::size_t uncommitted_records();
  // Senders parked in `wait_for_room` and not let go yet.
  std::size_t waiting_senders();
  // Transactions committed so far.
  std::uint64_t commits() const { return commits_.load(); }
  // Index steps (catching the listing's indexes up, merging the search indexes) that found the write
  // lock taken and were left for the next look, so far.
  std::uint64_t index_steps_left() const { return index_steps_left_.load(); }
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
  // The releasing thread: lets waiting senders go, oldest first, at the pace due and as far as the
  // record bound has room, until the writer is destroyed.
  void release_waiters();
  // Records not yet written into a transaction, with the senders let go whose records have not
  // arrived, against the bound's share for them. Requires mutex_.
  std::size_t unwritten_locked() const;
  std::size_t room_locked() const;
  // The share of the record bound for records not yet written. Requires mutex_.
  std::size_t room_share_locked() const;
  // One more record is written into the open transaction: its room may go to a waiting sender.
  void written_into_transaction();
  // Moves everything queued to the end of `batch`; false when nothing was queued.
  bool take_queued(std::vector<QueuedWrite>& batch);
  // Waits until a record is queued, `deadline` passes, a flush waits or the writer stops, then
  // takes what is queued as take_queued does.
  bool gather_until(std::chrono::steady_clock::time_point deadline, std::vector<QueuedWrite>& batch);
  void write(std::vector<QueuedWrite>& batch);
  // Runs `use` on the shared connection, taken in turn: the threads already waiting for it go
  // first, and a step of work on a whole session that ends meanwhile owes the writer a turn. While
  // another program holds the write lock, the writer lets the connection go between its tries.
  void with_connection(const std::function<void(storage::Connection&)>& use);
  // How long the writer has waited so far, in all, for the shared connection and for the write lock.
  std::chrono::steady_clock::duration write_lock_waited() const { return lock_waited_; }
  // Sets the record bound from the rate of the batches written so far.
  void measure_rate(std::size_t records, std::chrono::duration<double> took);
  // Counts the `count` records of `batch` from `first` on as finished, once committed or refused;
  // those after them are still to be written.
  void finish(std::vector<QueuedWrite>& batch, std::size_t first, std::size_t count,
              const std::vector<std::string>& lines);
  // Tells the kept figures what a committed transaction stored.
  void committed(SessionTallies& tallies);
  // Writes records of `batch` from `first` on in one transaction, with `take_more` taking newly
  // queued ones into `batch` while it runs; returns how many records it handled.
  std::size_t write_chunk(storage::Connection& connection, std::vector<QueuedWrite>& batch, std::size_t first,
                          bool take_more, std::vector<std::string>& lines);
  // Counts `written` records and, after every step's worth, catches the listing's indexes up by a
  // step when they are far behind (see capture_writer.cpp).
  void keep_indexes_close(storage::Connection& connection, std::size_t written);

  storage::SharedDatabase database_;
  const CaptureQueueLimits limits_;
  const std::shared_ptr<storage::TrafficFigures> figures_;
  std::unique_ptr<storage::WalCheckpointer> checkpointer_;  // watches the shared connection; null: a temporary store
  std::chrono::steady_clock::duration lock_waited_{};       // the writer thread's only
  BodyBufferPool body_buffers_;

  // Guards queue_, queued_bytes_, record_bound_, records_per_second_, pacing_, room_waiters_,
  // submitted_, finished_, settled_below_, written_, let_go_, flushes_waiting_, stopping_,
  // releaser_stopping_.
  std::mutex mutex_;
  std::condition_variable has_work_;
  std::condition_variable finished_changed_;
  std::condition_variable waiters_changed_;  // the first sender parked, or the releaser is to stop
  std::vector<QueuedWrite> queue_;  // in the order of submission
  std::uint64_t queued_bytes_ = 0;
  std::size_t record_bound_;  // the bound in force, from the writer's rate
  double records_per_second_ = 0;  // the writer's measured rate; 0 until measured
  ReleasePacing pacing_;
  std::deque<std::shared_ptr<RoomWaiter>> room_waiters_;  // oldest first
  std::uint64_t submitted_ = 0;  // records ever queued; the next one's place
  std::uint64_t finished_ = 0;   // records committed or refused
  std::uint64_t settled_below_ = 0;  // the records of every place before this are committed or refused
  std::size_t written_ = 0;      // records written into the open transaction, not yet finished
  std::size_t let_go_ = 0;       // senders let go whose records have not arrived yet
  int flushes_waiting_ = 0;      // callers of flush() waiting for their records
  bool stopping_ = false;
  bool releaser_stopping_ = false;
  std::atomic<bool> full_ = false;  // mirrors full_locked(), for a check without the lock
  std::atomic<std::uint64_t> commits_ = 0;
  std::atomic<std::uint64_t> index_steps_left_ = 0;
  mutable std::mutex failures_mutex_;  // guards failures_
  CaptureFailures failures_;
  // Writer thread only: the transaction share of the record bound when the batch began; no
  // transaction of the batch takes more records than this.
  std::size_t take_until_ = 0;
  // Writer thread only: records written since keep_indexes_close last looked at the indexes.
  std::size_t written_since_step_ = 0;
  // Writer thread only: how long the batch being written has waited for records to join it.
  std::chrono::steady_clock::duration gathering_{};
  // Writer thread only: records written and the time they took, both smoothed over the batches.
  double recent_records_ = 0;
  double recent_seconds_ = 0;

  std::thread thread_;    // started last, once everything above exists
  std::thread releaser_;  // lets waiting senders go
};

}  // namespace norvanta::engine
