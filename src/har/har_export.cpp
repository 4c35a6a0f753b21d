#include "har/har_export.hpp"

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "har/base64.hpp"
#include "har/har_writer.hpp"
#include "storage/body_decoding.hpp"
#include "storage/traffic_loader.hpp"
#include "storage/traffic_query.hpp"

#include <algorithm>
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

// send, wait and receive, which HAR requires to be non-negative: 0 when not known, and then named
// among the unmeasured so that an import gives back a phase that was not measured as such.
double known_or_zero(const std::optional<double>& value, std::string_view name, HarTimings& timings) {
  if (is_known_duration(value)) return *value;
  timings.unmeasured.emplace_back(name);
  return 0.0;
}

std::int64_t as_signed(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

std::string_view bytes_as_text(const storage::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<HarNameValue> name_values(const auto& list) {
  std::vector<HarNameValue> out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back({item.name, item.value});
  return out;
}

std::vector<HarCookie> cookies(const std::vector<storage::Cookie>& list) {
  std::vector<HarCookie> out;
  out.reserve(list.size());
  for (const auto& c : list) {
    HarCookie cookie;
    cookie.name = c.name;
    cookie.value = c.value;
    cookie.path = c.path;
    cookie.domain = c.domain;
    if (c.expires) cookie.expires = format_time_column(*c.expires);
    cookie.http_only = c.http_only;
    cookie.secure = c.secure;
    out.push_back(std::move(cookie));
  }
  return out;
}

HarRequest har_request(const storage::Request& request, storage::BodySource source) {
  HarRequest out;
  out.method = request.method;
  out.url = request.url;
  out.http_version = "HTTP/" + request.http_version;
  out.cookies = cookies(request.cookies);
  out.headers = name_values(request.headers);
  out.query_string = name_values(request.query_params);
  if (const auto* loaded = std::get_if<storage::LoadedBody>(&request.body.value)) {
    HarPostData post;
    post.mime_type = request.content_type.value_or("application/octet-stream");
    const auto decoding = storage::decode_message_body(request.body, request.headers, source);
    const std::string_view text =
        bytes_as_text(decoding && decoding->decoded ? *decoding->decoded : loaded->bytes);
    if (is_valid_utf8(text)) post.text = std::string(text);
    out.post_data = std::move(post);
  }
  out.headers_size = -1;
  out.body_size = as_signed(request.body.size_bytes());
  return out;
}

// The body as text when it is UTF-8, else its Base64 form.
void set_content_text(HarContent& content, const storage::Bytes& bytes) {
  const std::string_view text = bytes_as_text(bytes);
  if (is_valid_utf8(text)) {
    content.text = std::string(text);
  } else {
    content.text = base64_encode(bytes);
    content.encoding = "base64";
  }
}

// HAR holds the body with its content codings undone: `size` is then the decoded length and
// `compression` the bytes the coding saved. A body that does not decode is written as captured,
// with the reason as the content's comment. A body without stored bytes (none kept, or an empty
// text a HAR file gave under a Content-Encoding) keeps its recorded size: there is nothing to
// decode, and decoding nothing would report a size of 0.
HarContent har_content(const storage::Response& response, storage::BodySource source) {
  HarContent content;
  content.size = as_signed(response.size_bytes);
  content.mime_type = response.content_type.value_or("");
  if (const auto* loaded = std::get_if<storage::LoadedBody>(&response.body.value); loaded && loaded->bytes.empty()) {
    content.text = std::string();
  } else if (loaded) {
    const auto decoding = storage::decode_message_body(response.body, response.headers, source);
    if (decoding && decoding->decoded) {
      set_content_text(content, *decoding->decoded);
      content.size = as_signed(decoding->decoded->size());
      content.compression = content.size - as_signed(loaded->bytes.size());
    } else {
      set_content_text(content, loaded->bytes);
      if (decoding) content.comment = "Not decoded (" + decoding->encoding + "): " + decoding->decoded.error();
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

HarResponse har_response(const storage::Response& response, const std::string& http_version,
                         storage::BodySource source) {
  HarResponse out;
  out.status = response.status_code;
  out.status_text = response.status_text;
  out.http_version = "HTTP/" + http_version;
  out.cookies = cookies(response.cookies);
  out.headers = name_values(response.headers);
  out.content = har_content(response, source);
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

struct EntryTime {
  double time = 0;
  HarTimings timings;
};

// The entry's time is the record's, and its timings add up to it as HAR 1.2 reads them: `ssl` lies
// inside `connect` (the record's own connect time kept beside it), and `blocked` holds what of the time no measured phase covers (reading the
// request body, the rules' work). A handshake the record holds without a connect time of its own is
// a decrypted tunnel's set-up, which the tunnel's first answered exchange keeps: it came before that
// exchange's request, so it goes to `_tunnel_ssl` and is added to nothing. Without a response
// nothing was timed: time 0. A response whose time was not recorded gives -1.
EntryTime entry_time(const std::optional<storage::Response>& response) {
  EntryTime out;
  HarTimings& t = out.timings;
  const storage::Timing timing = response ? response->timing : storage::Timing{};
  t.blocked = -1.0;
  t.dns = known_or_minus_one(timing.dns_ms);
  t.connect = known_or_minus_one(timing.connect_ms);
  t.send = known_or_zero(timing.request_ms, "send", t);
  t.wait = known_or_zero(timing.waiting_ms, "wait", t);
  t.receive = known_or_zero(timing.response_ms, "receive", t);
  t.ssl = -1.0;
  if (is_known_duration(timing.tls_ms)) {
    if (is_known_duration(timing.connect_ms)) {
      t.ssl = *timing.tls_ms;
      t.connect = *timing.connect_ms + *timing.tls_ms;
      t.tcp_connect = *timing.connect_ms;
    } else {
      t.tunnel_ssl = *timing.tls_ms;
    }
  }
  if (!response) return out;
  if (!is_known_duration(timing.total_ms)) {
    out.time = -1.0;
    return out;
  }
  out.time = *timing.total_ms;
  const double phases = std::max(*t.dns, 0.0) + std::max(*t.connect, 0.0) + t.send + t.wait + t.receive;
  if (out.time > phases) t.blocked = out.time - phases;
  return out;
}

}  // namespace

HarEntry har_entry_from_event(const TrafficEvent& event, bool sanitize) {
  HarEntry entry;
  entry.started_date_time = format_time_column(event.request.timestamp);
  const storage::BodySource source = storage::body_source_of(event.process_source);
  entry.request = har_request(event.request, source);
  entry.response = event.response ? har_response(*event.response, event.request.http_version, source)
                                  : missing_response();
  // One text a line, so that an import gives each back; the proxy's texts hold no line break.
  if (!event.errors.empty()) entry.response.error = join_text(event.errors, "\n");
  auto [time, timings] = entry_time(event.response);
  entry.time = time;
  entry.timings = timings;
  const auto& connection = event.request.connection_info;
  if (connection && connection->remote_addr && !connection->remote_addr->empty())
    entry.server_ip_address = connection->remote_addr;
  entry.comment = event.process_source;
  if (sanitize) sanitize_entry(entry);
  return entry;
}

HarDocumentPieces::HarDocumentPieces(ExportEventSource next_event, bool sanitize)
    : next_event_(std::move(next_event)), sanitize_(sanitize) {}

HarDocumentPieces::~HarDocumentPieces() = default;

std::expected<std::optional<std::string>, HarExportFailure> HarDocumentPieces::next() {
  if (done_) return std::nullopt;
  try {
    if (!document_)
      document_ = std::make_unique<HarDocumentWriter>(piece_, "1.2", HarCreator{"Norvanta Desktop", std::string(kAppVersion)});
    auto event = next_event_();
    if (!event) {
      done_ = true;
      return std::unexpected(HarExportFailure(std::move(event.error())));
    }
    if (*event) {
      document_->add(har_entry_from_event(**event, sanitize_));
    } else {
      document_->finish();
      done_ = true;
    }
    return std::optional<std::string>(std::exchange(piece_, std::string()));
  } catch (const std::bad_alloc&) {
    done_ = true;
    return std::unexpected(HarExportFailure(HarError{HarError::Kind::WriteFailed, "out of memory while writing the HAR document"}));
  } catch (const std::length_error&) {
    done_ = true;
    return std::unexpected(HarExportFailure(HarError{HarError::Kind::WriteFailed, "the HAR document is too large to write"}));
  }
}

std::expected<void, HarExportFailure> write_har_document(const ExportEventSource& next_event, bool sanitize,
                                                         const std::function<void(std::string&)>& emit) {
  HarDocumentPieces pieces(next_event, sanitize);
  while (true) {
    auto piece = pieces.next();
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (!*piece) return {};
    emit(**piece);
  }
}

std::expected<std::string, HarError> build_har_document(const std::vector<TrafficEvent>& events, bool sanitize) {
  std::size_t next = 0;
  std::string text;
  auto written = write_har_document(
      [&]() -> storage::StorageResult<std::optional<TrafficEvent>> {
        if (next == events.size()) return std::nullopt;
        return events[next++];
      },
      sanitize, [&](std::string& piece) { text += piece; });
  if (!written) return std::unexpected(std::get<HarError>(written.error()));
  return text;
}

ExportEventSource session_export_events(const storage::SharedDatabase& database, const Uuid& session_id) {
  struct Paging {
    std::optional<std::uint64_t> total;  // counted on the first call
    std::uint64_t given = 0;
    std::vector<storage::SessionEventPosition> page;
    std::size_t next_in_page = 0;
    std::optional<storage::SessionEventPosition> after;
    bool last_page = false;
  };
  auto paging = std::make_shared<Paging>();
  return [database, session_id, paging]() -> storage::StorageResult<std::optional<TrafficEvent>> {
    Paging& p = *paging;
    if (!p.total) {
      auto total = storage::count_session_events(database, session_id);
      if (!total) return std::unexpected(total.error());
      p.total = *total;
    }
    if (p.given >= *p.total) return std::nullopt;
    if (p.next_in_page == p.page.size()) {
      if (p.last_page) return std::nullopt;
      const std::uint64_t wanted = std::min<std::uint64_t>(kExportPageSize, *p.total - p.given);
      auto page = storage::list_session_event_positions(database, session_id, p.after, wanted, *p.total);
      if (!page) return std::unexpected(page.error());
      p.page = std::move(*page);
      p.next_in_page = 0;
      p.last_page = p.page.size() < wanted;
      if (p.page.empty()) return std::nullopt;
      p.after = p.page.back();
    }
    auto event = storage::load_traffic_event(database, uuid_or_nil(p.page[p.next_in_page++].id));
    if (!event) return std::unexpected(event.error());
    ++p.given;
    return std::optional<TrafficEvent>(std::move(*event));
  };
}

storage::StorageResult<std::vector<TrafficEvent>> load_session_events_for_export(
    const storage::SharedDatabase& database, const Uuid& session_id) {
  std::vector<TrafficEvent> events;
  const ExportEventSource next_event = session_export_events(database, session_id);
  while (true) {
    auto event = next_event();
    if (!event) return std::unexpected(event.error());
    if (!*event) return events;
    events.push_back(std::move(**event));
  }
}

}  // namespace norvanta::har
