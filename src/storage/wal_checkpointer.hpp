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
// Reads hold the log back too: it starts over only once no read of an older snapshot remains. Every
// read is short (heavy work reads in slices, each its own snapshot), so once the log passes
// `restart_pages` (well below the limit) the checkpointer's thread, while no read of the store's pool
// has run for long, has the log start over itself: it takes the write lock in the writers' turns,
// copies the rest and waits briefly for the reads running then to end (new reads go on meanwhile:
// with every frame copied they read the database file). Capture waits meanwhile, a fraction of a
// second once per `restart_pages` written. That wait is what the start-over does holding the lock:
// it copies what was committed since the last pass, syncs it and waits for the reads running. So
// before it the watched connection slows down (`pace_before_start_over`) while passes copy the
// log until a short rest is left, room for that rest is written ahead in the database file (see
// database_file_room.hpp: its sync then waits for no journal commit of the file system), and the
// start-over begins once only reads that began a moment ago run (or after a moment). A read that
// has run for long (one not read in slices) is not waited for: the checkpointer looks again after
// the next commit; a try that failed is made again once the log has grown by an eighth of
// `restart_pages`. The limit stays as the last resort for reads that never end.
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
// commits come again; a busy database only delays the next chunk. A file longer than a start-over at
// `restart_pages` leaves it (left by a run that was killed, say) is cut after such a start-over
// without waiting for a quiet period, which steady capture may never leave.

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
  // checkpoint it replaces. Must be destroyed while nothing runs on `watched` outside the shared
  // connection's lock (its hook is removed then) and before `watched` is closed.
  static std::expected<std::unique_ptr<WalCheckpointer>, std::string> start(const std::filesystem::path& path,
                                                                             Connection& watched,
                                                                             int threshold_pages = 1000,
                                                                             int limit_pages = kDefaultLimitPages,
                                                                             std::chrono::milliseconds quiet = kDefaultQuiet,
                                                                             LogCutSizes cut = kDefaultCut,
                                                                             int restart_pages = kDefaultRestartPages);
  static constexpr int kDefaultLimitPages = 2097152;  // 8 GiB of 4 KiB pages
  // Where the log starts over while commits come back to back: at a full load about every 4 s. The
  // log goes on growing while the rest is copied, by about half as much again beside capture of
  // large bodies: from 1 GiB it reached 1.6 GiB.
  static constexpr int kDefaultRestartPages = 196608;  // 768 MiB
  // The longest the log's start-over waits for the reads running then (longer than a slice), and
  // how long a read may have run for the start-over to be tried beside it.
  static constexpr std::chrono::milliseconds kRestartWait{250};
  static constexpr std::chrono::milliseconds kLongRead{1000};
  // The longest the start-over waits, before taking the write lock, for a moment when only reads
  // that began just now run; and the longest pause of the watched connection's pacing.
  static constexpr std::chrono::milliseconds kShortReadsWait{300};
  static constexpr std::chrono::milliseconds kMostPacingPause{20};
  static constexpr std::chrono::milliseconds kDefaultQuiet{2000};
  // Kept: 64 MiB; a chunk of 64 MiB is freed in about 40 ms.
  static constexpr LogCutSizes kDefaultCut{64 * 1024 * 1024, 64 * 1024 * 1024};
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Called by the watched connection's writer when it has no transaction open, holding the
  // connection (its lock, for the shared connection): has the log start over when a commit found
  // it past the limit.
  void between_transactions();

  // Called by the watched connection's writer after each transaction, which took `transaction`:
  // while the checkpointer's thread copies the log before having it start over, waits as long
  // again, so that the copy catches up with the commits and leaves little for the start-over to
  // copy and sync while writers wait.
  void pace_before_start_over(std::chrono::steady_clock::duration transaction);

  // Replaces the automatic checkpoint of the process's shared connection to the same file too (when
  // it is not itself the watched connection): its commits wake the background pass instead of
  // copying the log, and syncing the file, inside one of their own commits every thousand pages.
  // Given back when the checkpointer goes (the connection's lock is taken for both).
  // Its pool's reads are the ones the log's start-over waits for while they are short.
  void watch_shared(SharedDatabase shared);

  // Checkpoints run so far, start-overs of the log the checkpointer's thread had, log files cut back
  // to the kept size, and chunks cut from them (for tests and diagnostics).
  std::uint64_t checkpoints_run();
  std::uint64_t log_restarts();
  std::uint64_t logs_truncated();
  std::uint64_t log_chunks_cut();

  struct StartKey {
    explicit StartKey() = default;
  };
  WalCheckpointer(StartKey, std::unique_ptr<Connection> own, std::filesystem::path log_path, Connection& watched,
                  int threshold_pages, int limit_pages, std::chrono::milliseconds quiet, LogCutSizes cut,
                  int restart_pages);

 private:
  static int on_commit(void* self, struct sqlite3* db, const char* schema, int pages);
  static int on_shared_commit(void* self, struct sqlite3* db, const char* schema, int pages);
  // Wakes the background pass once the log holds `pages` past the threshold.
  void want_checkpoint_at(int pages);
  // True when a read of the pool has run for longer than `kLongRead`: the log would wait for it.
  bool a_read_runs_long() const;
  bool a_read_runs_longer_than(std::chrono::milliseconds run) const;
  // Returns once no read of the pool has run for more than a moment, or after `kShortReadsWait`.
  void wait_for_short_reads();
  // Before a start-over: written room in the database file for the pages it copies (see
  // database_file_room.hpp), with some to spare for the commits until it has the write lock: an
  // eighth of `restart_pages`, at most `kRoomAheadPages`.
  void write_room_for_the_rest();
  static constexpr std::int64_t kRoomAheadPages = 16384;  // 64 MiB
  // On the checkpointer's thread, after a passive checkpoint: has the log start over once it has
  // passed the next try's length, when no read runs long; and so that a file left longer than such
  // a start-over leaves it is cut back.
  void restart_log_if_long();
  bool log_file_left_long();
  void run();
  // Frames of the log a passive checkpoint left uncopied (none when it failed).
  std::optional<int> checkpoint_passively();
  // Passive checkpoints, a few at most, until one leaves only a short rest: what a start-over then
  // copies holding the write lock, and so what capture waits for.
  void copy_passively_until_short();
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
  const int restart_pages_;
  std::shared_ptr<ReadPool> read_pool_;  // set once by watch_shared; null for a temporary store
  // Used only by whoever holds the watched connection (its commits' hook, `between_transactions`).
  int next_restart_pages_;
  int log_pages_ = 0;  // the log's length at the last commit
  bool restart_due_ = false;  // a commit found the log past the limit
  // The log's length at the last commit of either watched connection.
  std::atomic<int> latest_log_pages_ = 0;
  // Used by the checkpointer's thread only: the log's length at which it next tries a start-over,
  // and when it next looks whether the file was left long.
  int next_try_pages_;
  std::chrono::steady_clock::time_point next_long_file_look_{};
  const std::filesystem::path log_path_;
  const LogCutSizes cut_sizes_;
  const std::chrono::milliseconds quiet_;
  // Used by the checkpointer's thread only: when the next chunk of the cut under way is due.
  std::optional<std::chrono::steady_clock::time_point> next_chunk_at_;

  std::mutex checkpointing_;  // held while either connection runs a checkpoint
  std::mutex mutex_;  // guards wanted_, stopping_, and the counts
  std::condition_variable changed_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::uint64_t checkpoints_ = 0;
  std::uint64_t restarts_ = 0;
  std::uint64_t truncations_ = 0;
  std::uint64_t chunks_cut_ = 0;

  std::atomic<bool> committed_ = false;  // a commit came since the checkpointer's thread last looked
  // Set by the checkpointer's thread from the copy before a start-over to the start-over's end.
  std::atomic<bool> start_over_near_ = false;

  std::thread thread_;  // started last
};

}  // namespace norvanta::storage
