#include "storage/wal_checkpointer.hpp"

#include "storage/buffered_log_vfs.hpp"
#include "storage/database_file_room.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <utility>

namespace norvanta::storage {
namespace {

// How long a chunk of the cut waits for the write lock (holding nothing meanwhile).
constexpr std::chrono::milliseconds kCutLockWait{20};
// Between two chunks, for the writers that waited.
constexpr std::chrono::milliseconds kChunkPause{20};

// A checkpoint of `mode` that waits at most `wait` for others (none: not at all); SQLite's code. A
// reader of an older snapshot (or a writer) is waited for only briefly: neither capture nor the
// checkpointer's thread stalls behind a long read; the caller tries again later.
int checkpoint_waiting_at_most(Connection& connection, int mode, std::chrono::milliseconds wait) {
  const LockPatience brief(connection, wait);
  return sqlite3_wal_checkpoint_v2(connection.raw(), "main", mode, nullptr, nullptr);
}

// Sets `flag` while alive.
class RaisedWhileAlive {
 public:
  explicit RaisedWhileAlive(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true, std::memory_order_relaxed); }
  ~RaisedWhileAlive() { flag_.store(false, std::memory_order_relaxed); }
  RaisedWhileAlive(const RaisedWhileAlive&) = delete;
  RaisedWhileAlive& operator=(const RaisedWhileAlive&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

std::expected<std::unique_ptr<WalCheckpointer>, std::string> WalCheckpointer::start(
    const std::filesystem::path& path, Connection& watched, int threshold_pages, int limit_pages,
    std::chrono::milliseconds quiet, LogCutSizes cut, int restart_pages) {
  auto own = Connection::open(path);
  if (!own) return std::unexpected(std::move(own.error()));
  // A start-over holds the write lock while it waits for the reads running then: it goes on as the
  // last one ends rather than at the next of SQLite's own sleeps, which grow to 100 ms.
  (*own)->wait_in_short_sleeps();
  // A chunk of the cut is a step the watched connection waits out at the writers' turns, beginning
  // as it ends, rather than in SQLite's busy handler.
  (*own)->share_writer_turns(watched.writer_turns());
  std::filesystem::path log_path = path;
  log_path += "-wal";
  auto checkpointer = std::make_unique<WalCheckpointer>(StartKey{}, std::move(*own), std::move(log_path), watched,
                                                        threshold_pages, limit_pages, quiet, cut, restart_pages);
  // Replaces the watched connection's automatic checkpoint (which is itself such a hook).
  sqlite3_wal_hook(watched.raw(), &WalCheckpointer::on_commit, checkpointer.get());
  return checkpointer;
}

WalCheckpointer::WalCheckpointer(StartKey, std::unique_ptr<Connection> own, std::filesystem::path log_path,
                                 Connection& watched, int threshold_pages, int limit_pages,
                                 std::chrono::milliseconds quiet, LogCutSizes cut, int restart_pages)
    : own_(std::move(own)),
      watched_(watched),
      threshold_pages_(threshold_pages),
      limit_pages_(limit_pages),
      restart_pages_(std::min(restart_pages, limit_pages)),
      next_restart_pages_(limit_pages),
      next_try_pages_(restart_pages_),
      log_path_(std::move(log_path)),
      cut_sizes_{std::min(cut.kept_bytes, std::int64_t{limit_pages} * 4096), cut.chunk_bytes},
      quiet_(quiet),
      thread_([this] { run(); }) {}

void WalCheckpointer::watch_shared(SharedDatabase shared) {
  auto connection = shared.lock();
  if (&*connection != &watched_) sqlite3_wal_hook(connection->raw(), &WalCheckpointer::on_shared_commit, this);
  {
    std::lock_guard lock(mutex_);
    read_pool_ = shared.read_pool();
  }
  shared_ = std::move(shared);
}

WalCheckpointer::~WalCheckpointer() {
  if (shared_) {
    // The watched connection may be the shared one, which other threads use under its lock.
    auto connection = shared_->lock();
    sqlite3_wal_hook(watched_.raw(), nullptr, nullptr);
    sqlite3_wal_autocheckpoint(connection->raw(), threshold_pages_);  // SQLite's own hook again
  } else {
    sqlite3_wal_hook(watched_.raw(), nullptr, nullptr);
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

std::uint64_t WalCheckpointer::checkpoints_run() {
  std::lock_guard lock(mutex_);
  return checkpoints_;
}

std::uint64_t WalCheckpointer::log_restarts() {
  std::lock_guard lock(mutex_);
  return restarts_;
}

std::uint64_t WalCheckpointer::logs_truncated() {
  std::lock_guard lock(mutex_);
  return truncations_;
}

std::uint64_t WalCheckpointer::log_chunks_cut() {
  std::lock_guard lock(mutex_);
  return chunks_cut_;
}

int WalCheckpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  checkpointer->committed_.store(true, std::memory_order_relaxed);
  // The commit's connection still reads its own snapshot here: the log can start over only once
  // the transaction has fully ended.
  checkpointer->log_pages_ = pages;
  if (pages >= checkpointer->next_restart_pages_) checkpointer->restart_due_ = true;
  checkpointer->want_checkpoint_at(pages);
  return SQLITE_OK;
}

int WalCheckpointer::on_shared_commit(void* self, sqlite3*, const char*, int pages) {
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  checkpointer->committed_.store(true, std::memory_order_relaxed);
  checkpointer->want_checkpoint_at(pages);
  return SQLITE_OK;
}

void WalCheckpointer::want_checkpoint_at(int pages) {
  latest_log_pages_.store(pages, std::memory_order_relaxed);
  if (pages < threshold_pages_) return;
  {
    std::lock_guard lock(mutex_);
    wanted_ = true;
  }
  changed_.notify_one();
}

int WalCheckpointer::checkpoint_waiting_briefly(Connection& connection, int mode, std::chrono::milliseconds wait) {
  // Only one checkpoint runs at a time, and SQLite answers a second one "busy" at once: this one
  // waits for the other, which leaves it little to copy.
  std::lock_guard one_at_a_time(checkpointing_);
  return checkpoint_waiting_at_most(connection, mode, wait);
}

bool WalCheckpointer::a_read_runs_long() const { return a_read_runs_longer_than(kLongRead); }

bool WalCheckpointer::a_read_runs_longer_than(std::chrono::milliseconds run) const {
  if (!read_pool_) return false;
  const auto oldest = read_pool_->oldest_read_began();
  return oldest && std::chrono::steady_clock::now() - *oldest > run;
}

void WalCheckpointer::wait_for_short_reads() {
  // The start-over waits for the reads running when it has copied the log, holding the write lock;
  // reads that began later read the database file and do not hold it up. Begun while only reads
  // that began just now run, it waits for at most the rest of a slice. Reads that stay long (a
  // long log slows them too) are not waited for beyond `kShortReadsWait`: the log would only grow.
  constexpr std::chrono::milliseconds kJustBegun{30};
  constexpr std::chrono::milliseconds kLook{2};
  const auto until = std::chrono::steady_clock::now() + kShortReadsWait;
  while (a_read_runs_longer_than(kJustBegun) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kLook);
  }
}

void WalCheckpointer::write_room_for_the_rest() {
  // A failure only leaves the start-over to lengthen the file itself.
  std::lock_guard one_at_a_time(checkpointing_);
  (void)write_room_ahead(*own_, std::min<std::int64_t>(kRoomAheadPages, restart_pages_ / 8));
}

void WalCheckpointer::pace_before_start_over(std::chrono::steady_clock::duration transaction) {
  if (!start_over_near_.load(std::memory_order_relaxed)) return;
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(transaction, kMostPacingPause));
}

void WalCheckpointer::between_transactions() {
  if (!restart_due_) return;
  // The last resort: the log has reached its limit, a read of an older snapshot in the way or not.
  const int rc = checkpoint_waiting_briefly(watched_, SQLITE_CHECKPOINT_RESTART, std::chrono::milliseconds(100));
  restart_due_ = false;
  // After a failure the next try waits for another quarter of the limit.
  next_restart_pages_ = rc == SQLITE_OK ? limit_pages_ : log_pages_ + limit_pages_ / 4;
}

bool WalCheckpointer::log_file_left_long() {
  // Longer than a start-over at `restart_pages` leaves it, with room for the commits meanwhile.
  const std::int64_t bound = std::int64_t{restart_pages_} * 4096 * 5 / 4;
  std::error_code failed;
  const auto size = std::filesystem::file_size(log_path_, failed);
  return !failed && static_cast<std::int64_t>(size) > std::max(bound, cut_sizes_.kept_bytes);
}

void WalCheckpointer::restart_log_if_long() {
  const int pages = latest_log_pages_.load(std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  // A file left long (by a run killed with a long log, say) is cut back while commits go on, once
  // the log has started over; quiet periods may never come.
  const bool cut_due = !next_chunk_at_ && now >= next_long_file_look_ && log_file_left_long();
  if ((pages < next_try_pages_ && !cut_due) || a_read_runs_long()) return;
  const RaisedWhileAlive near(start_over_near_);
  // The passes' cuts of the database file to its size would take the room back.
  const LayerKeep room_kept(own_->raw(), keep_database_file_length);
  write_room_for_the_rest();
  copy_passively_until_short();
  wait_for_short_reads();
  int rc = SQLITE_OK;
  {
    // Asked for in the writers' turns: the capture writer lets it in before its next transaction
    // instead of taking the write lock back at once.
    const WriterTurns::Hold waiting(*own_->writer_turns(), WriterTurns::Counter::waiting);
    rc = checkpoint_waiting_briefly(*own_, SQLITE_CHECKPOINT_RESTART, kRestartWait);
  }
  if (rc != SQLITE_OK) {
    next_try_pages_ = pages + restart_pages_ / 8;
    next_long_file_look_ = now + quiet_;
    return;
  }
  next_try_pages_ = restart_pages_;
  latest_log_pages_.store(0, std::memory_order_relaxed);  // until the next commit says otherwise
  if (cut_due) next_chunk_at_ = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  ++restarts_;
}

void WalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    const auto until = next_chunk_at_.value_or(std::chrono::steady_clock::now() + quiet_);
    const bool woken = changed_.wait_until(lock, until, [&] { return stopping_ || wanted_; });
    if (stopping_) return;
    if (woken) {
      wanted_ = false;
      lock.unlock();
      checkpoint_passively();
      restart_log_if_long();
      lock.lock();
      ++checkpoints_;
    }
    if (next_chunk_at_) {
      if (std::chrono::steady_clock::now() < *next_chunk_at_) continue;
      lock.unlock();
      cut_next_chunk();
      lock.lock();
    } else if (!woken && !committed_.exchange(false, std::memory_order_relaxed)) {
      // A whole quiet period without a commit: the load has paused.
      lock.unlock();
      start_cut_if_long();
      lock.lock();
    }
  }
}

std::optional<int> WalCheckpointer::checkpoint_passively() {
  // Passive: copies what no reader still needs and gives up on the rest until the next time.
  // A failure (the database busy with another checkpoint, say) only delays it.
  std::lock_guard one_at_a_time(checkpointing_);
  int frames = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(own_->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  if (rc != SQLITE_OK || frames < 0 || copied < 0) return std::nullopt;
  // The pass copies the log as it was when it began; what was committed while it ran is left too.
  return std::max(frames, latest_log_pages_.load(std::memory_order_relaxed)) - copied;
}

void WalCheckpointer::copy_passively_until_short() {
  // A pass over a long log takes seconds under full capture, and the frames committed meanwhile are
  // left to the next one: with the start-over copying them under the write lock, recording clients
  // waited up to 12 s beside two Duplicates and an import. A few passes shrink the rest to what
  // is copied in a fraction of a second, unless commits come faster than a pass copies.
  constexpr int kShortRestPages = 2048;  // 8 MiB
  constexpr int kMostPasses = 6;
  for (int pass = 0; pass < kMostPasses; ++pass) {
    const auto left = checkpoint_passively();
    if (!left || *left <= kShortRestPages) return;
  }
}

void WalCheckpointer::start_cut_if_long() {
  std::error_code failed;
  const auto size = std::filesystem::file_size(log_path_, failed);
  if (failed || static_cast<std::int64_t>(size) <= cut_sizes_.kept_bytes) return;
  // A small commit may land between the copy and the look: a few tries.
  constexpr int kTries = 5;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    checkpoint_passively();  // what can be copied without holding anyone
    switch (restart_log_if_copied()) {
      case Restart::done:
        next_chunk_at_ = std::chrono::steady_clock::now();
        return;
      case Restart::not_copied:
        continue;
      case Restart::failed:
        return;
    }
  }
}

WalCheckpointer::Restart WalCheckpointer::restart_log_if_copied() {
  // The checkpoint that has the log start over copies what is left holding the write lock, so it
  // runs only when nothing is (a long transaction that committed just now would otherwise be
  // copied whole meanwhile), with no other checkpoint in between, and does not wait: a busy
  // database (a writer, a reader of an older snapshot) is left for the next quiet period.
  std::lock_guard one_at_a_time(checkpointing_);
  const auto copied = log_copied_in_full(*own_);
  if (!copied) return Restart::failed;
  if (!*copied) return Restart::not_copied;
  // Has the log keep its file through the checkpoint's truncation: without the layer the checkpoint
  // would free the whole file under the write lock.
  const LayerKeep kept(own_->raw(), keep_log_file_on_truncation);
  if (!kept.kept()) return Restart::failed;
  const int rc = checkpoint_waiting_at_most(*own_, SQLITE_CHECKPOINT_TRUNCATE, std::chrono::milliseconds(0));
  return rc == SQLITE_OK ? Restart::done : Restart::failed;
}

void WalCheckpointer::cut_next_chunk() {
  const auto cut = cut_log_file_once(*own_, cut_sizes_, kCutLockWait);
  next_chunk_at_ = std::chrono::steady_clock::now() + kChunkPause;
  if (cut && !cut->finished()) {
    if (cut->cut()) {
      std::lock_guard lock(mutex_);
      ++chunks_cut_;
    }
    return;
  }
  // Done, or failed (left for the next quiet period, when it starts again).
  next_chunk_at_.reset();
  if (!cut) return;
  std::lock_guard lock(mutex_);
  if (cut->cut()) ++chunks_cut_;
  if (cut->bytes_after <= cut_sizes_.kept_bytes) ++truncations_;
}

}  // namespace norvanta::storage
