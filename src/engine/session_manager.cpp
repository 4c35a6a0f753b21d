#include "engine/session_manager.hpp"

#include "core/text.hpp"
#include "core/url.hpp"

#include <algorithm>

namespace norvanta::engine {
namespace {

using storage::ErrorState;

// The value of the first Content-Type header, if any.
std::optional<std::string> content_type_of(const std::vector<storage::Header>& headers) {
  for (const auto& header : headers) {
    if (equals_ignore_ascii_case(header.name, "content-type")) return header.value;
  }
  return std::nullopt;
}

storage::Response new_response(ResponseStarted& event, std::optional<storage::TlsInfo> tls) {
  storage::Response response;
  response.status_code = event.status_code;
  response.status_text = std::move(event.status_text);
  response.headers = std::move(event.headers);
  response.body = storage::Body::empty();
  response.tls_info = std::move(tls);
  return response;
}

}  // namespace

UrlTarget url_target(std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed) return {"http", "", 80};
  return {parsed->scheme(), std::string(parsed->host()), parsed->port_or_default().value_or(80)};
}

std::size_t SessionManager::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

void SessionManager::record_capture_event(CaptureEvent event) {
  std::visit([this](auto& e) { apply(e); }, event);
}

void SessionManager::flush() { writer_.flush(); }

SessionManager::PendingTrafficEvent* SessionManager::find_pending(const Uuid& id) {
  auto it = pending_.find(id);
  return it == pending_.end() ? nullptr : &it->second;
}

void SessionManager::apply(RequestStarted& event) {
  PendingTrafficEvent pending;
  UrlTarget target = url_target(event.url);
  storage::Request& request = pending.request;
  request.method = std::move(event.method);
  request.url = std::move(event.url);
  request.scheme = std::move(target.scheme);
  request.host = std::move(target.host);
  request.port = target.port;
  request.http_version = "1.1";
  request.body = storage::Body::empty();
  request.timestamp = event.timestamp;
  pending.process_source = std::move(event.process_source);
  pending.session_id = event.session_id;

  std::lock_guard lock(pending_mutex_);
  pending_.insert_or_assign(event.id, std::move(pending));
}

void SessionManager::apply(RequestDetails& event) {
  std::lock_guard lock(pending_mutex_);
  if (auto* pending = find_pending(event.id)) {
    pending->request.headers = std::move(event.headers);
    pending->request.cookies = std::move(event.cookies);
    pending->request.query_params = std::move(event.query_params);
  }
}

void SessionManager::apply(RequestBody& event) {
  std::lock_guard lock(pending_mutex_);
  if (auto* pending = find_pending(event.id)) pending->request.body = std::move(event.body);
}

void SessionManager::apply(TlsDetails& event) {
  std::lock_guard lock(pending_mutex_);
  if (auto* pending = find_pending(event.id)) pending->pending_tls = std::move(event.tls);
}

void SessionManager::apply(ResponseStarted& event) {
  std::lock_guard lock(pending_mutex_);
  auto* pending = find_pending(event.id);
  if (!pending) return;
  std::optional<storage::TlsInfo> tls = std::exchange(pending->pending_tls, std::nullopt);
  pending->response = new_response(event, std::move(tls));
}

void SessionManager::apply(ResponseBody& event) {
  std::lock_guard lock(pending_mutex_);
  auto* pending = find_pending(event.id);
  if (!pending || !pending->response) return;
  pending->response->size_bytes = event.relayed_bytes.value_or(event.body.size_bytes());
  pending->response->body = std::move(event.body);
}

void SessionManager::apply(Completed& event) {
  std::unique_lock lock(pending_mutex_);
  auto node = pending_.extract(event.id);
  lock.unlock();
  if (node.empty()) return;
  PendingTrafficEvent& pending = node.mapped();
  ErrorState state = ErrorState::None;
  if (pending.response) {
    pending.response->timing = event.timing;
    if (pending.response->status_code >= 400) state = ErrorState::HttpError;
  }
  persist_traffic_event(event.id, std::move(pending), state);
}

void SessionManager::apply(Failed& event) {
  std::unique_lock lock(pending_mutex_);
  auto node = pending_.extract(event.id);
  lock.unlock();
  if (node.empty()) return;
  node.mapped().errors.push_back(std::move(event.message));
  persist_traffic_event(event.id, std::move(node.mapped()), ErrorState::TransportFailure);
}

void SessionManager::apply(RulesApplied& event) {
  // A rule counts one hit per exchange, however many passes or phases matched it: only the ids
  // the exchange has not matched before are counted.
  std::vector<Uuid> first_matches;
  {
    std::lock_guard lock(pending_mutex_);
    auto* pending = find_pending(event.id);
    auto& matched = pending ? pending->rules_matched : first_matches;
    for (const auto& rule_id : event.rule_ids) {
      if (std::find(matched.begin(), matched.end(), rule_id) != matched.end()) continue;
      matched.push_back(rule_id);
      if (pending) first_matches.push_back(rule_id);
    }
    if (pending) {
      auto& effects = pending->rule_effects;
      effects.insert(effects.end(), std::make_move_iterator(event.effects.begin()),
                     std::make_move_iterator(event.effects.end()));
    }
  }
  if (!first_matches.empty()) writer_.submit(RuleHits{std::move(first_matches)});
}

void SessionManager::apply(WebSocketUpgrade& event) {
  std::lock_guard lock(pending_mutex_);
  if (auto* pending = find_pending(event.id)) pending->websocket_upgrade = true;
}

// The WebSocket kinds keep no state here: the writer builds and updates the stored connection.
void SessionManager::apply(WebSocketOpened& event) { writer_.submit(std::move(event)); }
void SessionManager::apply(WebSocketMessage& event) { writer_.submit(std::move(event)); }
void SessionManager::apply(WebSocketClosed& event) { writer_.submit(std::move(event)); }
void SessionManager::apply(WebSocketFailed& event) { writer_.submit(std::move(event)); }

void SessionManager::persist_traffic_event(const Uuid& id, PendingTrafficEvent pending, ErrorState error_state) {
  storage::TrafficEvent event;
  event.id = id;
  event.session_id = pending.session_id;
  event.request = std::move(pending.request);
  event.response = std::move(pending.response);
  event.process_source = std::move(pending.process_source);
  event.errors = std::move(pending.errors);
  event.error_state = error_state;
  event.protocol = pending.websocket_upgrade ? storage::Protocol::WebSocket : storage::Protocol::Http1;
  event.rules_matched = std::move(pending.rules_matched);
  event.rule_effects = std::move(pending.rule_effects);
  // The content types come from the captured headers, so type filters match live traffic.
  if (!event.request.content_type) event.request.content_type = content_type_of(event.request.headers);
  if (event.response && !event.response->content_type) {
    event.response->content_type = content_type_of(event.response->headers);
  }

  writer_.submit(FinishedExchange{std::move(event)});
}

}  // namespace norvanta::engine
