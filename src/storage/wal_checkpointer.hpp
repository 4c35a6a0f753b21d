#pragma once
// Keeps the write-ahead log short without making a writer pay for it. SQLite's own automatic
// checkpoint runs inside the commit that crosses its threshold, so one commit in a thousand pages
// would stall its writer while the log is copied into the database file and synced. Here the
// watched connection only reports how long the log has grown after each commit; a thread of the
// checkpointer's own, on a connection of its own, then runs a passive checkpoint, which never
// waits for and never holds up readers or writers.

#include "storage/database.hpp"

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace norvanta::storage {

class WalCheckpointer {
 public:
  // Opens its own connection to the database at `path` and watches `watched`, whose automatic
  // checkpoint it replaces. Must be destroyed while nothing runs on `watched` (its hook is removed
  // then) and before `watched` is closed.
  static std::expected<std::unique_ptr<WalCheckpointer>, std::string> start(const std::filesystem::path& path,
                                                                             Connection& watched,
                                                                             int threshold_pages = 1000);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Checkpoints run so far (for tests and diagnostics).
  std::uint64_t checkpoints_run();

  struct StartKey {
    explicit StartKey() = default;
  };
  WalCheckpointer(StartKey, std::unique_ptr<Connection> own, Connection& watched, int threshold_pages);

 private:
  static int on_commit(void* self, struct sqlite3* db, const char* schema, int pages);
  void run();

  std::unique_ptr<Connection> own_;  // used by the checkpoint thread only
  Connection& watched_;
  const int threshold_pages_;

  std::mutex mutex_;  // guards wanted_, stopping_, checkpoints_
  std::condition_variable changed_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::uint64_t checkpoints_ = 0;

  std::thread thread_;  // started last
};

}  // namespace norvanta::storage
