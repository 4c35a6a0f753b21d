#pragma once
// A SQLite file layer over the system's own that gathers the writes of a commit to the write-ahead
// log into a few large ones. SQLite writes each log frame as two writes (a 24-byte header, then the
// page), so a capture commit of a few hundred pages took hundreds of system calls: about a quarter
// of the capture writer's time. Here consecutive writes to a log collect in a buffer (at most
// 124 KiB, the most the system's layer writes at once) that goes to the file in one write when the
// commit's last frame is written, so that a commit that returned is in the file exactly as without
// the layer, before SQLite publishes it to other connections. The buffer also goes to the file
// before anything else touches the log (a read, a size query, a sync, a truncation, a write
// elsewhere in it, closing it), at the database's shared-memory barrier and when the connection
// gives up the write lock (the frames of a transaction that rolled back). Every other file is
// passed through untouched.
//
// On request a connection's log also ignores SQLite's truncations of it (see
// `keep_log_file_on_truncation`), so that a checkpoint can have the log start over without waiting
// while the file system frees a long file under the write lock; and its database file ignores
// truncations that would shorten it (`keep_database_file_length`).

struct sqlite3;

namespace norvanta::storage {

// The layer's name for `sqlite3_open_v2`; registered (not as the default) on the first call.
const char* buffered_log_vfs_name();

// While `keep` is set, truncations of `connection`'s log (a TRUNCATE checkpoint's, say) leave the
// file as it is: the checkpoint still has the log start over, and the file is cut back afterwards
// by whoever asked. False, with nothing changed, when the connection was not opened through the
// layer.
bool keep_log_file_on_truncation(sqlite3* connection, bool keep);

// While `keep` is set, truncations that would shorten `connection`'s database file leave it as it
// is (see database_file_room.hpp). False, with nothing changed, when the connection was not opened
// through the layer.
bool keep_database_file_length(sqlite3* connection, bool keep);

// Sets one of the keeps above (`keep_log_file_on_truncation`, `keep_database_file_length`) on
// `connection` while alive.
class LayerKeep {
 public:
  using Keep = bool (*)(sqlite3* connection, bool keep);
  LayerKeep(sqlite3* connection, Keep keep) : connection_(connection), keep_(keep), kept_(keep(connection, true)) {}
  ~LayerKeep() { (void)keep_(connection_, false); }
  LayerKeep(const LayerKeep&) = delete;
  LayerKeep& operator=(const LayerKeep&) = delete;
  // False when the connection was not opened through the layer.
  bool kept() const { return kept_; }

 private:
  sqlite3* connection_;
  Keep keep_;
  bool kept_;
};

}  // namespace norvanta::storage
