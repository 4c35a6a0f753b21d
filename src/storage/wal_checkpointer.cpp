#include "storage/wal_checkpointer.hpp"

#include <sqlite3.h>

namespace norvanta::storage {

std::expected<std::unique_ptr<WalCheckpointer>, std::string> WalCheckpointer::start(
    const std::filesystem::path& path, Connection& watched, int threshold_pages) {
  auto own = Connection::open(path);
  if (!own) return std::unexpected(std::move(own.error()));
  auto checkpointer = std::make_unique<WalCheckpointer>(StartKey{}, std::move(*own), watched, threshold_pages);
  // Replaces the watched connection's automatic checkpoint (which is itself such a hook).
  sqlite3_wal_hook(watched.raw(), &WalCheckpointer::on_commit, checkpointer.get());
  return checkpointer;
}

WalCheckpointer::WalCheckpointer(StartKey, std::unique_ptr<Connection> own, Connection& watched, int threshold_pages)
    : own_(std::move(own)), watched_(watched), threshold_pages_(threshold_pages), thread_([this] { run(); }) {}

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
  if (pages < checkpointer->threshold_pages_) return SQLITE_OK;
  {
    std::lock_guard lock(checkpointer->mutex_);
    checkpointer->wanted_ = true;
  }
  checkpointer->changed_.notify_one();
  return SQLITE_OK;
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
    (void)sqlite3_wal_checkpoint_v2(own_->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    ++checkpoints_;
  }
}

}  // namespace norvanta::storage
