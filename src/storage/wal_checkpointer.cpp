#include "storage/wal_checkpointer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <utility>

namespace norvanta::storage {

std::expected<std::unique_ptr<WalCheckpointer>, std::string> WalCheckpointer::start(
    const std::filesystem::path& path, Connection& watched, int threshold_pages, int limit_pages,
    std::chrono::milliseconds quiet) {
  auto own = Connection::open(path);
  if (!own) return std::unexpected(std::move(own.error()));
  std::filesystem::path log_path = path;
  log_path += "-wal";
  auto checkpointer = std::make_unique<WalCheckpointer>(StartKey{}, std::move(*own), std::move(log_path), watched,
                                                        threshold_pages, limit_pages, quiet);
  // Replaces the watched connection's automatic checkpoint (which is itself such a hook).
  sqlite3_wal_hook(watched.raw(), &WalCheckpointer::on_commit, checkpointer.get());
  return checkpointer;
}

WalCheckpointer::WalCheckpointer(StartKey, std::unique_ptr<Connection> own, std::filesystem::path log_path,
                                 Connection& watched, int threshold_pages, int limit_pages,
                                 std::chrono::milliseconds quiet)
    : own_(std::move(own)),
      watched_(watched),
      threshold_pages_(threshold_pages),
      limit_pages_(limit_pages),
      next_restart_pages_(limit_pages),
      log_path_(std::move(log_path)),
      kept_log_bytes_(std::min<std::int64_t>(64 * 1024 * 1024, std::int64_t{limit_pages} * 4096)),
      quiet_(quiet),
      thread_([this] { run(); }) {}

void WalCheckpointer::watch_shared(SharedDatabase shared) {
  auto connection = shared.lock();
  sqlite3_wal_hook(connection->raw(), &WalCheckpointer::on_shared_commit, this);
  shared_ = std::move(shared);
}

WalCheckpointer::~WalCheckpointer() {
  sqlite3_wal_hook(watched_.raw(), nullptr, nullptr);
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

int WalCheckpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  checkpointer->committed_.store(true, std::memory_order_relaxed);
  // The commit's connection still reads its own snapshot here: the log can start over only once
  // the transaction has fully ended.
  if (pages >= checkpointer->next_restart_pages_) checkpointer->log_pages_due_ = pages;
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

int WalCheckpointer::checkpoint_waiting_briefly(Connection& connection, int mode) {
  // A reader of an older snapshot (or a writer) is waited for only briefly: neither capture nor
  // the checkpointer's thread stalls behind a long read; the caller tries again later.
  constexpr int kWaitMs = 100;
  // Only one checkpoint runs at a time, and SQLite answers a second one "busy" at once: this one
  // waits for the other, which leaves it little to copy.
  std::lock_guard one_at_a_time(checkpointing_);
  sqlite3* db = connection.raw();
  sqlite3_busy_timeout(db, kWaitMs);
  const int rc = sqlite3_wal_checkpoint_v2(db, "main", mode, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);  // the connection's usual wait
  return rc;
}

void WalCheckpointer::between_transactions() {
  const int pages = std::exchange(log_pages_due_, 0);
  if (pages == 0) return;
  const int rc = checkpoint_waiting_briefly(watched_, SQLITE_CHECKPOINT_RESTART);
  // After a failure the next try waits for another quarter of the limit.
  next_restart_pages_ = rc == SQLITE_OK ? limit_pages_ : pages + limit_pages_ / 4;
}

void WalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    const bool woken = changed_.wait_for(lock, quiet_, [&] { return stopping_ || wanted_; });
    if (stopping_) return;
    if (!woken) {
      // A whole quiet period without a commit: the load has paused.
      if (!committed_.exchange(false, std::memory_order_relaxed)) {
        lock.unlock();
        truncate_if_long();
        lock.lock();
      }
      continue;
    }
    wanted_ = false;
    lock.unlock();
    // Passive: copies what no reader still needs and gives up on the rest until the next time.
    // A failure (the database busy with another checkpoint, say) only delays it.
    {
      std::lock_guard one_at_a_time(checkpointing_);
      (void)sqlite3_wal_checkpoint_v2(own_->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    lock.lock();
    ++checkpoints_;
  }
}

void WalCheckpointer::truncate_if_long() {
  std::error_code failed;
  const auto size = std::filesystem::file_size(log_path_, failed);
  if (failed || static_cast<std::int64_t>(size) <= kept_log_bytes_) return;
  // Holds off a writer that comes meanwhile; a busy database is left for the next quiet period.
  if (checkpoint_waiting_briefly(*own_, SQLITE_CHECKPOINT_TRUNCATE) != SQLITE_OK) return;
  std::lock_guard lock(mutex_);
  ++truncations_;
}

}  // namespace norvanta::storage
