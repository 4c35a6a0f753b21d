#include "storage/traffic_json.hpp"

#include "storage/body_text_fixture.hpp"
#include "support/digest.hpp"

#include <gtest/gtest.h>

namespace norvanta::storage {
namespace {

using norvanta::testing::sha256_hex;

std::string ordered_text(auto write, const auto& record) {
  return json_text_of(KeyOrder::Declared, [&](JsonWriter& w) { write(w, record); });
}
std::string sorted_text(auto write, const auto& record) {
  return json_text_of(KeyOrder::Sorted, [&](JsonWriter& w) { write(w, record); });
}

TEST(TrafficJsonTest, BodiesOnBothRoads) {
  const struct {
    Body body;
    const char* ordered;
    const char* sorted;
  } cases[] = {
      {Body::empty(), R"({"kind":"EMPTY"})", R"({"kind":"EMPTY"})"},
      {Body::loaded(Bytes{72, 105, 0, 255}), R"({"kind":"LOADED","bytes":[72,105,0,255],"size_bytes":4})",
       R"({"bytes":[72,105,0,255],"kind":"LOADED","size_bytes":4})"},
      {Body::loaded(Bytes{}), R"({"kind":"LOADED","bytes":[],"size_bytes":0})",
       R"({"bytes":[],"kind":"LOADED","size_bytes":0})"},
      {Body::deferred(7), R"({"kind":"DEFERRED","size_bytes":7})", R"({"kind":"DEFERRED","size_bytes":7})"},
      {Body::unavailable("a \"b\"\n"), R"({"kind":"UNAVAILABLE","reason":"a \"b\"\n"})",
       R"({"kind":"UNAVAILABLE","reason":"a \"b\"\n"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ordered_text(write_body, c.body), c.ordered);
    EXPECT_EQ(sorted_text(write_body, c.body), c.sorted);
  }
}

// The texts the records carrying bodies had when they were built as value trees, pinned by their
// SHA-256 where they are long: streaming them must not change a byte on either road.
TEST(TrafficJsonTest, BodyCarryingRecordsKeepTheirExactText) {
  const auto& pinned = testing::kPinnedTexts;
  auto bodies = testing::pinned_bodies();
  ASSERT_EQ(bodies.size(), std::size(pinned));
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const auto& row = pinned[i];
    ASSERT_EQ(bodies[i].first, row.name);
    const TrafficEvent event = testing::pinned_event(bodies[i].second);
    EXPECT_EQ(sha256_hex(ordered_text(write_body, bodies[i].second)), row.body_ordered) << row.name;
    EXPECT_EQ(sha256_hex(sorted_text(write_body, bodies[i].second)), row.body_sorted) << row.name;
    EXPECT_EQ(sha256_hex(ordered_text(write_traffic_event, event)), row.event_ordered) << row.name;
    EXPECT_EQ(sha256_hex(sorted_text(write_traffic_event, event)), row.event_sorted) << row.name;
  }
  EXPECT_EQ(ordered_text(write_body, bodies[1].second), R"({"kind":"LOADED","bytes":[34],"size_bytes":1})");
  EXPECT_EQ(sorted_text(write_body, bodies[1].second), R"({"bytes":[34],"kind":"LOADED","size_bytes":1})");
  const TrafficEvent one_byte = testing::pinned_event(bodies[1].second);
  EXPECT_EQ(ordered_text(write_traffic_event, one_byte),
      R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","session_id":"00000000-0000-4000-8000-000000000001","request":{"m)"
      R"(ethod":"POST","url":"https://h.test:8443/p?q=%22x%22","scheme":"https","host":"h.test","port":8443,"http_versi)"
      R"(on":"1.1","headers":[{"name":"Content-Type","value":"application/x-www-form-urlencoded"},{"name":"Cookie","val)"
      R"(ue":"s=1"}],"cookies":[{"name":"s","value":"1","domain":null,"path":null,"secure":null,"http_only":null,"same_)"
      R"(site":null,"expires":null}],"query_params":[{"name":"q","value":"\"x\""}],"body":{"kind":"LOADED","bytes":[97,)"
      R"(61,49],"size_bytes":3},"content_type":"application/x-www-form-urlencoded","timestamp":"2025-03-01T08:30:00.500)"
      R"(Z","connection_info":{"remote_addr":"10.0.0.1:8443","local_addr":"127.0.0.1:50000","reused_connection":false}})"
      R"(,"response":{"status_code":200,"status_text":"OK","headers":[{"name":"Set-Cookie","value":"t=2; Path=/; HttpOn)"
      R"(ly"}],"cookies":[{"name":"t","value":"2","domain":null,"path":"/","secure":null,"http_only":true,"same_site":")"
      R"(Lax","expires":"2030-01-01T00:00:00Z"}],"body":{"kind":"LOADED","bytes":[34],"size_bytes":1},"content_type":"a)"
      R"(pplication/octet-stream","size_bytes":1,"timing":{"dns_ms":null,"connect_ms":null,"tls_ms":null,"request_ms":n)"
      R"(ull,"waiting_ms":0.25,"response_ms":null,"total_ms":12.0},"tls_info":{"protocol":"TLSv1_3","cipher_suite":null)"
      R"(,"certificate_subject":null,"certificate_issuer":null,"certificate_not_before":null,"certificate_not_after":"2)"
      R"(030-01-01T00:00:00Z","certificate_fingerprint_sha256":null,"valid":true,"client_facing_subject":null,"client_f)"
      R"(acing_fingerprint_sha256":null}},"process_source":null,"tags":[{"name":"t","color":null},{"name":"u","color":")"
      R"(#fff"}],"notes":"n\n\t\"q\"","errors":["e1"],"error_state":"HTTP_ERROR","protocol":"HTTP1","bookmarked":true,")"
      R"(rules_matched":["00000000-0000-4000-8000-000000000002"],"rule_effects":["mocked"]})");
  EXPECT_EQ(sorted_text(write_traffic_event, one_byte),
      R"({"bookmarked":true,"error_state":"HTTP_ERROR","errors":["e1"],"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","not)"
      R"(es":"n\n\t\"q\"","process_source":null,"protocol":"HTTP1","request":{"body":{"bytes":[97,61,49],"kind":"LOADED)"
      R"(","size_bytes":3},"connection_info":{"local_addr":"127.0.0.1:50000","remote_addr":"10.0.0.1:8443","reused_conn)"
      R"(ection":false},"content_type":"application/x-www-form-urlencoded","cookies":[{"domain":null,"expires":null,"ht)"
      R"(tp_only":null,"name":"s","path":null,"same_site":null,"secure":null,"value":"1"}],"headers":[{"name":"Content-)"
      R"(Type","value":"application/x-www-form-urlencoded"},{"name":"Cookie","value":"s=1"}],"host":"h.test","http_vers)"
      R"(ion":"1.1","method":"POST","port":8443,"query_params":[{"name":"q","value":"\"x\""}],"scheme":"https","timesta)"
      R"(mp":"2025-03-01T08:30:00.500Z","url":"https://h.test:8443/p?q=%22x%22"},"response":{"body":{"bytes":[34],"kind)"
      R"(":"LOADED","size_bytes":1},"content_type":"application/octet-stream","cookies":[{"domain":null,"expires":"2030)"
      R"(-01-01T00:00:00Z","http_only":true,"name":"t","path":"/","same_site":"Lax","secure":null,"value":"2"}],"header)"
      R"(s":[{"name":"Set-Cookie","value":"t=2; Path=/; HttpOnly"}],"size_bytes":1,"status_code":200,"status_text":"OK")"
      R"(,"timing":{"connect_ms":null,"dns_ms":null,"request_ms":null,"response_ms":null,"tls_ms":null,"total_ms":12.0,)"
      R"("waiting_ms":0.25},"tls_info":{"certificate_fingerprint_sha256":null,"certificate_issuer":null,"certificate_no)"
      R"(t_after":"2030-01-01T00:00:00Z","certificate_not_before":null,"certificate_subject":null,"cipher_suite":null,")"
      R"(client_facing_fingerprint_sha256":null,"client_facing_subject":null,"protocol":"TLSv1_3","valid":true}},"rule_)"
      R"(effects":["mocked"],"rules_matched":["00000000-0000-4000-8000-000000000002"],"session_id":"00000000-0000-4000-)"
      R"(8000-000000000001","tags":[{"color":null,"name":"t"},{"color":"#fff","name":"u"}]})");
}

