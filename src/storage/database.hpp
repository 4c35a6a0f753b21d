#pragma once
// The process's SQLite connections: opening and configuring them, their cache of prepared
// statements, and `SharedDatabase`, the handle every repository works through: one shared
// connection behind a mutex for writes, and a pool of connections that only read.
//
// Usage: `auto conn = db.read(); auto stmt = conn->prepare(kSql); stmt->bind(1, text); ...` to read,
// `db.lock()` to write. Either is held for one repository call; multi-statement writes use
// `in_write_transaction`, reads that must see one state `in_read_transaction`.

#include "storage/storage_error.hpp"
#include "storage/writer_turns.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace norvanta::storage {

// Asked between the parts of a long step of index upkeep: true when the step should commit what it
// has done and return, because someone waits for the database. An empty one never stops a step.
using StopEarly = std::function<bool()>;

// How long a connection waits for another one's lock before answering "busy".
inline constexpr int kBusyTimeoutMs = 5000;

class Connection;

// While it lives, the shared connection, whenever this thread takes it, waits for another
// connection's write lock only until the busy timeout has passed since `arrival` (and not at all
// once it has): the patience of a write on the ordered write queue, counted from when the write
// came, so that the writes queued behind one that waits answer about as soon as a write that waited
// alone would.
class WriteDeadline {
 public:
  explicit WriteDeadline(std::chrono::steady_clock::time_point arrival);
  ~WriteDeadline();
  WriteDeadline(const WriteDeadline&) = delete;
  WriteDeadline& operator=(const WriteDeadline&) = delete;

  // The deadline that lives on this thread, if one does.
  static std::optional<std::chrono::steady_clock::time_point> on_this_thread();

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
};

