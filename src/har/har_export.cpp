#include "har/har_export.hpp"

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "har/base64.hpp"
#include "har/har_writer.hpp"
#include "storage/traffic_loader.hpp"
#include "storage/traffic_query.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

namespace norvanta::har {
namespace {

using storage::Body;
using storage::TrafficEvent;

// A duration that can be written: present, finite (JSON holds no other) and not negative.
bool is_known_duration(const std::optional<double>& value) { return value && std::isfinite(*value) && *value >= 0; }

// An optional timing: -1 ("not available") when not known.
double known_or_minus_one(const std::optional<double>& value) { return is_known_duration(value) ? *value : -1.0; }

// send, wait and receive, which HAR requires to be non-negative: 0 when not known.
double known_or_zero(const std::optional<double>& value) { return is_known_duration(value) ? *value : 0.0; }

std::int64_t as_signed(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

std::string_view bytes_as_text(const storage::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<HarNameValue> name_values(const auto& list, bool sanitize) {
  std::vector<HarNameValue> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    const bool redact = sanitize && is_sensitive_header_name(item.name);
    out.push_back({item.name, redact ? std::string(kRedacted) : item.value});
  }
  return out;
}

std::vector<HarNameValue> query_values(const std::vector<storage::QueryParameter>& list, bool sanitize) {
  std::vector<HarNameValue> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    const bool redact = sanitize && is_sensitive_query_name(item.name);
    out.push_back({item.name, redact ? std::string(kRedacted) : item.value});
  }
  return out;
}

std::vector<HarCookie> cookies(const std::vector<storage::Cookie>& list, bool sanitize) {
  std::vector<HarCookie> out;
  out.reserve(list.size());
  for (const auto& c : list) {
    HarCookie cookie;
    cookie.name = c.name;
    cookie.value = sanitize ? std::string(kRedacted) : c.value;
    cookie.path = c.path;
    cookie.domain = c.domain;
    if (c.expires) cookie.expires = format_time_column(*c.expires);
    cookie.http_only = c.http_only;
    cookie.secure = c.secure;
    out.push_back(std::move(cookie));
  }
  return out;
}

HarRequest har_request(const storage::Request& request, bool sanitize) {
  HarRequest out;
  out.method = request.method;
  out.url = sanitize ? url_with_sensitive_query_values_redacted(request.url) : request.url;
  out.http_version = "HTTP/" + request.http_version;
  out.cookies = cookies(request.cookies, sanitize);
  out.headers = name_values(request.headers, sanitize);
  out.query_string = query_values(request.query_params, sanitize);
  if (const auto* loaded = std::get_if<storage::LoadedBody>(&request.body.value)) {
    HarPostData post;
    post.mime_type = request.content_type.value_or("application/octet-stream");
    const std::string_view text = bytes_as_text(loaded->bytes);
    if (is_valid_utf8(text)) post.text = std::string(text);
    out.post_data = std::move(post);
  }
  out.headers_size = -1;
  out.body_size = as_signed(request.body.size_bytes());
  return out;
}

HarContent har_content(const storage::Response& response) {
  HarContent content;
  content.size = as_signed(response.size_bytes);
  content.mime_type = response.content_type.value_or("");
  if (const auto* loaded = std::get_if<storage::LoadedBody>(&response.body.value)) {
    const std::string_view text = bytes_as_text(loaded->bytes);
    if (is_valid_utf8(text)) {
      content.text = std::string(text);
    } else {
      content.text = base64_encode(loaded->bytes);
      content.encoding = "base64";
    }
  } else if (const auto* unavailable = std::get_if<storage::UnavailableBody>(&response.body.value)) {
    content.comment = unavailable->reason;
  }
  return content;
}

std::string redirect_target(const std::vector<storage::Header>& headers) {
  for (const auto& header : headers)
    if (equals_ignore_ascii_case(header.name, "location")) return header.value;
  return {};
}

HarResponse har_response(const storage::Response& response, const std::string& http_version, bool sanitize) {
  HarResponse out;
  out.status = response.status_code;
  out.status_text = response.status_text;
  out.http_version = "HTTP/" + http_version;
  out.cookies = cookies(response.cookies, sanitize);
  out.headers = name_values(response.headers, sanitize);
  out.content = har_content(response);
  out.redirect_url = redirect_target(response.headers);
  out.headers_size = -1;
  out.body_size = as_signed(response.size_bytes);
  return out;
}

HarResponse missing_response() {
  HarResponse out;
  out.content.comment = "Request never completed";
  out.headers_size = -1;
  return out;
}

HarTimings har_timings(const std::optional<storage::Response>& response) {
  HarTimings t;
  t.blocked = -1;
  const storage::Timing timing = response ? response->timing : storage::Timing{};
  t.dns = known_or_minus_one(timing.dns_ms);
  t.connect = known_or_minus_one(timing.connect_ms);
  t.send = known_or_zero(timing.request_ms);
  t.wait = known_or_zero(timing.waiting_ms);
  t.receive = known_or_zero(timing.response_ms);
  t.ssl = known_or_minus_one(timing.tls_ms);
  return t;
}

// The entry's time: the sum of every timing that is known (-1 ones left out).
double total_of(const HarTimings& t) {
  double total = t.send + t.wait + t.receive;
  for (const auto& optional : {t.blocked, t.dns, t.connect, t.ssl})
    if (optional && *optional > 0) total += *optional;
  return total;
}

}  // namespace

HarEntry har_entry_from_event(const TrafficEvent& event, bool sanitize) {
  HarEntry entry;
  entry.started_date_time = format_time_column(event.request.timestamp);
  entry.request = har_request(event.request, sanitize);
  entry.response =
      event.response ? har_response(*event.response, event.request.http_version, sanitize) : missing_response();
  entry.timings = har_timings(event.response);
  entry.time = total_of(entry.timings);
  const auto& connection = event.request.connection_info;
  if (connection && connection->remote_addr && !connection->remote_addr->empty())
    entry.server_ip_address = connection->remote_addr;
  entry.comment = event.process_source;
  return entry;
}

std::expected<std::string, HarError> build_har_document(const std::vector<TrafficEvent>& events, bool sanitize) {
  try {
    HarFile file;
    file.log.version = "1.2";
    file.log.creator = {"Norvanta Desktop", std::string(kAppVersion)};
    file.log.entries.reserve(events.size());
    for (const auto& event : events) file.log.entries.push_back(har_entry_from_event(event, sanitize));
    std::string text;
    har_file_to_json(file, text);
    return text;
  } catch (const std::bad_alloc&) {
    return std::unexpected(HarError{HarError::Kind::WriteFailed, "out of memory while writing the HAR document"});
  } catch (const std::length_error&) {
    return std::unexpected(HarError{HarError::Kind::WriteFailed, "the HAR document is too large to write"});
  }
}

storage::StorageResult<std::vector<TrafficEvent>> load_session_events_for_export(
    const storage::SharedDatabase& database, const Uuid& session_id) {
  auto total = storage::count_session_events(database, session_id);
  if (!total) return std::unexpected(total.error());
  std::vector<TrafficEvent> events;
  events.reserve(*total);
  std::optional<storage::SessionEventPosition> after;
  while (events.size() < *total) {
    const std::uint64_t wanted = std::min<std::uint64_t>(kExportPageSize, *total - events.size());
    auto page = storage::list_session_event_positions(database, session_id, after, wanted, *total);
    if (!page) return std::unexpected(page.error());
    for (const auto& position : *page) {
      auto event = storage::load_traffic_event(database, uuid_or_nil(position.id));
      if (!event) return std::unexpected(event.error());
      events.push_back(std::move(*event));
    }
    if (page->size() < wanted) break;
    after = std::move(page->back());
  }
  return events;
}

}  // namespace norvanta::har
