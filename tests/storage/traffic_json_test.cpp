#include "storage/traffic_json.hpp"

#include <gtest/gtest.h>

namespace norvanta::storage {
namespace {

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
    EXPECT_EQ(to_json_text(body_json<OrderedJson>(c.body)), c.ordered);
    EXPECT_EQ(to_json_text(body_json<Json>(c.body)), c.sorted);
  }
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
  EXPECT_EQ(to_json_text(traffic_event_json<OrderedJson>(event)),
            R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","session_id":"00000000-0000-4000-8000-000000000001",)"
            R"("request":{"method":"GET","url":"http://h/","scheme":"http","host":"h","port":80,"http_version":"1.1",)"
            R"("headers":[],"cookies":[],"query_params":[],"body":{"kind":"EMPTY"},"content_type":null,)"
            R"("timestamp":"2025-03-01T08:30:00.500Z","connection_info":null},"response":null,)"
            R"("process_source":null,"tags":[{"name":"t","color":null}],"notes":null,"errors":[],)"
            R"("error_state":"NONE","protocol":"HTTP1","bookmarked":false,"rules_matched":[],"rule_effects":[]})");
  const Json sorted = traffic_event_json<Json>(event);
  EXPECT_EQ(sorted, Json::parse(to_json_text(traffic_event_json<OrderedJson>(event))));
  EXPECT_EQ(to_json_text(sorted).substr(0, 15), R"({"bookmarked":f)");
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