// A prepared statement borrowed from the connection's cache; reset, unbound and handed back to
// the cache when released.
class Statement {
 public:
  Statement(sqlite3_stmt* stmt, Connection* owner) : stmt_(stmt), owner_(owner) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are 1-based as in SQL ("?1").
  void bind(int index, std::string_view text);
  void bind(int index, const char* text) { bind(index, std::string_view(text)); }
  void bind(int index, std::int64_t value);
  void bind(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
  void bind(int index, double value);
  void bind(int index, bool value) { bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  void bind_null(int index);
  void bind_blob(int index, std::span<const std::uint8_t> bytes);
  // Binds the bytes where they lie, without the copy bind_blob makes (a body may be 10 MiB): they
  // must stay alive and unchanged until this statement has run and been released.
  void bind_blob_in_place(int index, std::span<const std::uint8_t> bytes);
  // The same for text (a saved request's text may be 150 MiB, and its copy would be made while the
  // write lock is held).
  void bind_in_place(int index, std::string_view text);
  template <class T>
  void bind(int index, const std::optional<T>& value) {
    if (value) bind(index, *value); else bind_null(index);
  }

  // Advances to the next row: true with a row, false when done.
  StorageResult<bool> step();
  // Runs a statement that returns no rows to completion.
  StorageResult<void> run();

  int column_count() const;
  std::string column_name(int index) const;
  int column_index(std::string_view name) const;  // -1 when absent
  bool column_is_null(int index) const;
  int column_type(int index) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  std::optional<std::string> column_optional_text(int index) const;
  // The raw bytes, read in place: valid until the statement moves to another row or is reset.
  std::span<const std::uint8_t> column_blob(int index) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  Connection* owner_;
};

// The page cache of the shared connection, through which capture and the commands write: a copy's
// steps and capture's transactions between them walk the listing's indexes, the search indexes and
// the session's rows, which together outgrow 16 MiB; the listing's reads once ran there too.
constexpr std::int64_t kCommandsPageCacheKib = 64 * 1024;

// A read connection's page cache: the commands' reads run there, the Traffic list among them, so it is
// the size the commands' connection had. SQLite empties it whenever another connection committed
// since its last read, and takes pages only as they are read. The file is not mapped into memory:
// a mapping is dropped whole on each such change, and beside capture remapping it made listings two
// to three times slower than reading the pages.
constexpr std::int64_t kReadPageCacheKib = kCommandsPageCacheKib;

class Connection {
 public:
  // Opens the file as a plain path (no URI parsing), read-write, created when missing; extended
  // result codes, busy timeout 5000 ms, WAL journal with synchronous=NORMAL, foreign keys on,
  // a page cache of up to 16 MiB, temporary storage in memory.
  // The file is created owner-only. Migrations are not run here.
  static std::expected<std::unique_ptr<Connection>, std::string> open(const std::filesystem::path& path);
  // Opens an existing database file for reading only (`PRAGMA query_only`: every write is refused),
  // with the same SQL functions and busy timeout and a page cache of `kReadPageCacheKib`.
  static std::expected<std::unique_ptr<Connection>, std::string> open_for_reading(const std::filesystem::path& path);

  struct OpenKey {
    explicit OpenKey() = default;
  };
  Connection(OpenKey, sqlite3* db) : db_(db) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A statement from the cache of up to 16, keyed by its SQL text.
  StorageResult<Statement> prepare(std::string_view sql);
  // Runs one or more statements without results (scripts, pragmas, BEGIN/COMMIT).
  StorageResult<void> execute(std::string_view sql);
  // Sets the page cache's upper size in KiB (pages are taken as they are read).
  StorageResult<void> set_page_cache_kib(std::int64_t kib);
  // Runs `body` between "BEGIN DEFERRED" and "COMMIT", for reads that must see one state of the
  // store; a failure rolls back (its own failure ignored) and is returned. Inside a transaction
  // already (a read nested in another on the same connection) `body` runs in that one. Not for writes: a
  // deferred transaction that reads and then writes fails at once, without waiting, when another
  // connection committed since its read.
  StorageResult<void> in_read_transaction(const std::function<StorageResult<void>()>& body);
  // Runs `body` between "BEGIN IMMEDIATE" and "COMMIT": the write lock is taken before anything is
  // read, waiting for it within the busy timeout while the capture writer (told that a writer
  // waits) finishes its transaction. A failure rolls back and is returned.
  StorageResult<void> in_write_transaction(const std::function<StorageResult<void>()>& body);
  // The same for one step of work written in steps, waiting at most `patience` for the write lock:
  // false, with nothing run, while another connection still holds it then (the caller lets the
  // connection go and tries again). While the transaction is open the capture writer waits for it
  // to end rather than in the busy handler (see writer_turns.hpp).
  StorageResult<bool> in_write_step(const std::function<StorageResult<void>()>& body,
                                    std::chrono::milliseconds patience);
  // "BEGIN IMMEDIATE" for the capture writer: first lets in the writers that wait for the lock,
  // then takes it, waiting as long as it takes, so that it never loses its work to a busy database.
  // Between two tries that found the lock held it runs the pause set by `BetweenBusyTries`, if any.
  StorageResult<void> begin_write_waiting();

  // How long this connection has waited, in all, for the write lock that its transactions begin by
  // taking (time in which it does no work of its own).
  std::chrono::steady_clock::duration write_lock_waited() const { return write_lock_waited_; }
  // How many write transactions of this connection found the write lock held for all their patience
  // and began nothing.
  std::uint64_t lock_refusals() const { return lock_refusals_; }

  // How long this connection waits for another connection's lock before it answers "busy" (see
  // LockPatience).
  std::chrono::milliseconds lock_patience() const { return lock_patience_; }
  void set_lock_patience(std::chrono::milliseconds patience);
  // From now on this connection's waits for another connection's lock look again every 2 ms
  // instead of in SQLite's growing sleeps (up to 100 ms): for the shared connection, whose quick
  // writes wait for the capture writer's transactions, which end within milliseconds.
  void wait_in_short_sleeps();

  // The turns this connection's writers take with the process's other connections to the file.
  const std::shared_ptr<WriterTurns>& writer_turns() const { return turns_; }
  // Takes turns with another connection to the same file (the capture writer's with the shared one).
  void share_writer_turns(std::shared_ptr<WriterTurns> turns) { turns_ = std::move(turns); }

  // The database file's path; empty for a temporary or in-memory database.
  std::filesystem::path file_path() const;

  bool in_autocommit() const;
  std::int64_t changes() const;
  // The row number of the latest row this connection inserted outside a trigger.
  std::int64_t last_insert_rowid() const;
  std::string last_error_text() const;
  // How many rows this connection has changed since it opened.
  std::int64_t total_changes() const;
  sqlite3* raw() const { return db_; }

 private:
  friend class Statement;
  void release(sqlite3_stmt* stmt);
  // "BEGIN IMMEDIATE", said to the capture writer while it waits.
  StorageResult<void> begin_immediate();

  sqlite3* db_;
  std::shared_ptr<WriterTurns> turns_ = std::make_shared<WriterTurns>();
  std::chrono::steady_clock::duration write_lock_waited_{};
  std::uint64_t lock_refusals_ = 0;
  std::chrono::milliseconds lock_patience_{kBusyTimeoutMs};
  bool short_sleeps_ = false;
  std::chrono::steady_clock::time_point busy_since_{};
  std::function<void()> between_busy_tries_;  // see BetweenBusyTries
  friend class BetweenBusyTries;
  static int busy_in_short_sleeps(void* self, int count);
  struct CachedStatement {
    std::string_view sql;  // the statement's own text, which lives as long as it does
    sqlite3_stmt* stmt;
  };
  std::list<CachedStatement> cache_;        // most recently released first
  std::list<CachedStatement> spare_nodes_;  // list nodes kept for the next release, which then allocates nothing
};

// While it lives, `connection` waits at most `patience` for another connection's lock before it
// answers "busy", instead of the patience it had (the busy timeout, unless another LockPatience
// lives): for work that is better left for later than waited for, and for waits that must stay
// short. The patience it replaced comes back when it goes.
class LockPatience {
 public:
  LockPatience(Connection& connection, std::chrono::milliseconds patience);
  ~LockPatience();
  LockPatience(const LockPatience&) = delete;
  LockPatience& operator=(const LockPatience&) = delete;

 private:
  Connection& connection_;
  std::chrono::milliseconds previous_;
};

// While it lives, `begin_write_waiting` on `connection` runs `pause` between two tries that found
// another connection's write lock held: the capture writer, which writes through the shared
// connection, lets go of its mutex there, so that another program's long lock holds up no command
// that could answer "busy" meanwhile.
class BetweenBusyTries {
 public:
  BetweenBusyTries(Connection& connection, std::function<void()> pause);
  ~BetweenBusyTries();
  BetweenBusyTries(const BetweenBusyTries&) = delete;
  BetweenBusyTries& operator=(const BetweenBusyTries&) = delete;

 private:
  Connection& connection_;
  std::function<void()> previous_;
};

// A locked connection: the database mutex is held while this lives, and the connection waits for
// another connection's lock with `patience` when one is given (a write's deadline).
class LockedConnection {
 public:
  LockedConnection(std::unique_lock<std::mutex> lock, Connection& connection,
                   std::optional<std::chrono::milliseconds> patience = std::nullopt)
      : lock_(std::move(lock)), connection_(&connection) {
    if (patience) patience_ = std::make_unique<LockPatience>(connection, *patience);
  }
  LockedConnection(LockedConnection&& other) noexcept = default;
  LockedConnection& operator=(LockedConnection&&) = delete;
  Connection* operator->() const { return connection_; }
  Connection& operator*() const { return *connection_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Connection* connection_;
  std::unique_ptr<LockPatience> patience_;  // goes before the mutex is let go
};

class ReadPool;

// A connection that only reads, borrowed from the database's pool (or, for a store no second
// connection can open, the shared connection under its mutex). Given back when this goes; once the
// thread's outermost read ends the connection is back in autocommit: a transaction left open is
// rolled back, so a connection in the pool never holds a snapshot of the store (and the
// write-ahead log's cut) back. Statements taken from it must go before it does, as with
// `LockedConnection`, and it goes on the thread that took it (a read nested in another on the same
// thread shares its connection, see read_pool.hpp).
class ReadConnection {
 public:
  ReadConnection(std::shared_ptr<ReadPool> pool, Connection& connection);
  explicit ReadConnection(LockedConnection shared);
  ReadConnection(ReadConnection&& other) noexcept;
  ReadConnection& operator=(ReadConnection&&) = delete;
  ~ReadConnection();
  Connection* operator->() const { return connection_; }
  Connection& operator*() const { return *connection_; }

 private:
  std::shared_ptr<ReadPool> pool_;
  std::optional<LockedConnection> shared_;
  Connection* connection_;
};

// The read connections a store keeps at most: one for each thread of the commands that read at once
// (the quick reads', the heavy reads' and the long work's) is what the application asks for.
inline constexpr std::size_t kDefaultReadConnections = 8;

// A shared handle to the store; copies share the same connections and mutex.
class SharedDatabase {
 public:
  explicit SharedDatabase(std::unique_ptr<Connection> connection,
                          std::size_t read_connections = kDefaultReadConnections);
  // The shared connection, for writes and for the reads a write depends on: those read inside a
  // transaction that begins as a writer (taking the write lock first, within the busy timeout), so
  // that what they read is still so when they write, and the write never fails "locked" halfway
  // through because another connection committed after the read.
  LockedConnection lock() const;
  // A connection that only reads: never waits for the shared connection's mutex (a reading thread
  // gets a connection of the pool, opened on first need and kept for reuse; when all are lent it
  // waits for one, see read_pool.hpp). It sees the store as last committed: a write of the shared
  // connection's open transaction is not seen until it commits. Keep it for a short read: a read
  // of a whole session reads in slices, each on a connection taken again.
  ReadConnection read() const;
  // How many read connections the pool has opened (for tests and diagnostics).
  std::size_t read_connections_opened() const;
  // The pool of read connections; null for a temporary store, which reads through the shared one.
  const std::shared_ptr<ReadPool>& read_pool() const { return inner_->read_pool; }
  // The database file's path (no lock needed); empty for a temporary or in-memory database, which
  // no second connection can open.
  const std::filesystem::path& file_path() const { return inner_->file_path; }
  // The shared connection's writer turns (no lock needed), for another connection to the file.
  const std::shared_ptr<WriterTurns>& writer_turns() const { return inner_->writer_turns; }
  // Called without the lock by work done in steps, between two of them: returns once no other
  // thread waits for the connection, or after `limit`. The mutex is not fair: a thread that takes
  // it again at once would keep the commands waiting until its last step.
  void let_waiting_threads_in(std::chrono::milliseconds limit) const;
  // Whether a thread waits for the shared connection now.
  bool threads_waiting() const { return inner_->waiting.load(std::memory_order_relaxed) > 0; }
  // Once the program stops, reads of whole sessions end at their next slice with an error (their
  // partial result is never taken for a whole one), so that the threads running them can be joined
  // before the store is closed. Cannot be undone.
  void end_sliced_reads() const { inner_->sliced_reads_ended.store(true); }
  bool sliced_reads_ended() const { return inner_->sliced_reads_ended.load(); }

 private:
  struct Inner {
    std::mutex mutex;  // guards connection
    std::atomic<int> waiting{0};  // threads in lock() that do not have the mutex yet
    std::atomic<bool> sliced_reads_ended{false};
    std::unique_ptr<Connection> connection;
    std::filesystem::path file_path;  // set once, never changed
    std::shared_ptr<WriterTurns> writer_turns;  // set once, never changed
    std::shared_ptr<ReadPool> read_pool;  // set once, never changed; null for a temporary store
  };
  std::shared_ptr<Inner> inner_;
};

// The first column of the first row of `sql` as an integer (0 when there is no row); `parameter`,
// when given, is bound to ?1.
StorageResult<std::int64_t> query_integer(Connection& connection, std::string_view sql,
                                          std::optional<std::int64_t> parameter = std::nullopt);

// The text of the library's error for a result code, as every repository reports it.
std::string database_error_text(sqlite3* db, int code);

}  // namespace norvanta::storage
