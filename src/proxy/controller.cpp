#include "proxy/controller.hpp"

#include "core/text.hpp"

namespace norvanta::proxy {

namespace {

// Files of set-aside uploads are written and read on these, never on a connection's thread.
constexpr std::size_t kDiskWorkThreads = 2;

}  // namespace

std::string display_proxy_server_error(const ProxyServerError& error) {
  switch (error.kind) {
    case ProxyServerErrorKind::AlreadyRunning: return "the proxy is already running";
    case ProxyServerErrorKind::NotRunning: return "the proxy is not running";
    case ProxyServerErrorKind::Bind: return "could not bind the proxy listener: " + error.text;
    case ProxyServerErrorKind::Io: return "proxy I/O error: " + error.text;
  }
  return {};
}

std::shared_ptr<const ProxyContext> new_proxy_context(engine::CaptureSinkHandle sink, Uuid session_id,
                                                      std::uint16_t listen_port,
                                                      std::optional<HttpsInspection> inspection,
                                                      std::shared_ptr<RuleHook> rules,
                                                      UploadHolding holding) {
  auto context = std::make_shared<ProxyContext>();
  context->local_host_names = {"127.0.0.1", "localhost", "::1"};
  context->redirect_tls = inspection ? std::expected<tls::SharedTlsContext, tls::TlsError>(inspection->upstream_tls)
                                     : tls::upstream_client_config();
  context->https_inspection = std::move(inspection);
  context->capture_sink = std::move(sink);
  context->rules = rules ? std::move(rules) : std::make_shared<NoRules>();
  context->session_id = session_id;
  context->listen_port = listen_port;
  context->spool_room = holding.spool_room ? std::move(holding.spool_room) : std::make_shared<SpoolRoom>("");
  context->disk_work = std::make_shared<boost::asio::thread_pool>(kDiskWorkThreads);
  context->origin_stall_limit = holding.origin_stall_limit;
  return context;
}

std::string process_source_label(const ProxyContext& context) {
  return "proxy:127.0.0.1:" + std::to_string(context.listen_port);
}

void record_failure(const ProxyContext& context, const Uuid& traffic_event_id, std::string message) {
  context.capture_sink->record_capture_event(engine::Failed{traffic_event_id, std::move(message)});
}

bool host_matches_exclusions(const std::vector<std::string>& patterns, std::string_view host) {
  auto lower_host = to_unicode_lower(host);
  for (const auto& raw : patterns) {
    auto pattern = to_unicode_lower(raw);
    if (pattern.starts_with("*.")) {
      std::string_view suffix = std::string_view(pattern).substr(2);
      if (lower_host == suffix) return true;
      if (lower_host.size() > suffix.size() && lower_host.ends_with(suffix) &&
          lower_host[lower_host.size() - suffix.size() - 1] == '.') {
        return true;
      }
    } else if (lower_host == pattern) {
      return true;
    }
  }
  return false;
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  auto text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

std::expected<void, ProxyServerError> ProxyController::stop_running_proxy() {
  std::optional<RunningProxy> taken;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return std::unexpected(ProxyServerError{ProxyServerErrorKind::NotRunning, {}});
    taken = std::move(running_);
    running_.reset();
  }
  taken->shutdown.send();
  return {};
}

std::expected<void, ProxyServerError> ProxyController::stop_and_drain_running_proxy() {
  {
    std::lock_guard lock(mutex_);
    if (running_ && running_->draining) running_->draining->store(true);
  }
  return stop_running_proxy();
}

std::expected<void, ProxyServerError> ProxyController::pause_running_proxy() {
  std::lock_guard lock(mutex_);
  if (!running_) return std::unexpected(ProxyServerError{ProxyServerErrorKind::NotRunning, {}});
  running_->paused->store(true);
  return {};
}

std::expected<void, ProxyServerError> ProxyController::resume_running_proxy() {
  std::lock_guard lock(mutex_);
  if (!running_) return std::unexpected(ProxyServerError{ProxyServerErrorKind::NotRunning, {}});
  running_->paused->store(false);
  return {};
}

ProxyStatus ProxyController::running_proxy_status() const {
  std::lock_guard lock(mutex_);
  if (!running_) return ProxyStopped{};
  if (running_->paused->load()) return ProxyPaused{running_->listen_address};
  return ProxyRunning{running_->listen_address};
}

std::optional<boost::asio::ip::tcp::endpoint> ProxyController::running_proxy_address() const {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  return running_->listen_address;
}

std::optional<Uuid> ProxyController::recording_session() const {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  return running_->session_id;
}

bool ProxyController::is_running() const {
  std::lock_guard lock(mutex_);
  return running_.has_value();
}

void ProxyController::store(RunningProxy proxy) {
  std::optional<RunningProxy> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::move(running_);
    running_ = std::move(proxy);
  }
  // `replaced` is dropped here, outside the lock, which signals its accept loop.
}

}  // namespace norvanta::proxy
