#include "har/har_import.hpp"

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/url.hpp"
#include "har/base64.hpp"
#include "har/har_reader.hpp"
#include "storage/rule_made.hpp"
#include "storage/listing_rows.hpp"
#include "storage/session_copy.hpp"
#include "storage/session_repository.hpp"
#include "storage/stepped_writes.hpp"
#include "storage/traffic_persistence.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace norvanta::har {
namespace {

using storage::Body;
using storage::ErrorState;
using storage::TrafficEvent;

constexpr std::string_view kUndecodable = "Could not decode base64 HAR content.";
constexpr std::string_view kBodyNotCarried = "The HAR file did not carry this body";
// Events written per commit, to begin with and at most. Committing each event alone rewrote every
// touched page of the event, header and index tables once per event (about 100 KiB of journal per
// event); a group shares those writes, and is sized to hold the write lock only for a step's time
// (stepped_writes.hpp), the capture writer having its turn between two groups.
constexpr std::int64_t kFirstCommit = 50;
constexpr std::int64_t kLargestCommit = 2'000;

std::optional<double> non_negative(std::optional<double> value) {
  if (value && *value >= 0) return value;
  return std::nullopt;
}

// The phases as a record keeps them. HAR counts `ssl` inside `connect`, the record apart from it
// (`_tcp_connect` gives the record's own where the file has it); a file whose connect is shorter
// than its ssl did not count it there. `_tunnel_ssl` is a decrypted tunnel's set-up that came
// before the request, kept by the record as its handshake all the same. A phase named in
// `_unmeasured` was not measured, whatever number stands in its place.
storage::Timing phases_of(const HarTimings& timings, double time) {
  const auto measured = [&timings](std::string_view name, double value) -> std::optional<double> {
    if (std::ranges::find(timings.unmeasured, name) != timings.unmeasured.end()) return std::nullopt;
    return non_negative(value);
  };
  storage::Timing timing;
  timing.dns_ms = non_negative(timings.dns);
  timing.connect_ms = non_negative(timings.connect);
  timing.tls_ms = non_negative(timings.ssl);
  if (timing.connect_ms && timing.tls_ms) {
    if (auto own = non_negative(timings.tcp_connect)) timing.connect_ms = own;
    else if (*timing.connect_ms >= *timing.tls_ms) *timing.connect_ms -= *timing.tls_ms;
  }
  if (!timing.tls_ms) timing.tls_ms = non_negative(timings.tunnel_ssl);
  timing.request_ms = measured("send", timings.send);
  timing.waiting_ms = measured("wait", timings.wait);
  timing.response_ms = measured("receive", timings.receive);
  timing.total_ms = non_negative(time);
  return timing;
}

std::string strip_http_prefixes(std::string version) {
  constexpr std::string_view kPrefix = "HTTP/";
  std::size_t start = 0;
  while (std::string_view(version).substr(start).starts_with(kPrefix)) start += kPrefix.size();
  return version.substr(start);
}

std::vector<storage::Header> headers(std::vector<HarNameValue>&& list) {
  std::vector<storage::Header> out;
  out.reserve(list.size());
  for (auto& item : list) out.push_back({std::move(item.name), std::move(item.value)});
  return out;
}

std::vector<storage::Cookie> cookies(std::vector<HarCookie>&& list) {
  std::vector<storage::Cookie> out;
  out.reserve(list.size());
  for (auto& c : list) {
    storage::Cookie cookie;
    cookie.name = std::move(c.name);
    cookie.value = std::move(c.value);
    cookie.domain = std::move(c.domain);
    cookie.path = std::move(c.path);
    cookie.secure = c.secure;
    cookie.http_only = c.http_only;
    if (c.expires) cookie.expires = parse_time(*c.expires);
    out.push_back(std::move(cookie));
  }
  return out;
}

// Scheme, host and port of the request URL; http, no host and 80 when it does not parse.
void fill_origin(storage::Request& request) {
  auto url = parse_url(request.url);
  if (!url) {
    request.scheme = "http";
    request.host.clear();
    request.port = 80;
    return;
  }
  request.scheme = url->scheme();
  request.host = std::string(url->host());
  request.port = url->port_or_default().value_or(80);
}

// The size a Content-Length header gives, when it gives one above zero.
std::optional<std::uint64_t> announced_length(std::string_view value) {
  value = trim_white_space(value);
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc{} || end != value.data() + value.size() || length == 0) return std::nullopt;
  return length;
}

// Why a request body the entry announces is not there, when the file does not carry its text:
// browsers leave `postData` out for bodies they did not keep. Stored as a body not captured, so
// that the request is not replayed with headers that wait for it. None when nothing was announced.
std::optional<std::string> missing_body_reason(const HarRequest& har) {
  if (har.post_data && har.post_data->text) return std::nullopt;
  std::optional<std::uint64_t> size;
  if (har.body_size > 0) size = static_cast<std::uint64_t>(har.body_size);
  bool announced = size.has_value();
  for (const auto& header : har.headers) {
    if (equals_ignore_ascii_case(header.name, "transfer-encoding")) announced = true;
    if (!equals_ignore_ascii_case(header.name, "content-length")) continue;
    if (auto length = announced_length(header.value)) {
      announced = true;
      if (!size) size = length;
    }
  }
  if (!announced) return std::nullopt;
  if (!size) return std::string(kBodyNotCarried) + ".";
  return std::string(kBodyNotCarried) + "; it announced " + count_text(*size, "byte", "bytes") + ".";
}

