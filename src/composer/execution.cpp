// The send of one composer request.

#include "composer/execution.hpp"

#include "composer/http_client.hpp"
#include "composer/storage.hpp"
#include "proxy/cookies.hpp"
#include "storage/settings.hpp"
#include "storage/database.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iostream>

namespace norvanta::composer {

namespace {

std::optional<std::string> first_content_type(const std::vector<storage::Header>& raw_headers) {
  for (const auto& header : raw_headers) {
    if (header.name != "content-type") continue;
    for (unsigned char c : header.value) {
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return header.value;
  }
  return std::nullopt;
}

ComposerHistoryEntry history_entry(const Uuid& id, const ComposerRequest& request, const ComposerExecutionResult& result) {
  ComposerHistoryEntry entry;
  entry.id = id;
  entry.request = request;
  if (result.response) {
    entry.response_status = result.response->status_code;
    entry.response_status_text = result.response->status_text;
    entry.duration_ms = result.response->timing.total_ms;
    entry.response_size_bytes = result.response->size_bytes;
  }
  entry.error = result.error;
  entry.timestamp = now_utc();
  return entry;
}

// Writes the entry; what failed, in words, when it could not.
std::optional<std::string> write_history(const storage::SharedDatabase& db, const ComposerHistoryEntry& entry) {
  auto limit = storage::load_composer_history_limit(db);
  if (!limit) return "could not read the composer history limit, send not recorded in history: " + limit.error().display();
  if (auto written = insert_composer_history(db, entry, *limit); !written) {
    return "could not record the composer send in history: " + written.error().display();
  }
  return std::nullopt;
}

// Writes the entry on `writer`, the ordered write queue, in its turn after the writes handed over
// before it, waiting for another program's lock no longer than the busy timeout counted from now;
// the caller resumes on its own executor with what failed, in words, when it could not.
auto write_history_on(boost::asio::any_io_executor writer, const storage::SharedDatabase& db,
                      const ComposerHistoryEntry& entry) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<std::string>)>(
      [writer, &db, &entry](auto handler) {
        boost::asio::post(writer, [&db, &entry, arrival = std::chrono::steady_clock::now(),
                                   handler = std::move(handler)]() mutable {
          std::optional<std::string> failed;
          {
            const storage::WriteDeadline deadline(arrival);
            failed = write_history(db, entry);
          }
          auto home = boost::asio::get_associated_executor(handler);
          boost::asio::post(home, [handler = std::move(handler), failed = std::move(failed)]() mutable {
            std::move(handler)(std::move(failed));
          });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace

ComposerResponse composer_response_from(RawResponse raw) {
  ComposerResponse response;
  response.status_code = raw.status;
  response.status_text = std::string(canonical_reason(raw.status));
  response.content_type = first_content_type(raw.headers);
  response.headers = collect_header_pairs(raw.headers);
  response.cookies = proxy::collect_response_cookies(response.headers);
  response.size_bytes = raw.body.size();
  response.body = raw.body.empty() ? storage::Body::empty() : storage::Body::loaded(std::move(raw.body));
  response.timing.total_ms = raw.total_ms;
  return response;
}

boost::asio::awaitable<std::expected<ComposerExecutionResult, ComposerError>> send_composer_request(
    storage::SharedDatabase db, SendRegistration registration, ComposerRequest request,
    std::optional<Environment> environment, std::optional<std::uint16_t> proxy_port, tls::SharedTlsContext origin_tls,
    boost::asio::any_io_executor history_writer) {
  auto prepared = build_composer_request(request, environment ? &*environment : nullptr);
  if (!prepared) {
    registration.release();
    co_return std::unexpected(prepared.error());
  }

  TransferOutcome outcome;
  if (request.proxy_mode == ProxyMode::NorvantaProxy && !proxy_port) {
    outcome = std::unexpected(
        SendFailureKind{SendFailureKind::Kind::Other, "Norvanta Proxy mode requires the proxy to be running."});
  } else if (!is_http_token(prepared->method)) {
    outcome = std::unexpected(SendFailureKind{SendFailureKind::Kind::Other, "Invalid HTTP method: invalid HTTP method"});
  } else {
    ClientConfig config{request.timeout_ms, request.follow_redirects,
                        request.proxy_mode == ProxyMode::NorvantaProxy ? proxy_port : std::nullopt,
                        std::move(origin_tls)};
    outcome = co_await perform_http_request(config, std::move(*prepared), registration.channel());
  }
  const Uuid execution_id = registration.id();
  registration.release();

  ComposerExecutionResult result;
  result.execution_id = execution_id.to_string();
  if (outcome) result.response = composer_response_from(std::move(*outcome));
  else result.error = send_failure_message(outcome.error());
  const ComposerHistoryEntry entry = history_entry(execution_id, request, result);
  // Posted rather than spawned as a coroutine: spawning one here sets off GCC 12's false
  // mismatched-free warning in this coroutine.
  const std::optional<std::string> failed = co_await write_history_on(history_writer, db, entry);
  if (failed) std::cerr << "Norvanta: " << *failed << std::endl;
  co_return result;
}

ComposerRequest duplicate_request_with_new_id(const ComposerRequest& request) {
  ComposerRequest copy = request;
  copy.id = Uuid::random_v4();
  return copy;
}

}  // namespace norvanta::composer
