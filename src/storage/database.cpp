#include "storage/database.hpp"

#include "core/debug_text.hpp"
#include "storage/buffered_log_vfs.hpp"
#include "storage/copied_ids.hpp"
#include "storage/read_pool.hpp"
#include "storage/row_set.hpp"
#include "storage/saturating_sum.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <thread>
#include <utility>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvanta::storage {
namespace {

// The capture writer alone cycles through some thirty statements per transaction (the exchange's
// rows, the listing, the search index steps); with fewer kept, each transaction parsed half of
// them again.
constexpr std::size_t kStatementCacheCapacity = 64;

// Creates the file owner-only before SQLite opens it, so it never exists with wider rights.
void create_owner_only(const std::filesystem::path& path) {
  // O_EXCL: an existing file is never opened here. Closing a descriptor of a file drops every
  // POSIX lock this process holds on it, including those of connections already open, and
  // another process could then take the database for unused and remove its write-ahead log.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::string StorageError::debug() const {
  return kind == Kind::NotFound ? "NotFound" : "Database(" + debug_quoted(text) + ")";
}

StorageResult<std::int64_t> query_integer(Connection& connection, std::string_view sql,
                                          std::optional<std::int64_t> parameter) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (parameter) statement->bind(1, *parameter);
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  return *stepped ? statement->column_int64(0) : 0;
}

std::string database_error_text(sqlite3* db, int code) {
  if (db != nullptr && sqlite3_errcode(db) == code) return sqlite3_errmsg(db);
  return sqlite3_errstr(code);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), owner_(other.owner_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ != nullptr) owner_->release(stmt_);
}

namespace {
void bind_text(sqlite3_stmt* stmt, int index, std::string_view text, sqlite3_destructor_type keeping) {
  // An empty view may have no data pointer, which SQLite would bind as NULL instead of ''.
  const char* data = text.data() != nullptr ? text.data() : "";
  sqlite3_bind_text64(stmt, index, data, text.size(), keeping, SQLITE_UTF8);
}
}  // namespace

void Statement::bind(int index, std::string_view text) { bind_text(stmt_, index, text, SQLITE_TRANSIENT); }
void Statement::bind_in_place(int index, std::string_view text) { bind_text(stmt_, index, text, SQLITE_STATIC); }
void Statement::bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
void Statement::bind(int index, double value) { sqlite3_bind_double(stmt_, index, value); }
void Statement::bind_null(int index) { sqlite3_bind_null(stmt_, index); }
namespace {
// A zero-length blob stays a blob (not NULL): SQLite needs a non-null pointer for that.
const std::uint8_t kEmptyBlob = 0;
}  // namespace

void Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmptyBlob : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}
void Statement::bind_blob_in_place(int index, std::span<const std::uint8_t> bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmptyBlob : bytes.data(), bytes.size(), SQLITE_STATIC);
}

StorageResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(StorageError::database(database_error_text(sqlite3_db_handle(stmt_), rc)));
}

