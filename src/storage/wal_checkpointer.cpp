#include "storage/wal_checkpointer.hpp"

#include "storage/buffered_log_vfs.hpp"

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

// Has the connection's log keep its file through SQLite's truncations while alive.
class LogFileKept {
 public:
  explicit LogFileKept(Connection& connection) : connection_(connection) {
    kept_ = keep_log_file_on_truncation(connection_.raw(), true);
  }
  ~LogFileKept() { (void)keep_log_file_on_truncation(connection_.raw(), false); }
  LogFileKept(const LogFileKept&) = delete;
  LogFileKept& operator=(const LogFileKept&) = delete;
  bool kept() const { return kept_; }

 private:
  Connection& connection_;
  bool kept_ = false;
};

// A checkpoint of `mode` that waits at most `wait` for others (none: not at all); SQLite's code. A
// reader of an older snapshot (or a writer) is waited for only briefly: neither capture nor the
// checkpointer's thread stalls behind a long read; the caller tries again later.
int checkpoint_waiting_at_most(Connection& connection, int mode, std::chrono::milliseconds wait) {
  sqlite3* db = connection.raw();
  sqlite3_busy_timeout(db, static_cast<int>(wait.count()));
  const int rc = sqlite3_wal_checkpoint_v2(db, "main", mode, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);  // the connection's usual wait
  return rc;
}

}  // namespace

std::expected<std::unique_ptr<WalCheckpointer>, std::string> WalCheckpointer::start(
    const std::filesystem::path& path, Connection& watched, int threshold_pages, int limit_pages,
    std::chrono::milliseconds quiet, LogCutSizes cut, int hold_reads_pages) {
  auto own = Connection::open(path);
  if (!own) return std::unexpected(std::move(own.error()));
  // A chunk of the cut is a step the watched connection waits out at the writers' turns, beginning
  // as it ends, rather than in SQLite's busy handler.
  (*own)->share_writer_turns(watched.writer_turns());
  std::filesystem::path log_path = path;
  log_path += "-wal";
  auto checkpointer = std::make_unique<WalCheckpointer>(StartKey{}, std::move(*own), std::move(log_path), watched,
                                                        threshold_pages, limit_pages, quiet, cut, hold_reads_pages);
  // Replaces the watched connection's automatic checkpoint (which is itself such a hook).
  sqlite3_wal_hook(watched.raw(), &WalCheckpointer::on_commit, checkpointer.get());
  return checkpointer;
}

WalCheckpointer::WalCheckpointer(StartKey, std::unique_ptr<Connection> own, std::filesystem::path log_path,
                                 Connection& watched, int threshold_pages, int limit_pages,
                                 std::chrono::milliseconds quiet, LogCutSizes cut, int hold_reads_pages)
    : own_(std::move(own)),
      watched_(watched),
      threshold_pages_(threshold_pages),
      limit_pages_(limit_pages),
      hold_reads_pages_(std::min(hold_reads_pages, limit_pages)),
      next_restart_pages_(limit_pages),
      next_hold_pages_(hold_reads_pages_),
      log_path_(std::move(log_path)),
      cut_sizes_{std::min(cut.kept_bytes, std::int64_t{limit_pages} * 4096), cut.chunk_bytes},
      quiet_(quiet),
      thread_([this] { run(); }) {}

void WalCheckpointer::watch_shared(SharedDatabase shared) {
  auto connection = shared.lock();
  sqlite3_wal_hook(connection->raw(), &WalCheckpointer::on_shared_commit, this);
  {
    std::lock_guard lock(mutex_);
    read_pool_ = shared.read_pool();
  }
  shared_ = std::move(shared);
}

WalCheckpointer::~WalCheckpointer() {
  sqlite3_wal_hook(watched_.raw(), nullptr, nullptr);
  if (holding_reads_) read_pool_->end_hold();
  if (shared_) {
    auto connection = shared_->lock();
    sqlite3_wal_autocheckpoint(connection->raw(), threshold_pages_);  // SQLite's own hook again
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
  if (pages >= checkpointer->next_restart_pages_ ||
      (pages >= checkpointer->next_hold_pages_ && checkpointer->reads_lent())) {
    checkpointer->restart_due_ = true;
  }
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

bool WalCheckpointer::reads_lent() const { return read_pool_ && read_pool_->lent() > 0; }

void WalCheckpointer::between_transactions() {
  if (!restart_due_) return;
  if (reads_lent()) {
    wait_for_running_reads();
    return;
  }
  const int rc = checkpoint_waiting_briefly(watched_, SQLITE_CHECKPOINT_RESTART, std::chrono::milliseconds(100));
  if (std::exchange(holding_reads_, false)) read_pool_->end_hold();
  if (rc != SQLITE_OK) return try_again_later();
  restart_due_ = false;
  next_restart_pages_ = limit_pages_;
  next_hold_pages_ = hold_reads_pages_;
}

void WalCheckpointer::wait_for_running_reads() {
  if (!holding_reads_) {
    holding_reads_ = read_pool_->hold_new_reads(kReadHoldLimit);
    if (!holding_reads_) try_again_later();
    return;
  }
  if (read_pool_->holding()) return;
  // The hold ran out (or was let go) with reads still running: they are left to end on their own.
  holding_reads_ = false;
  try_again_later();
}

void WalCheckpointer::try_again_later() {
  restart_due_ = false;
  next_restart_pages_ = log_pages_ + limit_pages_ / 4;
  next_hold_pages_ = log_pages_ + hold_reads_pages_;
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
      lock.lock();
      ++checkpoints_;
    }
    if (next_chunk_at_) {
      if (std::chrono::steady_clock::now() < *next_chunk_at_) continue;
      lock.unlock();
      cut_next_chunk();
      lock.lock();
    } else if (!woken && !committed_.exchange(false, std::memory_order_relaxed)) {
      // A whole quiet period without a commit: the load has paused. Reads held back would wait for
      // a next transaction of the watched connection that does not come.
      if (read_pool_) read_pool_->end_hold();
      lock.unlock();
      start_cut_if_long();
      lock.lock();
    }
  }
}

void WalCheckpointer::checkpoint_passively() {
  // Passive: copies what no reader still needs and gives up on the rest until the next time.
  // A failure (the database busy with another checkpoint, say) only delays it.
  std::lock_guard one_at_a_time(checkpointing_);
  (void)sqlite3_wal_checkpoint_v2(own_->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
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
  const LogFileKept kept(*own_);
  // Without the layer the checkpoint would free the whole file under the write lock.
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