storage::Request request_of(HarRequest&& har, std::string_view started) {
  auto not_carried = missing_body_reason(har);
  storage::Request request;
  request.method = std::move(har.method);
  request.url = std::move(har.url);
  fill_origin(request);
  request.http_version = strip_http_prefixes(std::move(har.http_version));
  request.headers = headers(std::move(har.headers));
  request.cookies = cookies(std::move(har.cookies));
  request.query_params.reserve(har.query_string.size());
  for (auto& item : har.query_string) request.query_params.push_back({std::move(item.name), std::move(item.value)});
  request.body = not_carried ? Body::unavailable(std::move(*not_carried)) : Body::empty();
  if (har.post_data) {
    if (har.post_data->text) request.body = Body::loaded(*har.post_data->text);
    request.content_type = std::move(har.post_data->mime_type);
  }
  request.timestamp = parse_time(started).value_or(now_utc());
  return request;
}

Body content_body(HarContent& content) {
  if (!content.text) return Body::empty();
  if (content.encoding != "base64") return Body::loaded(*content.text);
  auto decoded = base64_decode(*content.text);
  if (!decoded) return Body::unavailable(std::string(kUndecodable));
  return Body::loaded(std::move(*decoded));
}

storage::Response response_of(HarResponse&& har, const HarTimings& timings, double time) {
  storage::Response response;
  response.status_code = har.status;
  response.status_text = std::move(har.status_text);
  response.headers = headers(std::move(har.headers));
  response.cookies = cookies(std::move(har.cookies));
  response.content_type = std::move(har.content.mime_type);
  response.body = content_body(har.content);
  response.size_bytes = har.content.size > 0 ? static_cast<std::uint64_t>(har.content.size) : 0;
  response.timing = phases_of(timings, time);
  return response;
}

// A tunnel's record as the export writes it: CONNECT, status 0 and the tunnel's status text.
bool is_exported_tunnel(const HarEntry& entry) {
  return entry.request.method == storage::kTunnelMethod && entry.response.status == 0 &&
         entry.response.status_text == storage::kTunnelStatusText;
}

// The texts of `_error`, one a line; none when it is absent or blank.
std::vector<std::string> error_texts(const std::optional<std::string>& error) {
  std::vector<std::string> texts;
  if (!error) return texts;
  std::string_view rest = *error;
  while (!rest.empty()) {
    const auto line_end = rest.find('\n');
    auto line = rest.substr(0, line_end);
    if (!line.empty()) texts.emplace_back(line);
    if (line_end == std::string_view::npos) break;
    rest.remove_prefix(line_end + 1);
  }
  return texts;
}

storage::ErrorState error_state_of(std::uint16_t status, bool failed, bool tunnel) {
  if (failed || (status == 0 && !tunnel)) return storage::ErrorState::TransportFailure;
  if (status >= 400) return storage::ErrorState::HttpError;
  return storage::ErrorState::None;
}

// What the events stored in one step add to their session's counters and to the listing table.
struct StepTallies {
  storage::SessionExchangeTotals totals;
  storage::TransactionListingRows listing;
};

// One event inside a savepoint of the caller's transaction, tallied once stored: a refused event is
// rolled back alone (the inner result). The outer error is a failure to handle the savepoint.
storage::StorageResult<storage::StorageResult<void>> store_tallied(storage::Connection& connection,
                                                                  const TrafficEvent& event, StepTallies& tallies) {
  if (auto begun = connection.execute("SAVEPOINT har_event"); !begun) return std::unexpected(begun.error());
  auto stored = storage::insert_new_traffic_event(connection, event);
  if (!stored) {
    if (auto undone = connection.execute("ROLLBACK TO har_event"); !undone) return std::unexpected(undone.error());
  }
  if (auto released = connection.execute("RELEASE har_event"); !released) return std::unexpected(released.error());
  if (!stored) return storage::StorageResult<void>(std::unexpected(stored.error()));
  storage::SessionExchange exchange;
  exchange.response_size_bytes = event.response ? event.response->size_bytes : 0;
  exchange.erroneous = event.error_state != ErrorState::None;
  exchange.stored_at = now_utc();
  tallies.totals.add(exchange);
  tallies.listing.add(event, *stored);
  return storage::StorageResult<void>();
}

// The step's counts, in one update, and its listing rows.
storage::StorageResult<void> write_tallies(storage::Connection& connection, const Uuid& session_id,
                                           const StepTallies& tallies) {
  if (tallies.totals.exchanges > 0) {
    if (auto counted = storage::count_stored_exchanges(connection, session_id, tallies.totals); !counted) return counted;
  }
  tallies.listing.write(connection);
  return {};
}

}  // namespace

