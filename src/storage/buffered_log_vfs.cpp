#include "storage/buffered_log_vfs.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace norvanta::storage {
namespace {

// The system layer takes at most 128 KiB in one write (it cuts the length to 17 bits).
constexpr std::size_t kBufferLimit = 124 * 1024;
constexpr int kLogHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;

// What SQLite allocates for each open file: this layer's part, then the system file's.
struct LayerFile {
  sqlite3_file base;  // first: SQLite sees this
  sqlite3_file* real = nullptr;
  bool is_log = false;
  LayerFile* log = nullptr;       // on a database: its open log, for the barrier
  LayerFile* database = nullptr;  // on a log: its database
  std::vector<char> pending;      // consecutive writes not yet in the file
  sqlite3_int64 pending_offset = 0;
  bool commit_frame_started = false;  // the commit frame's header is pending; its page comes next
  bool keeps_log_on_truncation = false;  // on a database: its log ignores truncations meanwhile
  bool keeps_length = false;  // on a database: truncations that would shorten it are ignored meanwhile
};

constexpr std::size_t real_file_offset() {
  return (sizeof(LayerFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
}

LayerFile* layer(sqlite3_file* file) { return reinterpret_cast<LayerFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return layer(file)->real; }

int flush(LayerFile* file) {
  if (file->pending.empty()) return SQLITE_OK;
  const int rc = file->real->pMethods->xWrite(file->real, file->pending.data(), static_cast<int>(file->pending.size()),
                                              file->pending_offset);
  file->pending.clear();
  file->commit_frame_started = false;
  return rc;
}

// A frame header names the database's size in pages after the commit in its second word, and
// only the header of a commit's last frame does.
bool is_commit_frame_header(const void* data, int bytes, sqlite3_int64 offset) {
  if (bytes != kFrameHeaderBytes || offset < kLogHeaderBytes) return false;
  unsigned char size_after_commit[4];
  std::memcpy(size_after_commit, static_cast<const unsigned char*>(data) + 4, sizeof size_after_commit);
  return (size_after_commit[0] | size_after_commit[1] | size_after_commit[2] | size_after_commit[3]) != 0;
}

int log_write(LayerFile* file, const void* data, int bytes, sqlite3_int64 offset) {
  const bool follows = !file->pending.empty() &&
                       offset == file->pending_offset + static_cast<sqlite3_int64>(file->pending.size());
  if (!file->pending.empty() && (!follows || file->pending.size() + static_cast<std::size_t>(bytes) > kBufferLimit)) {
    if (const int rc = flush(file); rc != SQLITE_OK) return rc;
  }
  if (static_cast<std::size_t>(bytes) > kBufferLimit) {
    return file->real->pMethods->xWrite(file->real, data, bytes, offset);
  }
  if (file->pending.empty()) file->pending_offset = offset;
  const auto* bytes_in = static_cast<const char*>(data);
  const bool commit_page = file->commit_frame_started;
  file->pending.insert(file->pending.end(), bytes_in, bytes_in + bytes);
  file->commit_frame_started = is_commit_frame_header(data, bytes, offset);
  // The page after a commit frame's header ends the commit: it goes to the file now, so that a
  // failure is the commit's own and nothing is published that the file does not hold.
  return commit_page ? flush(file) : SQLITE_OK;
}

// ---- the file methods ----

int file_close(sqlite3_file* file) {
  LayerFile* self = layer(file);
  const int flushed = flush(self);
  if (self->log) self->log->database = nullptr;
  if (self->database) self->database->log = nullptr;
  const int rc = self->real->pMethods->xClose(self->real);
  std::destroy_at(self);
  return flushed != SQLITE_OK ? flushed : rc;
}

int file_read(sqlite3_file* file, void* data, int bytes, sqlite3_int64 offset) {
  if (const int rc = flush(layer(file)); rc != SQLITE_OK) return rc;
  return real(file)->pMethods->xRead(real(file), data, bytes, offset);
}

int file_write(sqlite3_file* file, const void* data, int bytes, sqlite3_int64 offset) {
  LayerFile* self = layer(file);
  if (self->is_log) return log_write(self, data, bytes, offset);
  return self->real->pMethods->xWrite(self->real, data, bytes, offset);
}

int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  LayerFile* self = layer(file);
  if (const int rc = flush(self); rc != SQLITE_OK) return rc;
  if (self->is_log && self->database != nullptr && self->database->keeps_log_on_truncation) return SQLITE_OK;
  if (self->keeps_length) {
    sqlite3_int64 now = 0;
    if (self->real->pMethods->xFileSize(self->real, &now) == SQLITE_OK && size < now) return SQLITE_OK;
  }
  return self->real->pMethods->xTruncate(self->real, size);
}

int file_sync(sqlite3_file* file, int flags) {
  if (const int rc = flush(layer(file)); rc != SQLITE_OK) return rc;
  return real(file)->pMethods->xSync(real(file), flags);
}

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (const int rc = flush(layer(file)); rc != SQLITE_OK) return rc;
  return real(file)->pMethods->xFileSize(real(file), size);
}

int file_lock(sqlite3_file* file, int level) { return real(file)->pMethods->xLock(real(file), level); }
int file_unlock(sqlite3_file* file, int level) { return real(file)->pMethods->xUnlock(real(file), level); }
int file_check_reserved_lock(sqlite3_file* file, int* out) {
  return real(file)->pMethods->xCheckReservedLock(real(file), out);
}

int file_control(sqlite3_file* file, int op, void* arg) {
  if (const int rc = flush(layer(file)); rc != SQLITE_OK) return rc;
  return real(file)->pMethods->xFileControl(real(file), op, arg);
}

int file_sector_size(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }
int file_device_characteristics(sqlite3_file* file) {
  return real(file)->pMethods->xDeviceCharacteristics(real(file));
}

int file_shm_map(sqlite3_file* file, int page, int page_size, int extend, void volatile** out) {
  return real(file)->pMethods->xShmMap(real(file), page, page_size, extend, out);
}

// The write lock is the first of the shared-memory locks.
constexpr int kWriteLockSlot = 0;

int file_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  // Frames of a transaction that rolled back may still wait in the buffer. Once the write lock is
  // given up another connection writes over that part of the log, so they go to the file first.
  constexpr int kUnlockExclusive = SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE;
  LayerFile* log = layer(file)->log;
  if (log != nullptr && (flags & kUnlockExclusive) == kUnlockExclusive && offset == kWriteLockSlot) {
    (void)flush(log);  // emptied even when the write fails: nothing is written after the unlock
  }
  return real(file)->pMethods->xShmLock(real(file), offset, count, flags);
}