TEST(TrafficJsonTest, EventWithoutResponseHasEveryMember) {
  TrafficEvent event;
  event.id = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  event.session_id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  event.request.method = "GET";
  event.request.url = "http://h/";
  event.request.scheme = "http";
  event.request.host = "h";
  event.request.timestamp = *parse_time("2025-03-01T08:30:00.5Z");
  event.tags = {{"t", std::nullopt}};
  EXPECT_EQ(ordered_text(write_traffic_event, event),
            R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","session_id":"00000000-0000-4000-8000-000000000001",)"
            R"("request":{"method":"GET","url":"http://h/","scheme":"http","host":"h","port":80,"http_version":"1.1",)"
            R"("headers":[],"cookies":[],"query_params":[],"body":{"kind":"EMPTY"},"content_type":null,)"
            R"("timestamp":"2025-03-01T08:30:00.500Z","connection_info":null},"response":null,)"
            R"("process_source":null,"tags":[{"name":"t","color":null}],"notes":null,"errors":[],)"
            R"("error_state":"NONE","protocol":"HTTP1","bookmarked":false,"rules_matched":[],"rule_effects":[]})");
  const std::string sorted = sorted_text(write_traffic_event, event);
  EXPECT_EQ(Json::parse(sorted), Json::parse(ordered_text(write_traffic_event, event)));
  EXPECT_EQ(sorted.substr(0, 15), R"({"bookmarked":f)");
}

TEST(TrafficJsonTest, TimingWritesRealsAndNulls) {
  Timing timing;
  timing.total_ms = 12.0;
  timing.dns_ms = std::numeric_limits<double>::infinity();
  EXPECT_EQ(to_json_text(timing_json<OrderedJson>(timing)),
            R"({"dns_ms":null,"connect_ms":null,"tls_ms":null,"request_ms":null,"waiting_ms":null,)"
            R"("response_ms":null,"total_ms":12.0})");
}

}  // namespace
}  // namespace norvanta::storage
