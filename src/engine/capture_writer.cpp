#include "engine/capture_writer.hpp"

#include "storage/listing_rows.hpp"
#include "storage/search_index_merging.hpp"
#include "storage/url_search_index.hpp"
#include "storage/write_transaction.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace norvanta::engine {
namespace {

namespace asio = boost::asio;
using storage::Connection;
using storage::StorageResult;
using Clock = std::chrono::steady_clock;

// What a queued record costs besides its bodies, for the queue's byte bound.
constexpr std::uint64_t kRecordOverheadBytes = 512;

std::uint64_t held_bytes(const storage::Body& body) {
  const auto* loaded = std::get_if<storage::LoadedBody>(&body.value);
  return loaded ? loaded->bytes.size() : 0;
}

// The stored exchanges' large bodies go back to the pool they may have come from.
void give_back_bodies(std::span<QueuedWrite> records, BodyBufferPool& pool) {
  auto give_back = [&](storage::Body& body) {
    if (auto* loaded = std::get_if<storage::LoadedBody>(&body.value)) pool.give_back(std::move(loaded->bytes));
  };
  for (auto& queued : records) {
    if (auto* exchange = std::get_if<FinishedExchange>(&queued.record)) {
      give_back(exchange->event.request.body);
      if (exchange->event.response) give_back(exchange->event.response->body);
    }
  }
}

// The earliest place among `records`, if any.
std::optional<std::uint64_t> earliest_place(std::span<const QueuedWrite> records) {
  if (records.empty()) return std::nullopt;
  return std::ranges::min(records, {}, &QueuedWrite::place).place;
}

std::uint64_t weight(const CaptureWrite& record) {
  std::uint64_t bytes = kRecordOverheadBytes;
  if (const auto* exchange = std::get_if<FinishedExchange>(&record)) {
    bytes += held_bytes(exchange->event.request.body);
    if (exchange->event.response) bytes += held_bytes(exchange->event.response->body);
  } else if (const auto* message = std::get_if<WebSocketMessage>(&record)) {
    bytes += held_bytes(message->message.body);
  }
  return bytes;
}

// The listing's URL search index, body indexes and listing table cover the request rows up to their
// marks. Capture transactions write their own listing rows. The indexes (about 19 µs a URL when
// kept in step batch by batch, their segments small and merged often, against 9 µs in steps of
// thousands) and rows that someone else stored are brought up to date in transactions of their own,
// a step at a time for as long as nothing waits; a record that arrives meanwhile ends the step after
// its current hundred rows. Each step ends in a commit and a bounded share of the search indexes'
// merging (storage/search_index_merging.hpp), which records arriving meanwhile wait for, so the
// steps wait for a pause in the traffic (`kPauseBeforeCatchUp`) unless a whole step's worth of
// rows is behind. In a long burst (a million development events, a load test) no pause comes, and
// until the indexes catch up a search reads the rows above their marks from the stored rows: a
// listing right after the burst read them all, and the catch-up then took many seconds. So once
// the listing table or the URL index is further behind than `kMostRowsBehind`, a step runs after
// every `kStepUnderLoad` records written or more (about a transaction's worth), over as many rows
// as were written, busy or not: they stay that close, for about a tenth of the writer's time while
// it lasts. The steps are small because every
// record that waits for room waits for them too: steps of a thousand rows held the writer 10–30 ms
// each, several times a second, which was the latency tail of a saturating load; steps of a hundred
// still took 5–10 ms, fifty times in ten seconds of such a load; thirty rows take 1–4 ms, like a
// commit. A failed step is left to the next one.
constexpr std::int64_t kCatchUpStep = 1'000;
constexpr std::int64_t kStepUnderLoad = 30;
constexpr std::int64_t kMostRowsBehind = 10'000;
constexpr std::chrono::milliseconds kPauseBeforeCatchUp{50};
// How often waiting senders are let go while some wait: about six at a time at the writer's usual
// rate under a saturating load.
constexpr std::chrono::milliseconds kReleaseTick{1};
// Pages each search index merges per transaction once caught up in a pause: a few ms.
constexpr int kIdleMergePages = 16;
// The longest the writer lets the threads that wait for the shared connection have it first (their
// writes are short: a step of work on a whole session is about a tenth of a second).
constexpr std::chrono::milliseconds kLetThreadsInLimit{500};
// The writer's pause, the shared connection let go, between two tries that found another program's
// write lock held.
constexpr std::chrono::milliseconds kBusyPause{20};

// A command that waits for the write lock goes before the next index step. The steps commit one
// after another with no pause, and SQLite lets a waiting writer in only when its busy handler
// wakes between two of them: records with large bodies (a step indexes at least one body, about
// 25 ms per MiB) kept commands out for seconds, past their busy timeout.
void let_commands_in(Connection& connection) {
  connection.writer_turns()->let_waiting_writers_in(std::chrono::milliseconds(2 * storage::kBusyTimeoutMs));
}

// An index step of the capture writer takes the write lock only when it is free. Work on a whole
// session may begin between the look that lets a step start and the step, and its steps give way
// to the writer's record transactions, not to its index steps: a step that waited for the lock in
// the busy handler woke, every time, while the next step of a Duplicate held it, and so waited out
// the whole busy timeout (5 s) or the whole Duplicate, storing no record, while every sender
// waited for room. A step that finds the lock held is left to the next look.
constexpr std::chrono::milliseconds kIndexStepPatience{0};

// Runs `step` (index upkeep) taking the write lock only when it is free: true when it found the
// lock taken, and was left for the next look.
template <class Step>
bool left_when_taken(Connection& connection, Step&& step) {
  const std::uint64_t refusals = connection.lock_refusals();
  const storage::LockPatience at_once(connection, kIndexStepPatience);
  step();
  return connection.lock_refusals() > refusals;
}

// Indexes `rows` rows (those written since the last look) when the indexes are far behind. True
// when the step found the write lock taken and was left.
bool catch_up_when_far_behind(Connection& connection, std::int64_t rows) {
  if (connection.writer_turns()->stepped_work_running()) return false;
  let_commands_in(connection);
  const auto far_behind = [](const StorageResult<std::int64_t>& behind) {
    return behind && *behind > kMostRowsBehind;
  };
  if (!far_behind(storage::count_listing_rows_above_mark(connection)) &&
      !far_behind(storage::count_urls_above_mark(connection))) {
    return false;
  }
  return left_when_taken(connection, [&] { (void)storage::catch_up_listing_step(connection, rows); });
}

// Steps for as long as nothing waits. True once everything is caught up (or a step failed).
template <class WithConnection, class Idle>
bool catch_up_while_idle(WithConnection&& with_connection, Idle&& idle) {
  const storage::StopEarly records_wait = [&] { return !idle(); };
  if (!idle()) return false;
  while (true) {
    std::int64_t indexed = 0;
    with_connection([&](Connection& connection) {
      indexed = storage::catch_up_listing_step(connection, kCatchUpStep, records_wait).value_or(0);
    });
    if (!idle()) return false;
    if (indexed < kCatchUpStep) break;
  }
  // Then the search indexes merge what the steps left, a few pages at a time; a failed merge is
  // left for the next pause.
  for (bool merged = true; merged;) {
    with_connection([&](Connection& connection) {
      merged = storage::merge_search_indexes_step(connection, kIdleMergePages).value_or(false);
    });
    if (!idle()) return false;
  }
  return true;
}

void report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Runs `body` in a write transaction that first lets in the commands waiting to write, then waits
// for the write lock as long as another connection holds it; a failure rolls back (its own failure
// ignored) and is returned.
StorageResult<void> write_transaction(Connection& connection, const std::function<StorageResult<void>()>& body) {
  return storage::in_write_transaction_waiting(connection, body);
}

}  // namespace

