#pragma once
// Keeps the write-ahead log short without making a writer pay for it. SQLite's own automatic
// checkpoint runs inside the commit that crosses its threshold, so one commit in a thousand pages
// would stall its writer while the log is copied into the database file and synced. Here the
// watched connection only reports how long the log has grown after each commit; a thread of the
// checkpointer's own, on a connection of its own, then runs a passive checkpoint, which never
// waits for and never holds up readers or writers.
//
// Passive checkpoints alone let the log grow without end under a steady heavy load: the log starts
// over only when a write begins with every frame already copied, and a writer that commits back to
// back never finds that moment (once the load pauses it does). So once the log passes `limit_pages`
// the watched connection itself, between two of its transactions (`between_transactions`), waits
// for the background pass, copies the rest and has the log start over (waiting briefly for readers
// of older snapshots; if they stay, it tries again a little later). That pause holds capture back
// for a second or two (the rest of a background pass over a long log), so the limit is large: it
// bounds the disk under an endless full load and is not reached by bursts (a full load writes about
// 170 MB of log a second).
//
// Reads of the store's pool (see read_pool.hpp) that run back to back always leave one reader of
// an older snapshot in the way, and the log never starts over while they go on, on its own or at
// the limit. So while reads are lent when the log passes `hold_reads_pages` (or the limit), new
// reads are held back at their start; the watched connection goes on with its transactions and,
// once the reads that were running have ended, has the log start over as above and lets the held
// reads go. A read waits a few seconds at most: a hold that runs out (reads longer than that) is
// let go, and the next one waits for the log to grow by `hold_reads_pages` again.
//
// A log that starts over keeps its file and is written over from the start. Cutting the file back
// is slow (the file system frees a gigabyte in 0.6 s on ext4, under SQLite's write lock for a
// TRUNCATE checkpoint), so the watched connection never does it and nobody does it at once. Once no
// commit has come for `quiet`, a log file past the kept size (64 MiB, or the limit if smaller) is
// copied by a passive checkpoint and, once a look under the write lock finds every frame copied,
// started over by a TRUNCATE checkpoint that waits for nobody and whose truncation the file layer
// leaves out (see buffered_log_vfs.hpp); a busy database leaves that for the next quiet period. The
// checkpointer's thread then cuts the file back from its end, a chunk at a time under the write
// lock, with writers going in between (see log_file_cut.hpp). Once a cut has begun it goes on while
// commits come again; a busy database only delays the next chunk.

