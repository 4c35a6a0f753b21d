#pragma once
// Cutting a long write-ahead log file back from its end while the database stays in use. Freeing a
// file takes the file system time (a gigabyte took 0.6 s on ext4), and the cut must hold SQLite's
// write lock so that no frame is written past it meanwhile: one cut frees at most a chunk, and
// writers go in between two cuts.
//
// What a cut may take away: under the write lock the log's frames in use are fixed, from the file's
// start to the end of its last committed frame (the wal-index header in shared memory, in SQLite's
// documented format, gives their count and the page size); no reader reads further, and the next
// writer writes just after them. Past them lie only frames of rolled-back transactions or of an
// earlier run of the log, which recovery never takes, since they are behind a log header whose
// salts they do not carry. The one exception is a log that started over with no frame written
// since: the header at the start of the file is then still the earlier run's, and recovery would
// replay what was left of that run's frames over newer pages in the database file. Such a header
// is cleared (and synced) before the first cut; the next writer writes a new one in any case.

#include "storage/database.hpp"

#include <chrono>
#include <cstdint>

namespace norvanta::storage {

struct LogCutSizes {
  std::int64_t kept_bytes;   // the file is never cut below this
  std::int64_t chunk_bytes;  // the most one cut frees
};

struct LogCut {
  bool had_lock = false;  // false: another connection held the write lock throughout; nothing done
  std::int64_t bytes_before = 0;
  std::int64_t bytes_after = 0;
  // The least the file can be cut to now: the kept size, or the frames in use if they are longer.
  std::int64_t floor_bytes = 0;

  bool cut() const { return bytes_after < bytes_before; }
  bool finished() const { return had_lock && bytes_after <= floor_bytes; }
};

// Whether every frame of `connection`'s log is in the database file, as found under the write lock
// taken without waiting: false while another connection holds that lock (a transaction under way)
// or frames wait to be copied. A checkpoint that has the log start over, begun right after this
// found it copied, holds the write lock only briefly: it has nothing to copy but what was committed
// in the moment between the two.
StorageResult<bool> log_copied_in_full(Connection& connection);

// One cut of `connection`'s log file, in a write transaction of its own taken within `patience`
// (see `Connection::in_write_step`) and ended at once. An error leaves the file as it was.
StorageResult<LogCut> cut_log_file_once(Connection& connection, LogCutSizes sizes, std::chrono::milliseconds patience);

}  // namespace norvanta::storage