// One coroutine waiting for room: resumed exactly once, by the writer or by its cancellation,
// whichever comes first.
struct CaptureWriter::RoomWaiter {
  std::atomic<bool> resumed = false;
  std::move_only_function<void()> resume;  // posts the coroutine's continuation to its executor

  void claim_and_resume() {
    if (resumed.exchange(true)) return;
    auto continuation = std::move(resume);
    continuation();
  }
};

CaptureWriter::CaptureWriter(storage::SharedDatabase database, CaptureQueueLimits limits,
                             std::shared_ptr<storage::TrafficFigures> figures)
    : database_(std::move(database)),
      limits_(limits),
      figures_(std::move(figures)),
      body_buffers_(limits.pooled_body_bytes),
      record_bound_(limits.max_records) {
  {
    auto connection = database_.lock();
    (void)storage::merge_search_indexes_in_steps(*connection);
    if (!database_.file_path().empty()) {
      if (auto checkpointer = storage::WalCheckpointer::start(database_.file_path(), *connection)) {
        checkpointer_ = std::move(*checkpointer);
      }
    }
  }
  if (checkpointer_) checkpointer_->watch_shared(database_);
  thread_ = std::thread([this] { run(); });
  releaser_ = std::thread([this] { release_waiters(); });
}

CaptureWriter::~CaptureWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  has_work_.notify_one();
  thread_.join();
  {
    std::lock_guard lock(mutex_);
    releaser_stopping_ = true;
  }
  waiters_changed_.notify_one();
  releaser_.join();
  // Waiters still parked (none once the queue drained, unless cancelled) get their turn.
  for (auto& waiter : room_waiters_) waiter->claim_and_resume();
}

