#pragma once
// Sending a composer request: prepare, send once with a fresh client, race the user's
// cancellation, unregister, record the outcome in history and return it.
//
// Failures of the network stage come back inside the result; only a preparation error fails the
// send. The result of a request that went out is always returned: a history limit that cannot be
// read or an entry that cannot be written costs only the history entry (one stderr line).

#include "composer/execution_types.hpp"
#include "composer/http_client.hpp"
#include "composer/in_flight.hpp"
#include "composer/model.hpp"
#include "composer/preparation.hpp"
#include "storage/database.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>

namespace norvanta::composer {

// `registration` holds the execution id and its cancellation channel; it is released before the
// history entry is written, and on every early exit. `origin_tls` is the client set-up whose roots
// verify https origins (see `ClientConfig`). The history entry is written on `history_writer`, the
// ordered write queue (one thread), so that the runtime's thread never waits on the store and the
// entry takes its turn among the other writes.
boost::asio::awaitable<std::expected<ComposerExecutionResult, ComposerError>> send_composer_request(
    storage::SharedDatabase db, SendRegistration registration, ComposerRequest request,
    std::optional<Environment> environment, std::optional<std::uint16_t> proxy_port, tls::SharedTlsContext origin_tls,
    boost::asio::any_io_executor history_writer);

// The response record from what was received.
ComposerResponse composer_response_from(RawResponse raw);

// A copy with a fresh id; nothing else changes.
ComposerRequest duplicate_request_with_new_id(const ComposerRequest& request);

}  // namespace norvanta::composer
