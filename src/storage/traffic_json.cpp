// The streamed JSON forms of the records that carry bodies; their small members (headers,
// cookies, timings, TLS details, tags) are written from the templated records as trees. A coded
// body's decoded copy is made once per body, just before its record is written.

#include "storage/traffic_json.hpp"

namespace norvanta::storage {
namespace {

// A member whose value is the list of `items`, each written as the tree `item_json` builds.
template <class T, class ToTree>
auto tree_list(const std::vector<T>& items, ToTree item_json) {
  return [&items, item_json](JsonWriter& writer) {
    writer.array(items, [&](JsonWriter& w, const T& item) { w.tree(item_json(item)); });
  };
}

// A member whose value is the optional record's tree, or null.
template <class T, class ToTree>
auto optional_tree(const std::optional<T>& value, ToTree to_tree) {
  return [&value, to_tree](JsonWriter& writer) {
    if (value) writer.tree(to_tree(*value));
    else writer.null();
  };
}

void write_body_decoding(JsonWriter& writer, const BodyDecoding& decoding) {
  writer.object([&](ObjectWriter& out) {
    out.member("encoding", decoding.encoding);
    if (decoding.decoded) {
      const Bytes& decoded = *decoding.decoded;
      out.member("bytes", [&decoded](JsonWriter& w) { w.byte_values(decoded); });
      out.member("size_bytes", static_cast<std::uint64_t>(decoded.size()));
    } else {
      out.member("error", decoding.decoded.error());
    }
  });
}

}  // namespace

void write_body(JsonWriter& writer, const Body& body) { write_shown_body(writer, body, std::nullopt); }

void write_shown_body(JsonWriter& writer, const Body& body, const std::optional<BodyDecoding>& decoding) {
  writer.object([&](ObjectWriter& out) {
    out.member("kind", body.kind());
    if (const auto* loaded = std::get_if<LoadedBody>(&body.value)) {
      out.member("bytes", [loaded](JsonWriter& w) { w.byte_values(loaded->bytes); });
      out.member("size_bytes", loaded->size_bytes);
    } else if (const auto* deferred = std::get_if<DeferredBody>(&body.value)) {
      out.member("size_bytes", deferred->size_bytes);
    } else if (const auto* unavailable = std::get_if<UnavailableBody>(&body.value)) {
      out.member("reason", unavailable->reason);
    }
    if (decoding) out.member("decoded", [&decoding](JsonWriter& w) { write_body_decoding(w, *decoding); });
  });
}

void write_shown_body(JsonWriter& writer, const ShownBody& shown) {
  write_shown_body(writer, shown.body, shown.decoding);
}

void write_headers(JsonWriter& writer, const std::vector<Header>& headers) {
  tree_list(headers, header_json<OrderedJson>)(writer);
}

void write_cookies(JsonWriter& writer, const std::vector<Cookie>& cookies) {
  tree_list(cookies, cookie_json<OrderedJson>)(writer);
}

void write_request(JsonWriter& writer, const Request& request, BodySource source) {
  const auto decoding = decode_message_body(request.body, request.headers, source);
  writer.object([&](ObjectWriter& out) {
    out.member("method", request.method);
    out.member("url", request.url);
    out.member("scheme", request.scheme);
    out.member("host", request.host);
    out.member("port", request.port);
    out.member("http_version", request.http_version);
    out.member("headers", [&](JsonWriter& w) { write_headers(w, request.headers); });
    out.member("cookies", [&](JsonWriter& w) { write_cookies(w, request.cookies); });
    out.member("query_params", tree_list(request.query_params, query_parameter_json<OrderedJson>));
    out.member("body", [&](JsonWriter& w) { write_shown_body(w, request.body, decoding); });
    out.member("content_type", request.content_type);
    out.member("timestamp", format_time_json(request.timestamp));
    out.member("connection_info", optional_tree(request.connection_info, connection_info_json<OrderedJson>));
  });
}

void write_response(JsonWriter& writer, const Response& response, BodySource source) {
  const auto decoding = decode_message_body(response.body, response.headers, source);
  writer.object([&](ObjectWriter& out) {
    out.member("status_code", response.status_code);
    out.member("status_text", response.status_text);
    out.member("headers", [&](JsonWriter& w) { write_headers(w, response.headers); });
    out.member("cookies", [&](JsonWriter& w) { write_cookies(w, response.cookies); });
    out.member("body", [&](JsonWriter& w) { write_shown_body(w, response.body, decoding); });
    out.member("content_type", response.content_type);
    out.member("size_bytes", response.size_bytes);
    out.member("timing", timing_json<OrderedJson>(response.timing));
    out.member("tls_info", optional_tree(response.tls_info, tls_info_json<OrderedJson>));
  });
}

void write_traffic_event(JsonWriter& writer, const TrafficEvent& event) {
  const BodySource source = body_source_of(event.process_source);
  writer.object([&](ObjectWriter& out) {
    out.member("id", event.id.to_string());
    out.member("session_id", event.session_id.to_string());
    out.member("request", [&](JsonWriter& w) { write_request(w, event.request, source); });
    out.member("response", [&](JsonWriter& w) {
      if (event.response) write_response(w, *event.response, source);
      else w.null();
    });
    out.member("process_source", event.process_source);
    out.member("tags", tree_list(event.tags, tag_json<OrderedJson>));
    out.member("notes", event.notes);
    out.member("errors", [&](JsonWriter& w) { w.array(event.errors, write_json_value<std::string>); });
    out.member("error_state", error_state_name(event.error_state));
    out.member("protocol", protocol_name(event.protocol));
    out.member("bookmarked", event.bookmarked);
    out.member("rules_matched", [&](JsonWriter& w) {
      w.array(event.rules_matched, [](JsonWriter& item, const Uuid& id) { item.string(id.to_string()); });
    });
    out.member("rule_effects", [&](JsonWriter& w) { w.array(event.rule_effects, write_json_value<std::string>); });
  });
}

void write_traffic_events(JsonWriter& writer, const std::vector<TrafficEvent>& events) {
  writer.array(events, write_traffic_event);
}

}  // namespace norvanta::storage