std::size_t CaptureQueueLimits::record_bound(double records_per_second) const {
  const double in_time = records_per_second * std::chrono::duration<double>(commit_within).count();
  const double bound = std::min(static_cast<double>(max_records), std::max(static_cast<double>(min_records), in_time));
  // At least one, so that a waiting sender always has room once everything is committed.
  return std::max<std::size_t>(1, std::min(max_records, static_cast<std::size_t>(bound)));
}

std::size_t CaptureQueueLimits::transaction_share(std::size_t record_bound) {
  return std::max<std::size_t>(1, record_bound / 4);
}

bool CaptureWriter::bytes_full() {
  std::lock_guard lock(mutex_);
  return queued_bytes_ >= limits_.max_bytes;
}

std::size_t CaptureWriter::unwritten_locked() const { return submitted_ - finished_ - written_ + let_go_; }

// The bound less the open transaction's share (never less than one record, so that a bound of one
// still lets a sender go).
std::size_t CaptureWriter::room_share_locked() const {
  const std::size_t transaction = CaptureQueueLimits::transaction_share(record_bound_);
  return std::max<std::size_t>(1, record_bound_ - transaction);
}

std::size_t CaptureWriter::room_locked() const {
  const std::size_t share = room_share_locked();
  const std::size_t unwritten = unwritten_locked();
  return unwritten < share ? share - unwritten : 0;
}

// Newcomers wait behind senders already waiting, so that those are let go first.
bool CaptureWriter::full_locked() const {
  return room_locked() == 0 || queued_bytes_ >= limits_.max_bytes || !room_waiters_.empty();
}

void CaptureWriter::submit(CaptureWrite record) {
  const std::uint64_t bytes = weight(record);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(record), submitted_++});
    queued_bytes_ += bytes;
    if (let_go_ > 0) --let_go_;  // a sender let go has sent its record, or one that came without waiting took its place
    full_.store(full_locked(), std::memory_order_release);
  }
  has_work_.notify_one();
}

asio::awaitable<void> CaptureWriter::wait_for_room() {
  // Being let go is the writer's grant of room for one record: a sender that re-checked the count
  // and queued again at the back could wait behind newcomers for seconds. Only the bytes bound is
  // checked again, which keeps memory bounded when large bodies come together.
  bool waited = false;
  while (waited ? bytes_full() : !has_room()) {
    waited = true;
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          // Tracked work keeps the runtime running while the coroutine waits here.
          auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          auto waiter = std::make_shared<RoomWaiter>();
          waiter->resume = [executor, handler = std::move(handler)]() mutable {
            asio::post(executor, std::move(handler));
          };
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<RoomWaiter>(waiter)](asio::cancellation_type) {
              if (auto parked = weak.lock()) parked->claim_and_resume();
            });
          }
          park(std::move(waiter));
        },
        asio::use_awaitable);
  }
}

void CaptureWriter::park(std::shared_ptr<RoomWaiter> waiter) {
  {
    std::lock_guard lock(mutex_);
    if (full_locked()) {
      room_waiters_.push_back(std::move(waiter));
      if (room_waiters_.size() == 1) waiters_changed_.notify_one();
      return;
    }
  }
  waiter->claim_and_resume();  // the writer made room in the meantime
}

std::size_t CaptureWriter::waiting_senders() {
  std::lock_guard lock(mutex_);
  return room_waiters_.size();
}

void CaptureWriter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t next_place = submitted_;
  if (settled_below_ >= next_place) return;
  // The open transaction commits now instead of waiting for more records to join it.
  ++flushes_waiting_;
  has_work_.notify_one();
  finished_changed_.wait(lock, [&] { return settled_below_ >= next_place; });
  --flushes_waiting_;
}

