#pragma once
// The bodies and the event the exact-text table of the body-carrying records is pinned with: every
// member of an event filled (cookies, query, connection, timing with a whole and a fractional
// real, TLS details, tags, errors, rules), and bodies of 0, 1 and 255 bytes, one with every byte
// value and one of 10 MiB, all made the same way on every run.

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "storage/traffic_model.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace norvanta::storage::testing {

// {name, body} rows of the table.
inline std::vector<std::pair<std::string, Body>> pinned_bodies() {
  Bytes every(256);
  for (unsigned i = 0; i < 256; ++i) every[i] = static_cast<std::uint8_t>(i);
  Bytes large(10 * 1024 * 1024);
  std::uint32_t state = 2463534242u;  // xorshift32: every byte value, no pattern a writer could lean on
  for (auto& byte : large) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  return {{"0 bytes", Body::loaded(Bytes{})},
          {"1 byte", Body::loaded(Bytes{0x22})},
          {"255 bytes", Body::loaded(Bytes(255, 0xFF))},
          {"every byte value", Body::loaded(std::move(every))},
          {"10 MiB", Body::loaded(std::move(large))}};
}

// The SHA-256 of each row's texts as the value-tree encoder wrote them before results were
// streamed: the body alone and `pinned_event(body)`, each in declared and in sorted key order.
struct PinnedText {
  const char* name;
  const char* body_ordered;
  const char* body_sorted;
  const char* event_ordered;
  const char* event_sorted;
};
inline constexpr PinnedText kPinnedTexts[] = {
    {"0 bytes", "d5d0cd8b83d4d1753f42bb9c8e624f4cf15493f05ae720f4fda169b5dcb46fef",
     "cf6132490dd74fe3259077f2d9e714e9023cf82c5edebf53544390d00ea74860",
     "985988da8f801201bfaead38cae79e1f1970a9801b85a4b02636b6a1309f9578",
     "65c59073400b7df4ca7bf9b03664ebd989a0a2a4e9437d0e80712e130886dbef"},
    {"1 byte", "3310127eefb6f645a984be477beb39a92b052164424d23c7f9664988393050a3",
     "d6d8a4c2cc598d9ed055dbd9175be58251a4520f710a606ba902432cfadd9442",
     "85f702b9c24c92ea5d10343a6d625aa5529bf3acf34a4985c0441dfc8b634ff6",
     "2d9af2cbd69aaf211d233c8f9069d06dcddba42fdfc06b1d1fcc3bfe67ea6ee6"},
    {"255 bytes", "396a6daf6abf42019036f3d06668dcabba05b086d4c1b72583f16a525729a18c",
     "0b1ec100036f48299d974add947d1aab198247487acc071225dedf386d132b2a",
     "6cc5085eab13feb65d1db0e258937bbab008c9d08475755f9cbd2d629557d2a7",
     "27943780207d45b6e8c1369d99fcdcd9e7bad52c0e3b1652505ae88b6ab001ff"},
    {"every byte value", "3c314f6a77ec2dd498ef2a3b0ffd682e08260c4d76a8ab6bc53ab33cc7eb6fe8",
     "fbaab18b73768fa13294611739da0d5d25e0b06736e15ceaa2bbd2f1d30e399e",
     "f25da8a78d16f2d90790c25a9a72283735a3031ba58cf529c4b6a33f76305f8d",
     "4af0723b74e1a4d5ca2e2bdd5544addeb23f50f8ffa3629f611e9c87d1303d56"},
    {"10 MiB", "1fd462004d4037877595841523a059656d4ccf6a4b7b1968f1588b5ebb5dd553",
     "09641fa9005ab0ddd12b618fa2f2a973cb7ce296530b3b86390799c20ad88472",
     "e6133140f43b919d5e62d6ee7b04e2fc26eb7c6d5155656802a8e31bdab89702",
     "23e1f7a32e7811ca20fb723acb23f25572353b485fbad60280c6d22b6a63d400"},
};

// An event with every member present; its request body is "a=1" and its response body `body`.
inline TrafficEvent pinned_event(Body body) {
  TrafficEvent event;
  event.id = *Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
  event.session_id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  Request& request = event.request;
  request.method = "POST";
  request.url = "https://h.test:8443/p?q=%22x%22";
  request.scheme = "https";
  request.host = "h.test";
  request.port = 8443;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", "s=1"}};
  request.cookies = {{"s", "1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  request.query_params = {{"q", "\"x\""}};
  request.body = Body::loaded(std::string_view("a=1"));
  request.content_type = "application/x-www-form-urlencoded";
  request.timestamp = *parse_time("2025-03-01T08:30:00.5Z");
  request.connection_info = ConnectionInfo{"10.0.0.1:8443", "127.0.0.1:50000", false};
  Response response;
  response.status_code = 200;
  response.status_text = "OK";
  response.headers = {{"Set-Cookie", "t=2; Path=/; HttpOnly"}};
  response.cookies = {{"t", "2", std::nullopt, "/", std::nullopt, true, "Lax", *parse_time("2030-01-01T00:00:00Z")}};
  response.size_bytes = body.size_bytes();
  response.body = std::move(body);
  response.content_type = "application/octet-stream";
  response.timing.total_ms = 12.0;
  response.timing.waiting_ms = 0.25;
  TlsInfo tls;
  tls.protocol = "TLSv1_3";
  tls.certificate_not_after = *parse_time("2030-01-01T00:00:00Z");
  tls.valid = true;
  response.tls_info = tls;
  event.response = std::move(response);
  event.tags = {{"t", std::nullopt}, {"u", "#fff"}};
  event.notes = "n\n\t\"q\"";
  event.errors = {"e1"};
  event.error_state = ErrorState::HttpError;
  event.protocol = Protocol::Http1;
  event.bookmarked = true;
  event.rules_matched = {*Uuid::parse("00000000-0000-4000-8000-000000000002")};
  event.rule_effects = {"mocked"};
  return event;
}

}  // namespace norvanta::storage::testing
