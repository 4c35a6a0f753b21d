#pragma once
// Room written ahead at the end of the database file for the pages a checkpoint is about to copy
// there. A checkpoint that copies pages past the file's end has the file system allocate blocks and
// lengthen the file, so that its sync waits for a commit of the file system's journal, which waits
// in turn behind every other write on the disk: 0.3 to 1 s beside full capture, and the start-over
// of the log runs that sync holding the write lock. Copied into blocks already written (zeros past
// the file's end), the pages only overwrite them, and the sync writes them alone.

#include "storage/database.hpp"

#include <cstdint>

namespace norvanta::storage {

// Writes zeros into the database file of `connection` from the file's end to `pages_ahead` pages
// past the database's latest size, and syncs them. Only past the file's end, where a read finds
// zeros anyway: what the file holds before it may be pages a reader still reads, whatever size the
// file's header names. Must not run beside a checkpoint, the only other writer of the file.
StorageResult<void> write_room_ahead(Connection& connection, std::int64_t pages_ahead);

// A checkpoint's cut of the file to the database's size takes the room back (and lengthens its sync
// as much): a start-over, and the passes before it, keep the file's length meanwhile
// (`keep_database_file_length` in buffered_log_vfs.hpp).

}  // namespace norvanta::storage
