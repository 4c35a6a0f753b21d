#pragma once
// The HAR 1.2 documents the system exchanges with other tools: the twelve records of the subset it
// reads and writes, plain values that own their whole tree. Reading is in har_reader.hpp, writing
// in har_writer.hpp. A key of the format that is not a field here is skipped when read and never
// written.
//
// Durations are milliseconds; in `time`, the timings and `headersSize` the value -1 means "not
// available". The timings `blocked`, `dns`, `connect` and `ssl` may be absent in a file (browsers
// leave them out, as HAR 1.2 allows); they are written as -1 then. As HAR 1.2 reads them, `ssl` lies
// inside `connect`, and `time` is the sum of blocked, dns, connect, send, wait and receive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvanta::har {

struct HarCreator {
  std::string name;
  std::string version;
  bool operator==(const HarCreator&) const = default;
};

// Cache information: always empty.
struct HarCache {
  bool operator==(const HarCache&) const = default;
};

struct HarTimings {
  std::optional<double> blocked;
  std::optional<double> dns;
  std::optional<double> connect;
  double send = -1;
  double wait = -1;
  double receive = -1;
  std::optional<double> ssl;
  // Extensions, not fields of the positional form. `_tcp_connect`: `connect` without the `ssl` inside
  // it, as recorded (the difference of two floats need not give it back exactly). `_tunnel_ssl`: the
  // TLS set-up of the decrypted tunnel the request came through; it came before the request, so it
  // is part of neither `connect` nor the entry's time. `_unmeasured`: which of send, wait and
  // receive read 0 only because HAR wants a number there (a tunnel's record, for one, times none of
  // them); written when not empty. Each has an initialiser, so a value may name the standard seven
  // alone.
  std::optional<double> tcp_connect = std::nullopt;
  std::optional<double> tunnel_ssl = std::nullopt;
  std::vector<std::string> unmeasured{};
  bool operator==(const HarTimings&) const = default;
};

struct HarNameValue {
  std::string name;
  std::string value;
  bool operator==(const HarNameValue&) const = default;
};

struct HarCookie {
  std::string name;
  std::string value;
  std::optional<std::string> path;
  std::optional<std::string> domain;
  std::optional<std::string> expires;  // not interpreted here
  std::optional<bool> http_only;
  std::optional<bool> secure;
  bool operator==(const HarCookie&) const = default;
};

struct HarPostData {
  std::string mime_type;
  std::optional<std::string> text;
  bool operator==(const HarPostData&) const = default;
};

struct HarRequest {
  std::string method;
  std::string url;
  std::string http_version;
  std::vector<HarCookie> cookies;
  std::vector<HarNameValue> headers;
  std::vector<HarNameValue> query_string;
  std::optional<HarPostData> post_data;
  std::int64_t headers_size = -1;
  std::int64_t body_size = 0;
  bool operator==(const HarRequest&) const = default;
};

struct HarContent {
  std::int64_t size = 0;
  std::string mime_type;
  std::optional<std::string> text;
  std::optional<std::string> encoding;  // "base64" when text holds the Base64 form
  std::optional<std::string> comment;
  // Bytes a content coding saved (the decoded size less the size on the wire); written after
  // `size` as HAR orders it, and never read.
  std::optional<std::int64_t> compression;
  bool operator==(const HarContent&) const = default;
};

struct HarResponse {
  std::uint16_t status = 0;  // 0: no response (or a tunnel's pseudo-response)
  std::string status_text;
  std::string http_version;
  std::vector<HarCookie> cookies;
  std::vector<HarNameValue> headers;
  HarContent content;
  std::string redirect_url;
  std::int64_t headers_size = -1;
  std::int64_t body_size = 0;
  // `_error`, as browsers' developer tools write it: why the exchange failed, the record's error
  // texts one a line. Not a field of the positional form.
  std::optional<std::string> error;
  bool operator==(const HarResponse&) const = default;
};

struct HarEntry {
  std::string started_date_time;  // not interpreted here
  double time = -1;
  HarRequest request;
  HarResponse response;
  HarCache cache;
  HarTimings timings;
  std::optional<std::string> server_ip_address;
  std::optional<std::string> comment;
  bool operator==(const HarEntry&) const = default;
};

struct HarLog {
  std::string version;
  HarCreator creator;
  std::vector<HarEntry> entries;
  bool operator==(const HarLog&) const = default;
};

struct HarFile {
  HarLog log;
  bool operator==(const HarFile&) const = default;
};

}  // namespace norvanta::har
