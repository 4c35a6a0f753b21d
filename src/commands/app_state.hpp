#pragma once
// The one shared application state: built once at start-up by `new_app_state`, held by the shell
// in a shared_ptr and reached by every command body, the browser bridge and the proxy for the life
// of the process. Each field guards itself (its own lock) or is immutable after start-up.
//
// Lock order: a capture sink's map lock before the database lock; no other lock is held while
// taking the database lock.

#include "commands/arrival_line.hpp"
#include "commands/running_copies.hpp"
#include "composer/in_flight.hpp"
#include "engine/session_manager.hpp"
#include "platform/platform_services.hpp"
#include "proxy/connection_threads.hpp"
#include "proxy/controller.hpp"
#include "rules/engine.hpp"
#include "storage/database.hpp"
#include "storage/session_upkeep.hpp"
#include "storage/traffic_figures.hpp"
#include "tls/ca.hpp"
#include "tls/certificate.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace norvanta::commands {

// Set when the program begins to stop (`stop`), and at the latest as the state goes, before its
// threads are joined, so that work on a whole session written in steps, and generated test data,
// end at their next step instead of holding the end up (the rest is done after the next start).
class StopWhenGone {
 public:
  StopWhenGone() = default;
  StopWhenGone(StopWhenGone&&) = default;
  StopWhenGone& operator=(StopWhenGone&&) = default;
  ~StopWhenGone() { stop(); }
  void stop() {
    if (flag_) flag_->store(true);
  }
  // True once the program stops or the state has gone; usable from any thread for as long as it is held.
  storage::StopEarly stop_early() const {
    return [flag = flag_] { return flag->load(); };
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

// How many quick commands that read (or touch no store) run at once (see `AppState::blocking_work`).
inline constexpr std::size_t kBlockingWorkThreads = 4;
// How many commands that read whole sessions run at once (see `AppState::heavy_reads`).
inline constexpr std::size_t kHeavyReadThreads = 2;
// How many commands that write whole sessions run at once (see `AppState::long_work`).
inline constexpr std::size_t kLongWorkThreads = 2;
// How many writes that carry a large body are prepared at once (see `AppState::write_preparation`).
inline constexpr std::size_t kWritePreparationThreads = 2;
// The threads that read the store at once (the three pools above and the traffic figures' own
// thread): one read connection each.
inline constexpr std::size_t kReadingThreads = kBlockingWorkThreads + kHeavyReadThreads + kLongWorkThreads + 1;

struct AppState {
  std::filesystem::path app_data_dir;
  // The one database connection ("norvanta.sqlite3" in app_data_dir), opened and migrated.
  storage::SharedDatabase db;
  // The shell's multi-threaded asynchronous runtime: the browser bridge, `start_proxy`,
  // `send_composer_request` and the proxy's accept loop run here.
  boost::asio::any_io_executor runtime;
  // The loops that carry the proxy's connections, owned by the shell for the program's life; null
  // (tests): the connections run on strands of the runtime.
  proxy::ConnectionThreads* connection_threads = nullptr;
  // The capture sink over `db`: every proxy and the dev data generator hand it their exchanges.
  std::shared_ptr<engine::SessionManager> session_manager;
  // The proxy listener's controller: stopped at start; `start_proxy` fills it.
  std::shared_ptr<proxy::ProxyController> proxy_controller = std::make_shared<proxy::ProxyController>();
  // The disk room for uploads set aside in app_data_dir, handed to every run of the proxy: its
  // bound holds across a stop and a start while uploads of an earlier run still hold their files.
  std::shared_ptr<proxy::SpoolRoom> spool_room;
  // The local certificate authority (loaded at start when its files load) and the per-host leaf
  // cache that signs with it.
  std::shared_ptr<tls::CaManager> ca_manager;
  std::shared_ptr<tls::LeafCertificateCache> leaf_cache;
  // Host patterns that HTTPS inspection leaves alone: memory only, empty at start.
  std::shared_ptr<proxy::HttpsExclusionList> https_exclusions = std::make_shared<proxy::HttpsExclusionList>();
  // The running platform's system proxy, user trust store and installed browsers, with its name.
  platform::PlatformServices platform;
  // The running composer sends by execution id, each with its cancellation channel: empty at start.
  std::shared_ptr<composer::InFlightExecutions> in_flight_executions =
      std::make_shared<composer::InFlightExecutions>();
  // The enabled stored rules, compiled: loaded at start, replaced after every change of the rule set.
  std::shared_ptr<rules::RuleEngine> rule_engine = std::make_shared<rules::RuleEngine>();
  // Verifies the composer's https origins: Debian's roots and NORVANTA_EXTRA_CA_FILE's, read once
  // at start so that no send reads a file on the runtime; null when they could not be read (every
  // https send then fails its certificate check). The local authority is never among them.
  tls::SharedTlsContext composer_tls;
  // The metrics summary's figures, kept in memory as exchanges are stored (the capture writer and
  // the commands that copy or import tell them), counted at start in the background.
  std::shared_ptr<storage::TrafficFigures> traffic_figures;
  // The sessions whose Duplicate runs: none at start.
  RunningCopies running_copies;
  // The order in which the prepared writes that keep it came (CommandOptions::keeps_arrival_order).
  std::unique_ptr<ArrivalLine> prepared_writes_line = std::make_unique<ArrivalLine>();
  // Threads for the quick commands that read the store or files, or touch neither: the runtime's
  // threads carry the bridge and never wait on the disk or the database.
  std::unique_ptr<boost::asio::thread_pool> blocking_work = std::make_unique<boost::asio::thread_pool>(kBlockingWorkThreads);
  // The ordered write queue: one thread that runs the commands that write the store (and the
  // composer's history entries) one at a time, in the order they came on either road, so that a
  // later save of a record never overtakes an earlier one. Each waits for another program's write
  // lock only until the busy timeout has passed since it came (storage::WriteDeadline). A write
  // that carries a large body comes to it once prepared (write_preparation).
  std::unique_ptr<boost::asio::thread_pool> quick_writes = std::make_unique<boost::asio::thread_pool>(1);
  // Threads that prepare the writes carrying a large body (a saved request of 150 MiB: encoding its
  // row, writing its answer), so that the writes behind them on the queue never wait for that; the
  // bridge parses large arguments on them too, off the runtime's threads.
  std::unique_ptr<boost::asio::thread_pool> write_preparation =
      std::make_unique<boost::asio::thread_pool>(kWritePreparationThreads);
  // Threads for the commands that read whole sessions (the Performance page's queries, analysis,
  // reports, exports, the assistant): at most this many run at once, the others waiting in this
  // pool's queue, so that they never take the threads the quick commands need.
  std::unique_ptr<boost::asio::thread_pool> heavy_reads = std::make_unique<boost::asio::thread_pool>(kHeavyReadThreads);
  // Threads for the commands that write whole sessions or files (Duplicate, HAR import, generated
  // data), which may run for minutes or wait as long as another program holds the database's write
  // lock: at most this many run at once and the others wait in this pool's queue, in the order they
  // came. Their steps take turns for the one write lock, so more of them at once would not end
  // sooner.
  std::unique_ptr<boost::asio::thread_pool> long_work = std::make_unique<boost::asio::thread_pool>(kLongWorkThreads);
  // Threads that make the pieces of answers given in pieces (a whole HAR document): however many
  // such answers run, at most this many build a piece at once, and the blocking-work threads stay
  // free for the other commands.
  std::unique_ptr<boost::asio::thread_pool> answer_pieces = std::make_unique<boost::asio::thread_pool>(2);
  // Work on whole sessions after their commands answered: deleting marked sessions' rows, indexing copies.
  std::unique_ptr<storage::SessionUpkeep> session_upkeep;
  // Declared after the command threads, answer_pieces and session_upkeep, so that it is set before
  // those threads are joined.
  StopWhenGone stopping;

  // Once the program stops and nothing runs on the runtime any more: ends the reads of whole
  // sessions at their next slice, waits for every command thread to finish what it runs and what
  // was queued before (work on whole sessions ends at its next step), then lets the pools go with
  // whatever was handed to them later. A command body never outlives the program's end, and
  // nothing left in a queue keeps the state, and the store, from closing.
  void finish_command_threads();

  // Fields added by their subsystems, in this order:
  // ca_manager, leaf_cache: certificate authority and leaf cache (tls)
  // rule_engine: compiled enabled rules (rules)
  // system_proxy: system-proxy controller (platform)
  // in_flight_executions: mutex-guarded map of running composer sends (composer)
  // composer_tls: the composer's origin verification set-up (composer)
  // traffic_figures: the metrics summary's figures kept in memory (storage)
  // running_copies: the sessions whose Duplicate runs (commands)
  // prepared_writes_line: the order of the prepared writes that keep it (commands)
  // blocking_work: threads for the quick commands that read (commands)
  // quick_writes: the ordered write queue (commands)
  // write_preparation: threads that prepare the writes carrying a large body (commands)
  // heavy_reads: threads for the commands that read whole sessions (commands)
  // long_work: threads for the commands that write whole sessions or files (commands)
  // answer_pieces: threads that make the pieces of answers given in pieces (commands)
  // session_upkeep: deletes marked sessions and indexes copies in the background (storage)
  // stopping: tells stepped work on a whole session that the program stops (commands)
  // connection_threads: the proxy's connection loops (proxy, owned by the shell)
  // spool_room: the disk room of uploads set aside, across proxy runs (proxy)
};

// The path of the database file inside the app-data directory.
std::filesystem::path database_path(const std::filesystem::path& app_data_dir);

// Opens and migrates the database in `app_data_dir` and builds the state. The error is the
// database library's text (start-up prints "failed to open local Norvanta database: {text}").
// The platform back ends are those of the running system unless given (tests give their own).
std::expected<std::shared_ptr<AppState>, std::string> new_app_state(
    const std::filesystem::path& app_data_dir, boost::asio::any_io_executor runtime,
    std::optional<platform::PlatformServices> platform = std::nullopt);

}  // namespace norvanta::commands