StorageResult<void> Statement::run() {
  // A write outside a transaction asks for the write lock as a transaction's BEGIN does, and is
  // let in by the capture writer in the same way.
  std::optional<WriterTurns::Hold> waiting;
  if (owner_->in_autocommit() && sqlite3_stmt_readonly(stmt_) == 0) {
    waiting.emplace(*owner_->writer_turns(), WriterTurns::Counter::waiting);
  }
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int index) const { return sqlite3_column_name(stmt_, index); }
int Statement::column_index(std::string_view name) const {
  for (int i = 0; i < column_count(); ++i)
    if (name == sqlite3_column_name(stmt_, i)) return i;
  return -1;
}
bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }
std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }
std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  return text == nullptr ? std::string{} : std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}
std::optional<std::string> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}
std::span<const std::uint8_t> Statement::column_blob(int index) const {
  const void* data = sqlite3_column_blob(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return {};
  return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

// ---- Connection ----

namespace {

// Opens `file` through the log-buffering layer with what every connection of the process shares:
// extended result codes, the busy timeout and the SQL functions the statements call.
std::expected<std::unique_ptr<Connection>, std::string> open_configured(const std::filesystem::path& file, int flags) {
  // Nothing reads SQLite's memory statistics, and keeping them takes a process-wide mutex on
  // every allocation the library makes. The setting only takes before the library's first use.
  static const bool without_memory_statistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)without_memory_statistics;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, buffered_log_vfs_name());
  auto connection = std::make_unique<Connection>(Connection::OpenKey{}, raw);
  if (rc != SQLITE_OK) return std::unexpected(database_error_text(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  for (const auto register_function : {register_row_set_function, register_saturating_sum, register_copied_id_function}) {
    if (const int registered = register_function(raw); registered != SQLITE_OK)
      return std::unexpected(database_error_text(raw, registered));
  }
  return connection;
}

StorageResult<void> execute_all(Connection& connection, std::initializer_list<std::string> statements) {
  for (const auto& statement : statements) {
    if (auto done = connection.execute(statement); !done) return done;
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(const std::filesystem::path& path) {
  // No SQLITE_OPEN_URI, and an absolute path: a library built to take URIs anyway (Debian's is)
  // reads a name that begins with "file:" as one, so a relative directory such as "file:x?mode=ro"
  // would turn into database parameters. An absolute path always begins with "/". The empty
  // name stays: it asks for a temporary database.
  std::error_code ec;
  const std::filesystem::path file = path.empty() ? path : std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  create_owner_only(file);
  auto connection = open_configured(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!connection) return connection;
  // The page cache (in KiB when negative) holds the indexes the capture writer touches on every
  // insert; with the default 2 MiB each batch re-read many of them from the file. Temporary
  // storage in memory keeps the statement journals of writes inside a transaction (a few pages
  // per statement) off the disk: on file they cost more writes than the commits themselves.
  if (auto done = execute_all(**connection, {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                                             "PRAGMA foreign_keys = ON", "PRAGMA cache_size = -16384",
                                             "PRAGMA temp_store = MEMORY"});
      !done) {
    return std::unexpected(done.error().text);
  }
  return connection;
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::open_for_reading(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  // Read-write as the file layer sees it (a reader of a write-ahead log writes its shared index),
  // never created: the store is the shared connection's.
  auto connection = open_configured(file, SQLITE_OPEN_READWRITE);
  if (!connection) return connection;
  // Sorts and groupings build their temporary trees in memory, as on the shared connection.
  if (auto done = execute_all(**connection, {"PRAGMA query_only = ON", "PRAGMA temp_store = MEMORY",
                                             fmt::format("PRAGMA cache_size = -{}", kReadPageCacheKib),
                                             "PRAGMA mmap_size = 0"});
      !done) {
    return std::unexpected(done.error().text);
  }
  return connection;
}

StorageResult<void> Connection::set_page_cache_kib(std::int64_t kib) {
  return execute("PRAGMA cache_size = -" + std::to_string(kib));
}

Connection::~Connection() {
  for (auto& cached : cache_) sqlite3_finalize(cached.stmt);
  sqlite3_close_v2(db_);
}

StorageResult<Statement> Connection::prepare(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->sql == sql) {
      sqlite3_stmt* stmt = it->stmt;
      spare_nodes_.splice(spare_nodes_.begin(), cache_, it);
      return Statement(stmt, this);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(StorageError::database(database_error_text(db_, rc)));
  return Statement(stmt, this);
}

void Connection::release(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const CachedStatement released{sqlite3_sql(stmt), stmt};
  if (spare_nodes_.empty()) {
    cache_.push_front(released);
  } else {
    spare_nodes_.front() = released;
    cache_.splice(cache_.begin(), spare_nodes_, spare_nodes_.begin());
  }
  while (cache_.size() > kStatementCacheCapacity) {
    sqlite3_finalize(cache_.back().stmt);
    cache_.pop_back();
  }
}

StorageResult<void> Connection::execute(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string error = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(StorageError::database(std::move(error)));
}

namespace {

StorageResult<void> run_and_commit(Connection& connection, const std::function<StorageResult<void>()>& body) {
  auto outcome = body();
  if (outcome) outcome = connection.execute("COMMIT");
  if (!outcome && !connection.in_autocommit()) (void)connection.execute("ROLLBACK");
  return outcome;
}

}  // namespace

StorageResult<void> Connection::in_read_transaction(const std::function<StorageResult<void>()>& body) {
  if (!in_autocommit()) return body();
  if (auto begun = execute("BEGIN DEFERRED"); !begun) return begun;
  return run_and_commit(*this, body);
}

namespace {

// Adds the time from its making to its end to a connection's total wait for the write lock.
class LockWait {
 public:
  explicit LockWait(std::chrono::steady_clock::duration& total) : total_(total) {}
  ~LockWait() { total_ += std::chrono::steady_clock::now() - started_; }
  LockWait(const LockWait&) = delete;
  LockWait& operator=(const LockWait&) = delete;

 private:
  std::chrono::steady_clock::duration& total_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

StorageResult<void> Connection::begin_immediate() {
  const LockWait timed(write_lock_waited_);
  const WriterTurns::Hold waiting(*turns_, WriterTurns::Counter::waiting);
  auto begun = execute("BEGIN IMMEDIATE");
  if (!begun && (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_BUSY) ++lock_refusals_;
  return begun;
}

StorageResult<void> Connection::in_write_transaction(const std::function<StorageResult<void>()>& body) {
  if (auto begun = begin_immediate(); !begun) return begun;
  return run_and_commit(*this, body);
}

StorageResult<bool> Connection::in_write_step(const std::function<StorageResult<void>()>& body,
                                              std::chrono::milliseconds patience) {
  int rc = SQLITE_OK;
  std::optional<WriterTurns::Hold> stepping;
  {
    const LockWait timed(write_lock_waited_);
    const WriterTurns::Hold waiting(*turns_, WriterTurns::Counter::waiting);
    const LockPatience patient(*this, patience);
    rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // A step before it stops waiting: in between, the capture writer would find no writer waiting
    // and no step, ask for the lock the step holds, and sleep through the step in SQLite's busy
    // handler, whose sleeps outlast the step by up to 100 ms, instead of beginning as it commits.
    if (rc == SQLITE_OK) stepping.emplace(*turns_, WriterTurns::Counter::stepping);
  }
  if ((rc & 0xff) == SQLITE_BUSY) {
    ++lock_refusals_;
    return false;
  }
  if (rc != SQLITE_OK) return std::unexpected(StorageError::database(database_error_text(db_, rc)));
  if (auto done = run_and_commit(*this, body); !done) return std::unexpected(done.error());
  return true;
}

void Connection::set_lock_patience(std::chrono::milliseconds patience) {
  lock_patience_ = std::max(patience, std::chrono::milliseconds::zero());
  if (short_sleeps_) sqlite3_busy_handler(db_, &Connection::busy_in_short_sleeps, this);
  else sqlite3_busy_timeout(db_, static_cast<int>(lock_patience_.count()));
}

void Connection::wait_in_short_sleeps() {
  short_sleeps_ = true;
  set_lock_patience(lock_patience_);
}

int Connection::busy_in_short_sleeps(void* self, int count) {
  constexpr std::chrono::milliseconds kSleep{2};
  auto& connection = *static_cast<Connection*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) connection.busy_since_ = now;
  const auto left = connection.busy_since_ + connection.lock_patience_ - now;
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSleep, left));
  return 1;
}

LockPatience::LockPatience(Connection& connection, std::chrono::milliseconds patience)
    : connection_(connection), previous_(connection.lock_patience()) {
  connection_.set_lock_patience(patience);
}

LockPatience::~LockPatience() { connection_.set_lock_patience(previous_); }

// ---- WriteDeadline ----

namespace {

thread_local std::optional<std::chrono::steady_clock::time_point> write_deadline;

}  // namespace

WriteDeadline::WriteDeadline(std::chrono::steady_clock::time_point arrival)
    : outer_(std::exchange(write_deadline, arrival + std::chrono::milliseconds(kBusyTimeoutMs))) {}

WriteDeadline::~WriteDeadline() { write_deadline = outer_; }

std::optional<std::chrono::steady_clock::time_point> WriteDeadline::on_this_thread() { return write_deadline; }

StorageResult<void> Connection::begin_write_waiting() {
  // Each try waits this long in SQLite's busy handler. A step of work on a whole session may take the
  // lock between the writer's look at the turns and its try: the writer then waits for the step's
  // end in the turns, which wake it as the step commits, rather than in the busy handler, whose
  // sleeps grow to 100 ms.
  constexpr std::chrono::milliseconds kTryPatience{20};
  const LockWait timed(write_lock_waited_);
  while (true) {
    turns_->let_waiting_writers_in(std::chrono::milliseconds(2 * kBusyTimeoutMs));
    int rc = SQLITE_OK;
    {
      const LockPatience brief(*this, kTryPatience);
      rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) return {};
    // Busy: another connection still writes, so wait again.
    if ((rc & 0xff) != SQLITE_BUSY) return std::unexpected(StorageError::database(database_error_text(db_, rc)));
    if (between_busy_tries_) between_busy_tries_();
  }
}

BetweenBusyTries::BetweenBusyTries(Connection& connection, std::function<void()> pause)
    : connection_(connection), previous_(std::exchange(connection.between_busy_tries_, std::move(pause))) {}

BetweenBusyTries::~BetweenBusyTries() { connection_.between_busy_tries_ = std::move(previous_); }

std::filesystem::path Connection::file_path() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name == nullptr ? std::filesystem::path() : std::filesystem::path(name);
}

bool Connection::in_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::string Connection::last_error_text() const { return sqlite3_errmsg(db_); }
std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

// ---- SharedDatabase ----

SharedDatabase::SharedDatabase(std::unique_ptr<Connection> connection, std::size_t read_connections)
    : inner_(std::make_shared<Inner>()) {
  inner_->file_path = connection->file_path();
  inner_->writer_turns = connection->writer_turns();
  inner_->connection = std::move(connection);
  inner_->connection->wait_in_short_sleeps();
  // A temporary or in-memory store has no file another connection could open.
  if (!inner_->file_path.empty()) inner_->read_pool = std::make_shared<ReadPool>(inner_->file_path, read_connections);
}

ReadConnection SharedDatabase::read() const {
  if (inner_->read_pool) {
    // A connection that cannot be opened (no descriptor left, say), or every one held for long by
    // reads that wait on something else, leaves the reader the shared one.
    if (auto taken = inner_->read_pool->take()) return ReadConnection(inner_->read_pool, **taken);
  }
  return ReadConnection(lock());
}

std::size_t SharedDatabase::read_connections_opened() const {
  return inner_->read_pool ? inner_->read_pool->opened() : 0;
}

LockedConnection SharedDatabase::lock() const {
  inner_->waiting.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock<std::mutex> locked(inner_->mutex);
  inner_->waiting.fetch_sub(1, std::memory_order_relaxed);
  std::optional<std::chrono::milliseconds> patience;
  if (const auto deadline = WriteDeadline::on_this_thread()) {
    patience = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  }
  return LockedConnection(std::move(locked), *inner_->connection, patience);
}

void SharedDatabase::let_waiting_threads_in(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (inner_->waiting.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace norvanta::storage
