#include "storage/wal_checkpointer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <utility>

namespace norvanta::storage {

std::expected<std::unique_ptr<WalCheckpointer>, std::string> WalCheckpointer::start(
    const std::filesystem::path& path, Connection& watched, int threshold_pages, int limit_pages) {
  auto own = Connection::open(path);
  if (!own) return std::unexpected(std::move(own.error()));
  // When the log starts over, the file is cut back instead of keeping its largest size.
  constexpr std::int64_t kKeptLogBytes = 64 * 1024 * 1024;
  const std::int64_t kept = std::min(kKeptLogBytes, std::int64_t{limit_pages} * 4096);
  const std::string size_limit = "PRAGMA journal_size_limit = " + std::to_string(kept);
  if (auto limited = watched.execute(size_limit); !limited) return std::unexpected(limited.error().text);
  auto checkpointer =
      std::make_unique<WalCheckpointer>(StartKey{}, std::move(*own), watched, threshold_pages, limit_pages);
  // Replaces the watched connection's automatic checkpoint (which is itself such a hook).
  sqlite3_wal_hook(watched.raw(), &WalCheckpointer::on_commit, checkpointer.get());
  return checkpointer;
}

WalCheckpointer::WalCheckpointer(StartKey, std::unique_ptr<Connection> own, Connection& watched, int threshold_pages,
                                 int limit_pages)
    : own_(std::move(own)),
      watched_(watched),
      threshold_pages_(threshold_pages),
      limit_pages_(limit_pages),
      next_restart_pages_(limit_pages),
      thread_([this] { run(); }) {}

WalCheckpointer::~WalCheckpointer() {
  sqlite3_wal_hook(watched_.raw(), nullptr, nullptr);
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

int WalCheckpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  // The commit's connection still reads its own snapshot here: the log can start over only once
  // the transaction has fully ended.
  if (pages >= checkpointer->next_restart_pages_) checkpointer->log_pages_due_ = pages;
  if (pages < checkpointer->threshold_pages_) return SQLITE_OK;
  {
    std::lock_guard lock(checkpointer->mutex_);
    checkpointer->wanted_ = true;
  }
  checkpointer->changed_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::between_transactions() {
  const int pages = std::exchange(log_pages_due_, 0);
  if (pages == 0) return;
  sqlite3* db = watched_.raw();
  // A reader of an older snapshot is waited for only briefly: capture must not stall behind a
  // long read.
  constexpr int kReaderWaitMs = 100;
  // Only one checkpoint runs at a time, and SQLite answers a second one "busy" at once: this one
  // waits for the background pass, which leaves it little to copy.
  std::lock_guard one_at_a_time(checkpointing_);
  sqlite3_busy_timeout(db, kReaderWaitMs);
  const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);  // the connection's usual wait
  // After a failure the next try waits for another quarter of the limit.
  next_restart_pages_ = rc == SQLITE_OK ? limit_pages_ : pages + limit_pages_ / 4;
}

void WalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || wanted_; });
    if (stopping_) return;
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

}  // namespace norvanta::storage