void file_shm_barrier(sqlite3_file* file) {
  // Where SQLite publishes a commit to the other connections: the log must hold it by then. The
  // commit's last frame has already sent it; this only covers a frame layout not recognised.
  if (LayerFile* log = layer(file)->log) (void)flush(log);
  real(file)->pMethods->xShmBarrier(real(file));
}

int file_shm_unmap(sqlite3_file* file, int delete_flag) {
  return real(file)->pMethods->xShmUnmap(real(file), delete_flag);
}

int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int bytes, void** out) {
  return real(file)->pMethods->xFetch(real(file), offset, bytes, out);
}

int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real(file)->pMethods->xUnfetch(real(file), offset, page);
}

const sqlite3_io_methods kMethods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved_lock,
    file_control,
    file_sector_size,
    file_device_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  LayerFile* self = std::construct_at(reinterpret_cast<LayerFile*>(file));
  self->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + real_file_offset());
  std::memset(self->real, 0, static_cast<std::size_t>(system->szOsFile));
  const int rc = system->xOpen(system, name, self->real, flags, out_flags);
  if (rc != SQLITE_OK || self->real->pMethods == nullptr) {
    if (self->real->pMethods) self->real->pMethods->xClose(self->real);
    std::destroy_at(self);
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
    self->is_log = true;
    sqlite3_file* database = sqlite3_database_file_object(name);
    if (database != nullptr && database->pMethods == &kMethods) {
      self->database = layer(database);
      self->database->log = self;
    }
  }
  file->pMethods = &kMethods;
  return SQLITE_OK;
}

sqlite3_vfs* register_layer() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);  // the default, the system's own
    sqlite3_vfs copy = *system;  // every other method is the system's own
    copy.szOsFile = static_cast<int>(real_file_offset()) + system->szOsFile;
    copy.pNext = nullptr;
    copy.zName = "norvanta-buffered-log";
    copy.pAppData = system;
    copy.xOpen = vfs_open;
    return copy;
  }();
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  (void)registered;
  return &vfs;
}

}  // namespace

const char* buffered_log_vfs_name() { return register_layer()->zName; }

namespace {

// The layer's file of `connection`'s database, or null when it was opened without the layer.
LayerFile* database_layer(sqlite3* connection) {
  sqlite3_file* database = nullptr;
  if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &database) != SQLITE_OK) return nullptr;
  if (database == nullptr || database->pMethods != &kMethods) return nullptr;
  return layer(database);
}

}  // namespace

bool keep_log_file_on_truncation(sqlite3* connection, bool keep) {
  LayerFile* database = database_layer(connection);
  if (database == nullptr) return false;
  database->keeps_log_on_truncation = keep;
  return true;
}

bool keep_database_file_length(sqlite3* connection, bool keep) {
  LayerFile* database = database_layer(connection);
  if (database == nullptr) return false;
  database->keeps_length = keep;
  return true;
}

}  // namespace norvanta::storage
