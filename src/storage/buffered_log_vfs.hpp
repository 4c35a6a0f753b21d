#pragma once
// A SQLite file layer over the system's own that gathers the writes of a commit to the write-ahead
// log into a few large ones. SQLite writes each log frame as two writes (a 24-byte header, then the
// page), so a capture commit of a few hundred pages took hundreds of system calls: about a quarter
// of the capture writer's time. Here consecutive writes to a log collect in a buffer (at most
// 124 KiB, the most the system's layer writes at once) that goes to the file in one write when the
// commit's last frame is written, so that a commit that returned is in the file exactly as without
// the layer, before SQLite publishes it to other connections. The buffer also goes to the file
// before anything else touches the log (a read, a size query, a sync, a truncation, a write
// elsewhere in it, closing it) and at the database's shared-memory barrier. Every other file is
// passed through untouched.

namespace norvanta::storage {

// The layer's name for `sqlite3_open_v2`; registered (not as the default) on the first call.
const char* buffered_log_vfs_name();

}  // namespace norvanta::storage