TrafficEvent har_entry_to_traffic_event(HarEntry&& entry, const Uuid& session_id) {
  const bool tunnel = is_exported_tunnel(entry);
  TrafficEvent event;
  event.id = Uuid::random_v4();
  event.session_id = session_id;
  event.request = request_of(std::move(entry.request), entry.started_date_time);
  if (entry.server_ip_address) {
    storage::ConnectionInfo connection;
    connection.remote_addr = std::move(entry.server_ip_address);
    event.request.connection_info = std::move(connection);
  }
  event.errors = error_texts(entry.response.error);
  event.error_state = error_state_of(entry.response.status, !event.errors.empty(), tunnel);
  if (tunnel) {
    // The note says what became of the tunnel (decrypted, plain HTTP carried, relayed blind).
    auto note = std::move(entry.response.content.comment);
    event.response = response_of(std::move(entry.response), entry.timings, entry.time);
    if (note) event.response->body = Body::unavailable(std::move(*note));
  } else if (entry.response.status != 0) {
    event.response = response_of(std::move(entry.response), entry.timings, entry.time);
  }
  event.process_source = std::string(storage::kHarImportProcessSource);
  event.notes = std::move(entry.comment);
  event.protocol = storage::Protocol::Http1;
  event.bookmarked = false;
  return event;
}

std::expected<std::vector<TrafficEvent>, HarError> parse_har_import(std::string_view text, const Uuid& session_id) {
  if (text.size() > kHarImportLimitBytes) {
    return std::unexpected(HarError{HarError::Kind::InvalidInput, "HAR file exceeds the 200 MB import limit"});
  }
  auto file = har_file_from_json(text);
  if (!file) return std::unexpected(HarError{HarError::Kind::InvalidData, "Invalid HAR file: " + file.error().text()});
  std::vector<TrafficEvent> events;
  events.reserve(file->log.entries.size());
  for (auto& entry : file->log.entries) {
    events.push_back(har_entry_to_traffic_event(std::move(entry), session_id));
    entry = HarEntry{};  // what was not moved out goes now, so the document and the events are not both held whole
  }
  return events;
}

storage::StorageResult<HarImportResult> store_har_import(const storage::SharedDatabase& database,
                                                         const Uuid& session_id,
                                                         const std::vector<TrafficEvent>& events, ImportInto into,
                                                         const storage::StopEarly& stop) {
  std::size_t next = 0;
  std::optional<storage::StorageError> refused;
  // Each step stores the next events and indexes them as capture indexes what it stores
  // (listing_rows.hpp), in the same step.
  const auto store_step = [&](storage::Connection& connection, std::int64_t size) -> storage::StorageResult<bool> {
    auto none_left = storage::list_rows_left_by_others(connection, size);
    if (!none_left || !*none_left) return none_left ? storage::StorageResult<bool>(true) : none_left;
    if (refused || next == events.size()) return false;
    auto before = storage::newest_rows(connection);
    if (!before) return std::unexpected(before.error());
    const std::size_t end = std::min(events.size(), next + static_cast<std::size_t>(size));
    StepTallies tallies;
    std::size_t i = next;
    for (; i < end && !refused; ++i) {
      auto stored = store_tallied(connection, events[i], tallies);
      if (!stored) return std::unexpected(stored.error());
      if (!*stored) refused = stored->error();
    }
    next = i;
    // What came before a refused event is committed with its counts.
    if (auto tallied = write_tallies(connection, session_id, tallies); !tallied) return std::unexpected(tallied.error());
    auto newest = storage::newest_rows(connection);
    if (!newest) return std::unexpected(newest.error());
    if (auto indexed = storage::index_step_search_rows(connection, *before, *newest, size); !indexed) {
      return std::unexpected(indexed.error());
    }
    return !refused && next < events.size();
  };
  storage::StorageResult<bool> stored = true;
  if (!events.empty()) {
    stored = storage::write_in_steps(database, store_step,
                                     storage::StepSize(kFirstCommit, kLargestCommit, storage::kIndexedStepTarget), stop);
  }
  // An import the program's stop reached is never listed with part of its entries, whatever its last
  // step found: one cut as the program ends goes at the next start, as a copy does.
  if ((stored && !*stored) || (stop && stop())) {
    return std::unexpected(storage::StorageError::database("the import was stopped"));
  }
  if (into == ImportInto::session_being_written) {
    if (auto listed = storage::list_session_written(database, session_id); !listed) return std::unexpected(listed.error());
  }
  if (!stored) return std::unexpected(stored.error());
  if (refused) return std::unexpected(*refused);
  if (auto touched = storage::touch_session(database, session_id, now_utc()); !touched) {
    return std::unexpected(touched.error());
  }
  auto session = storage::find_session(database, session_id);
  if (!session) return std::unexpected(session.error());
  return HarImportResult{std::move(*session), events.size()};
}

}  // namespace norvanta::har