std::size_t CaptureWriter::queued_records() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t CaptureWriter::uncommitted_records() {
  std::lock_guard lock(mutex_);
  return submitted_ - finished_;
}

// A sender let go may start one exchange without checking the count again, so each one holds a
// record's room until a record arrives: only as many go as the bound has room for, and what is
// uncommitted stays within the bound, records that come without waiting (rule hits, WebSocket
// messages) aside. Letting every waiting sender go at each take (fair too) held about two records
// per connection uncommitted with a thousand connections, several times the bound. Letting them go
// at commits, or as each record was written, put the writer's commits and index steps into the
// latency tail of every waiting sender; they go on a thread of their own instead, paced at the
// writer's rate (release_pacing.hpp), a few each millisecond, through its pauses too. That thread
// also makes the system calls that wake their I/O threads, which had been a twentieth of the
// writer's time.
void CaptureWriter::release_waiters() {
  std::unique_lock lock(mutex_);
  while (!releaser_stopping_) {
    if (room_waiters_.empty()) {
      waiters_changed_.wait(lock);
      continue;
    }
    std::vector<std::shared_ptr<RoomWaiter>> let_go;
    std::size_t room = std::min(room_locked(), pacing_.due(Clock::now(), records_per_second_, unwritten_locked(),
                                                           room_share_locked()));
    while (room > 0 && !room_waiters_.empty()) {
      auto waiter = std::move(room_waiters_.front());
      room_waiters_.pop_front();
      if (waiter->resumed.load()) continue;  // cancelled: it needs no room
      let_go.push_back(std::move(waiter));
      ++let_go_;
      --room;
    }
    pacing_.went(let_go.size());
    full_.store(full_locked(), std::memory_order_release);
    lock.unlock();
    for (auto& waiter : let_go) waiter->claim_and_resume();
    lock.lock();
    waiters_changed_.wait_for(lock, kReleaseTick);
  }
}

bool CaptureWriter::gather_until(Clock::time_point deadline, std::vector<QueuedWrite>& batch) {
  const auto started = Clock::now();
  {
    std::unique_lock lock(mutex_);
    has_work_.wait_until(lock, deadline, [&] { return !queue_.empty() || stopping_ || flushes_waiting_ > 0; });
  }
  gathering_ += Clock::now() - started;
  return take_queued(batch);
}

bool CaptureWriter::take_queued(std::vector<QueuedWrite>& batch) {
  const std::size_t first_new = batch.size();
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    if (batch.empty()) {
      batch.swap(queue_);
    } else {
      batch.insert(batch.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
    }
    queued_bytes_ = 0;
    full_.store(full_locked(), std::memory_order_release);
  }
  order_exchanges_by_id(std::span<QueuedWrite>(batch).subspan(first_new));
  return true;
}

void CaptureWriter::run() {
  std::vector<QueuedWrite> batch;
  // Records written since the indexes last caught up.
  std::size_t behind_indexes = 0;
  // The index steps taken while nothing else is to be written: each lets waiting commands in
  // first, and a command that starts waiting ends the pause (a step stops at its next chunk).
  const auto use_connection = [this](const auto& use) {
    const auto step = [&](Connection& connection) {
      let_commands_in(connection);
      if (left_when_taken(connection, [&] { use(connection); })) ++index_steps_left_;
    };
    with_connection(step);
  };
  const auto idle = [this] {
    auto& turns = *database_.writer_turns();
    if (turns.writers_waiting() || turns.stepped_work_running() || database_.threads_waiting()) return false;
    std::lock_guard lock(mutex_);
    return queue_.empty() && !stopping_;
  };
  while (true) {
    {
      std::unique_lock lock(mutex_);
      const auto has_work = [&] { return stopping_ || !queue_.empty(); };
      if (stopping_ && queue_.empty()) return;  // everything is written; the rest waits no more
      if (queue_.empty() && !room_waiters_.empty()) {
        // Those let go hold the room until their records arrive. When none arrives for as long as
        // a record may wait (their clients gone), the room is given to the others.
        if (!has_work_.wait_for(lock, limits_.commit_within, has_work)) {
          let_go_ = 0;
          waiters_changed_.notify_one();
        }
        continue;
      }
      if (behind_indexes > 0 && !has_work_.wait_for(lock, kPauseBeforeCatchUp, has_work)) {
        lock.unlock();
        if (catch_up_while_idle(use_connection, idle)) behind_indexes = 0;
        continue;
      }
      has_work_.wait(lock, has_work);
      if (queue_.empty()) return;  // stopping, and everything is written
      take_until_ = CaptureQueueLimits::transaction_share(record_bound_);
    }
    const auto started = Clock::now();
    const auto lock_waited_before = write_lock_waited();
    gathering_ = {};
    take_queued(batch);
    write(batch);
    const std::size_t batch_records = batch.size();
    batch.clear();
    behind_indexes += batch_records;
    // The catch-up steps taken while the batch was written count in the writer's rate: the bound
    // is what it commits in its time, not what it could commit doing nothing else. Its waits for
    // records to join a transaction are no work and do not count, nor are its waits for the write
    // lock while another writer (a step of work on a whole session) holds it: counted, a step's
    // tens of milliseconds made the bound smaller than what arrives during the next step, fewer
    // senders were let go, each batch measured fewer records against the same wait, and the rate
    // fell until 32 clients waited seconds each.
    measure_rate(batch_records, Clock::now() - started - gathering_ - (write_lock_waited() - lock_waited_before));
    // A gap after the batch while senders wait is no pause: their records are on their way, and a
    // step taken then holds them up (the steps under load are keep_indexes_close's).
    if (idle() && waiting_senders() == 0 && behind_indexes >= static_cast<std::size_t>(kCatchUpStep) &&
        catch_up_while_idle(use_connection, idle)) {
      behind_indexes = 0;
    }
  }
}