#include "storage/database.hpp"
#include "storage/log_file_cut.hpp"
#include "storage/read_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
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
                                                                             int threshold_pages = 1000,
                                                                             int limit_pages = kDefaultLimitPages,
                                                                             std::chrono::milliseconds quiet = kDefaultQuiet,
                                                                             LogCutSizes cut = kDefaultCut,
                                                                             int hold_reads_pages = kDefaultHoldReadsPages);
  static constexpr int kDefaultLimitPages = 2097152;  // 8 GiB of 4 KiB pages
  // Lower than the limit: a log past 1 GiB with reads running is long because they are in the way
  // (a load with pauses has it start over on its own), and with reads back to back it would
  // otherwise reach the limit (and the disk keep 8 GiB of log) every time. A hold costs capture no
  // more than the restart at the limit does, and the reads a few seconds at most once per GiB
  // written (at a full load every 6 s or more: measured with three reads of 8-16 s back to back,
  // the reads were held 16% of their time and the log in use halved, log_beside_long_reads_bench).
  static constexpr int kDefaultHoldReadsPages = 262144;  // 1 GiB
  // The longest a read is held back at its start.
  static constexpr std::chrono::milliseconds kReadHoldLimit{kBusyTimeoutMs};
  static constexpr std::chrono::milliseconds kDefaultQuiet{2000};
  // Kept: 64 MiB; a chunk of 64 MiB is freed in about 40 ms.
  static constexpr LogCutSizes kDefaultCut{64 * 1024 * 1024, 64 * 1024 * 1024};
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Called by the watched connection's thread when it has no transaction open: has the log start
  // over when a commit found it past the limit.
  void between_transactions();

  // Replaces the automatic checkpoint of the process's shared connection to the same file too: its
  // commits (work on a whole session written in steps, imports) wake the background pass instead
  // of copying the log, and syncing the file, inside one of their own commits every thousand pages.
  // Given back when the checkpointer goes (the connection's lock is taken for both).
  // Its pool's reads are the ones held back while they keep the log from starting over.
  void watch_shared(SharedDatabase shared);

  // Checkpoints run so far, log files cut back to the kept size, and chunks cut from them (for tests
  // and diagnostics).
  std::uint64_t checkpoints_run();
  std::uint64_t logs_truncated();
  std::uint64_t log_chunks_cut();

  struct StartKey {
    explicit StartKey() = default;
  };
  WalCheckpointer(StartKey, std::unique_ptr<Connection> own, std::filesystem::path log_path, Connection& watched,
                  int threshold_pages, int limit_pages, std::chrono::milliseconds quiet, LogCutSizes cut,
                  int hold_reads_pages);

 private:
  static int on_commit(void* self, struct sqlite3* db, const char* schema, int pages);
  static int on_shared_commit(void* self, struct sqlite3* db, const char* schema, int pages);
  // Wakes the background pass once the log holds `pages` past the threshold.
  void want_checkpoint_at(int pages);
  // True when the pool's reads are running (each may hold a snapshot older than the log's end).
  bool reads_lent() const;
  // On the watched connection's thread while the log is due to start over and reads are lent:
  // holds new reads back, then waits (doing nothing) for the running ones to end.
  void wait_for_running_reads();
  // The log did not start over: the next try once the log has grown further.
  void try_again_later();
  void run();
  void checkpoint_passively();
  // On the checkpointer's thread, once commits have paused: has a long log start over, and the cut
  // of its file begin.
  void start_cut_if_long();
  enum class Restart { done, not_copied, failed };
  // Has the log start over, its file kept, when every frame has been copied.
  Restart restart_log_if_copied();
  // On the checkpointer's thread while a cut goes on: one chunk, or a later try when busy.
  void cut_next_chunk();
  // A checkpoint of `mode` on `connection`, after any other running, that waits at most `wait` for
  // others; SQLite's code.
  int checkpoint_waiting_briefly(Connection& connection, int mode, std::chrono::milliseconds wait);

  std::unique_ptr<Connection> own_;  // used by the checkpoint thread only
  Connection& watched_;
  std::optional<SharedDatabase> shared_;  // set once by watch_shared
  const int threshold_pages_;
  const int limit_pages_;
  const int hold_reads_pages_;
  std::shared_ptr<ReadPool> read_pool_;  // set once by watch_shared; null for a temporary store
  // Used by the watched connection's thread only.
  int next_restart_pages_;
  int next_hold_pages_;  // when reads are lent
  int log_pages_ = 0;  // the log's length at the last commit
  bool restart_due_ = false;  // a commit found the log past the limit
  bool holding_reads_ = false;  // this checkpointer holds the pool's new reads back
  const std::filesystem::path log_path_;
  const LogCutSizes cut_sizes_;
  const std::chrono::milliseconds quiet_;
  // Used by the checkpointer's thread only: when the next chunk of the cut under way is due.
  std::optional<std::chrono::steady_clock::time_point> next_chunk_at_;

  std::mutex checkpointing_;  // held while either connection runs a checkpoint
  std::mutex mutex_;  // guards wanted_, stopping_, checkpoints_, truncations_, chunks_cut_
  std::condition_variable changed_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::uint64_t checkpoints_ = 0;
  std::uint64_t truncations_ = 0;
  std::uint64_t chunks_cut_ = 0;

  std::atomic<bool> committed_ = false;  // a commit came since the checkpointer's thread last looked

  std::thread thread_;  // started last
};

}  // namespace norvanta::storage
