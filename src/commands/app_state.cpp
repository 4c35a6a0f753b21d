#include "commands/app_state.hpp"

#include "platform/open_file_limit.hpp"
#include "rules/storage.hpp"
#include "storage/migrations.hpp"
#include "tls/upstream.hpp"

namespace norvanta::commands {

std::filesystem::path database_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "norvanta.sqlite3";
}

std::expected<std::shared_ptr<AppState>, std::string> new_app_state(const std::filesystem::path& app_data_dir,
                                                                    boost::asio::any_io_executor runtime,
                                                                    std::optional<platform::PlatformServices> platform) {
  auto connection = storage::Connection::open(database_path(app_data_dir));
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto migrated = storage::run_migrations(**connection); !migrated) return std::unexpected(migrated.error().text);
  if (auto sized = (*connection)->set_page_cache_kib(storage::kCommandsPageCacheKib); !sized) {
    return std::unexpected(sized.error().text);
  }
  // One read connection for each thread that reads the store at once, fewer under a low limit on
  // descriptors; opened now, before any client can take the descriptors they need.
  const auto descriptors = platform::open_file_limit();
  storage::SharedDatabase db(std::move(*connection),
                             platform::read_connections_within(descriptors.value_or(RLIM_INFINITY), kReadingThreads));
  if (const auto& pool = db.read_pool()) (void)pool->open_all();  // one that fails opens when a reader needs it
  auto traffic_figures = std::make_shared<storage::TrafficFigures>(db);
  auto session_manager = std::make_shared<engine::SessionManager>(db, engine::CaptureQueueLimits{}, traffic_figures);
  auto ca_manager = tls::new_ca_manager(app_data_dir);
  (void)ca_manager->load_ca();  // without loadable files the authority stays unloaded until generated
  auto leaf_cache = std::make_shared<tls::LeafCertificateCache>(ca_manager);
  auto rule_engine = std::make_shared<rules::RuleEngine>();
  // Rules that cannot be loaded leave the engine empty; start-up goes on.
  if (auto stored_rules = rules::load_rules(db)) rule_engine->set_rules(std::move(*stored_rules));
  auto composer_tls = tls::upstream_client_config();
  auto state = std::make_shared<AppState>(AppState{
      .app_data_dir = app_data_dir,
      .db = std::move(db),
      .runtime = std::move(runtime),
      .session_manager = std::move(session_manager),
      .spool_room = std::make_shared<proxy::SpoolRoom>(app_data_dir),
      .ca_manager = std::move(ca_manager),
      .leaf_cache = std::move(leaf_cache),
      .platform = platform ? std::move(*platform) : platform::running_platform_services(),
      .rule_engine = std::move(rule_engine),
      .composer_tls = composer_tls ? std::move(*composer_tls) : nullptr,
      .traffic_figures = std::move(traffic_figures),
  });
  // Copies and deletions the program did not finish are unseen already; their rows go in the background.
  state->session_upkeep = std::make_unique<storage::SessionUpkeep>(state->db, state->stopping.stop_early());
  state->traffic_figures->start(state->stopping.stop_early());
  return state;
}

void AppState::finish_command_threads() {
  stopping.stop();
  db.end_sliced_reads();
  // Those that hand work to others first: a heavy read stores its findings through the write
  // queue, a prepared write goes on it, the long work and the answers' pieces read.
  const auto pools = {&blocking_work, &heavy_reads, &answer_pieces, &long_work, &write_preparation, &quick_writes};
  for (auto* pool : pools) {
    if (*pool) (*pool)->join();
  }
  // What came after a pool was joined (a write's answer handed back to the preparation threads) is
  // dropped with the pool; it holds a command's frame, which holds the state.
  for (auto* pool : pools) pool->reset();
}

}  // namespace norvanta::commands