void CaptureWriter::with_connection(const std::function<void(Connection&)>& use) {
  const storage::WriterTurns::CaptureWaiting wanting(*database_.writer_turns());
  const auto asked = Clock::now();
  database_.let_waiting_threads_in(kLetThreadsInLimit);
  std::optional<storage::LockedConnection> locked(database_.lock());
  Connection& connection = **locked;
  lock_waited_ += Clock::now() - asked;
  const auto waited_before = connection.write_lock_waited();
  {
    const storage::BetweenBusyTries let_go(connection, [&] {
      locked.reset();
      database_.let_waiting_threads_in(kLetThreadsInLimit);
      std::this_thread::sleep_for(kBusyPause);
      locked.emplace(database_.lock());
    });
    use(connection);
  }
  lock_waited_ += connection.write_lock_waited() - waited_before;
}

// Records and time are each smoothed, so that the rate is records over time: an average of the
// batches' rates would weigh a quick batch as much as a slow one and overstate it.
void CaptureWriter::measure_rate(std::size_t records, std::chrono::duration<double> took) {
  recent_records_ = 0.8 * recent_records_ + static_cast<double>(records);
  recent_seconds_ = 0.8 * recent_seconds_ + took.count();
  const double records_per_second = recent_seconds_ > 0 ? recent_records_ / recent_seconds_ : 0;
  std::lock_guard lock(mutex_);
  records_per_second_ = records_per_second;
  record_bound_ = limits_.record_bound(records_per_second);
  full_.store(full_locked(), std::memory_order_release);
}

void CaptureWriter::write(std::vector<QueuedWrite>& batch) {
  std::size_t next = 0;
  while (next < batch.size()) {
    // Only the first transaction takes in what is queued meanwhile: one that follows it has the
    // rest of a batch larger than one interval's work to write, and the queue must come to the
    // next batch for its records to be put in the order of their ids.
    const bool take_more = next == 0;
    std::vector<std::string> lines;
    std::size_t written = 0;
    const auto began = Clock::now();
    const auto lock_waited_before = write_lock_waited();
    with_connection([&](Connection& connection) { written = write_chunk(connection, batch, next, take_more, lines); });
    const auto took = Clock::now() - began - (write_lock_waited() - lock_waited_before);
    // Committed records let senders go before the indexes take their step.
    finish(batch, next, written, lines);
    with_connection([&](Connection& connection) {
      keep_indexes_close(connection, written);
      if (checkpointer_) checkpointer_->between_transactions();
    });
    if (checkpointer_) checkpointer_->pace_before_start_over(took);
    next += written;
  }
}

void CaptureWriter::finish(std::vector<QueuedWrite>& batch, std::size_t first, std::size_t count,
                           const std::vector<std::string>& lines) {
  for (const auto& line : lines) report(line);
  if (!lines.empty()) {
    std::lock_guard lock(failures_mutex_);
    failures_.count += lines.size();
    failures_.last_error = lines.back();
  }
  // Back before the records count as finished, so that whoever flushed finds them there.
  give_back_bodies(std::span<QueuedWrite>(batch).subspan(first, count), body_buffers_);
  // The batch's records are written in the order of their ids, not of their places: one still to
  // be written may have come before some just committed.
  const auto unwritten = earliest_place(std::span<const QueuedWrite>(batch).subspan(first + count));
  {
    std::lock_guard lock(mutex_);
    finished_ += count;
    settled_below_ = unwritten.value_or(queue_.empty() ? submitted_ : queue_.front().place);
    written_ = 0;
    full_.store(full_locked(), std::memory_order_release);
  }
  finished_changed_.notify_all();
}

void CaptureWriter::written_into_transaction() {
  std::lock_guard lock(mutex_);
  ++written_;
  full_.store(full_locked(), std::memory_order_release);
}

void CaptureWriter::keep_indexes_close(Connection& connection, std::size_t written) {
  written_since_step_ += written;
  if (written_since_step_ >= static_cast<std::size_t>(kStepUnderLoad)) {
    if (catch_up_when_far_behind(connection, static_cast<std::int64_t>(std::exchange(written_since_step_, 0)))) {
      ++index_steps_left_;
    }
  }
}

CaptureFailures CaptureWriter::failures() const {
  std::lock_guard lock(failures_mutex_);
  return failures_;
}

void CaptureWriter::committed(SessionTallies& tallies) {
  if (figures_) figures_->add(tallies.take_stored());
}

std::size_t CaptureWriter::write_chunk(Connection& connection, std::vector<QueuedWrite>& batch, std::size_t first,
                                       bool take_more, std::vector<std::string>& lines) {
  // The quick way, for the usual chunk in which nothing is refused: no savepoint in between, and
  // the first refusal abandons the transaction. A chunk ends once it has run for the interval, or
  // holds the transaction's share of the record bound. With `take_more`, records queued while it
  // runs join it; it takes no more once it holds the byte bound, so memory and commits stay
  // bounded. Each record written lets a waiting sender go.
  const auto deadline = Clock::now() + limits_.commit_interval;
  std::size_t attempted = 0;
  std::uint64_t bytes = 0;
  SessionTallies tallies;
  auto written = write_transaction(connection, [&]() -> StorageResult<void> {
    tallies = SessionTallies(figures_.get());
    while (true) {
      if (attempted > 0 && Clock::now() >= deadline) break;
      if (attempted >= take_until_) break;
      if (first + attempted == batch.size() &&
          (!take_more || bytes >= limits_.max_bytes || !(take_queued(batch) || gather_until(deadline, batch)))) {
        break;
      }
      const CaptureWrite& record = batch[first + attempted].record;
      ++attempted;
      bytes += weight(record);
      if (auto refused = write_any(connection, record, tallies)) return std::unexpected(std::move(*refused));
      written_into_transaction();
    }
    return tallies.write(connection);
  });
  if (written) {
    ++commits_;
    committed(tallies);
    return attempted;
  }

  // A savepoint per record costs a copy of every page it touches, so they are only paid for when
  // a chunk holds a refused record: then only refused records are left out.
  const std::span<const QueuedWrite> chunk = std::span<const QueuedWrite>(batch).subspan(first, attempted);
  const std::size_t lines_before = lines.size();
  auto kept = write_transaction(connection, [&]() -> StorageResult<void> {
    tallies = SessionTallies(figures_.get());
    for (const auto& queued : chunk) {
      if (auto saved = write_in_savepoint(connection, queued.record, tallies, lines); !saved) return saved;
    }
    return tallies.write(connection);
  });
  if (kept) {
    ++commits_;
    committed(tallies);
    return attempted;
  }

  // Nothing of the chunk was kept (a failed commit, or an error that ends the transaction): each
  // record is written again in a transaction of its own, as if it had come alone, so only the
  // record at fault is lost and reported.
  lines.resize(lines_before);
  for (const auto& queued : chunk) {
    const std::size_t before = lines.size();
    auto alone = write_transaction(connection, [&]() -> StorageResult<void> {
      tallies = SessionTallies(figures_.get());
      if (auto saved = write_in_savepoint(connection, queued.record, tallies, lines); !saved) return saved;
      return tallies.write(connection);
    });
    if (alone) {
      ++commits_;
      committed(tallies);
      continue;
    }
    lines.resize(before);
    if (auto line = failure_line(queued.record, alone.error())) lines.push_back(std::move(*line));
  }
  return attempted;
}

}  // namespace norvanta::engine
