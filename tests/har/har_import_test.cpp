// HAR import: the entry mapping, the size limit, and storing with counters that always match the
// stored events (capture writing meanwhile, a failure part-way), on a real database.

#include "har/har_import.hpp"

#include "storage/session_repository.hpp"
#include "storage/traffic_loader.hpp"
#include "storage/traffic_query.hpp"
#include "storage/traffic_search.hpp"
#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

namespace norvanta::har {
namespace {

using storage::Body;
using storage::ErrorState;
using storage::TrafficEvent;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One entry; the fragments are replaced by the cases.
const std::string kEntry =
    R"({"startedDateTime":"2024-01-02T05:04:05.5+02:00","time":12.5,)"
    R"("request":{"method":"POST","url":"https://api.example.com/a?x=1","httpVersion":"HTTP/1.1",)"
    R"("cookies":[{"name":"s","value":"v","path":"/","expires":"2030-01-01T00:00:00Z","httpOnly":true}],)"
    R"("headers":[{"name":"Host","value":"api.example.com"}],"queryString":[{"name":"x","value":"1"}],)"
    R"("postData":{"mimeType":"application/json","text":"{\"a\":1}"},"headersSize":-1,"bodySize":7},)"
    R"("response":{"status":200,"statusText":"OK","httpVersion":"HTTP/1.1","cookies":[],)"
    R"("headers":[{"name":"Content-Type","value":"text/plain"}],)"
    R"("content":{"size":5,"mimeType":"text/plain","text":"hello"},"redirectURL":"","headersSize":-1,"bodySize":5},)"
    R"("cache":{},"timings":{"blocked":3,"dns":-1,"connect":0,"send":1,"wait":2,"receive":3,"ssl":4},)"
    R"("serverIPAddress":"10.0.0.1","comment":"note"})";

std::string document_of(const std::string& entries) {
  return R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},"entries":[)" + entries + "]}}";
}

TrafficEvent import_one(const std::string& entry) {
  const Uuid session = Uuid::random_v4();
  auto events = parse_har_import(document_of(entry), session);
  EXPECT_TRUE(events) << (events ? "" : events.error().message);
  if (!events || events->size() != 1) return {};
  EXPECT_EQ((*events)[0].session_id, session);
  return (*events)[0];
}

TEST(HarImportMapping, MapsEveryFieldOfAnEntry) {
  const TrafficEvent e = import_one(kEntry);
  EXPECT_NE(e.id, Uuid::nil());
  EXPECT_EQ(e.request.method, "POST");
  EXPECT_EQ(e.request.url, "https://api.example.com/a?x=1");
  EXPECT_EQ(e.request.scheme, "https");
  EXPECT_EQ(e.request.host, "api.example.com");
  EXPECT_EQ(e.request.port, 443);
  EXPECT_EQ(e.request.http_version, "1.1");
  EXPECT_EQ(e.request.headers, (std::vector<storage::Header>{{"Host", "api.example.com"}}));
  EXPECT_EQ(e.request.query_params, (std::vector<storage::QueryParameter>{{"x", "1"}}));
  ASSERT_EQ(e.request.cookies.size(), 1u);
  EXPECT_EQ(e.request.cookies[0].path, "/");
  EXPECT_EQ(e.request.cookies[0].http_only, true);
  EXPECT_FALSE(e.request.cookies[0].secure);
  EXPECT_EQ(format_time_json(*e.request.cookies[0].expires), "2030-01-01T00:00:00Z");
  EXPECT_EQ(e.request.body, Body::loaded(std::string_view("{\"a\":1}")));
  EXPECT_EQ(e.request.content_type, "application/json");
  EXPECT_EQ(format_time_json(e.request.timestamp), "2024-01-02T03:04:05.500Z");
  ASSERT_TRUE(e.request.connection_info);
  EXPECT_EQ(e.request.connection_info->remote_addr, "10.0.0.1");
  ASSERT_TRUE(e.response);
  EXPECT_EQ(e.response->status_code, 200);
  EXPECT_EQ(e.response->content_type, "text/plain");
  EXPECT_EQ(e.response->body, Body::loaded(std::string_view("hello")));
  EXPECT_EQ(e.response->size_bytes, 5u);
  EXPECT_FALSE(e.response->timing.dns_ms);  // -1: not available
  EXPECT_EQ(e.response->timing.connect_ms, 0.0);
  EXPECT_EQ(e.response->timing.tls_ms, 4.0);
  EXPECT_EQ(e.response->timing.request_ms, 1.0);
  EXPECT_EQ(e.response->timing.waiting_ms, 2.0);
  EXPECT_EQ(e.response->timing.response_ms, 3.0);
  EXPECT_EQ(e.response->timing.total_ms, 12.5);
  EXPECT_FALSE(e.response->tls_info);
  EXPECT_EQ(e.process_source, "HAR Import");
  EXPECT_EQ(e.notes, "note");
  EXPECT_EQ(e.error_state, ErrorState::None);
  EXPECT_EQ(e.protocol, storage::Protocol::Http1);
  EXPECT_FALSE(e.bookmarked);
  EXPECT_TRUE(e.tags.empty() && e.errors.empty() && e.rules_matched.empty() && e.rule_effects.empty());
}

TEST(HarImportMapping, FollowsTheMappingRules) {
  struct Case {
    std::string name;
    std::string from;
    std::string to;
    std::function<void(const TrafficEvent&)> check;
  };
  const Case cases[] = {
      {"unparsable URL", R"("url":"https://api.example.com/a?x=1")", R"("url":"not a url")",
       [](const TrafficEvent& e) {
         EXPECT_EQ(e.request.scheme, "http");
         EXPECT_EQ(e.request.host, "");
         EXPECT_EQ(e.request.port, 80);
         EXPECT_EQ(e.request.url, "not a url");
       }},
      {"explicit port", "https://api.example.com/a", "https://api.example.com:8443/a",
       [](const TrafficEvent& e) { EXPECT_EQ(e.request.port, 8443); }},
      {"http default port", "https://api.example.com/a", "http://API.example.com/a",
       [](const TrafficEvent& e) {
         EXPECT_EQ(e.request.port, 80);
         EXPECT_EQ(e.request.host, "api.example.com");
       }},
      {"IPv6 host", "https://api.example.com/a", "http://[::1]:81/a",
       [](const TrafficEvent& e) { EXPECT_EQ(e.request.host, "[::1]"); }},
      {"repeated HTTP/ prefix", R"("httpVersion":"HTTP/1.1","cookies":[{)", R"("httpVersion":"HTTP/HTTP/2","cookies":[{)",
       [](const TrafficEvent& e) { EXPECT_EQ(e.request.http_version, "2"); }},
      {"lower-case prefix kept", R"("httpVersion":"HTTP/1.1","cookies":[{)", R"("httpVersion":"http/1.1","cookies":[{)",
       [](const TrafficEvent& e) { EXPECT_EQ(e.request.http_version, "http/1.1"); }},
      {"status 0: no response", R"("status":200)", R"("status":0)",
       [](const TrafficEvent& e) {
         EXPECT_FALSE(e.response);
         EXPECT_EQ(e.error_state, ErrorState::TransportFailure);
       }},
      {"status 404", R"("status":200)", R"("status":404)",
       [](const TrafficEvent& e) { EXPECT_EQ(e.error_state, ErrorState::HttpError); }},
      {"status 399", R"("status":200)", R"("status":399)",
       [](const TrafficEvent& e) { EXPECT_EQ(e.error_state, ErrorState::None); }},
      {"base64 content", R"("text":"hello"})", R"("text":"aGVs\r\nbG8=","encoding":"base64"})",
       [](const TrafficEvent& e) { EXPECT_EQ(e.response->body, Body::loaded(std::string_view("hello"))); }},
      {"encoding in capitals is not decoded", R"("text":"hello"})", R"("text":"aGVsbG8=","encoding":"BASE64"})",
       [](const TrafficEvent& e) { EXPECT_EQ(e.response->body, Body::loaded(std::string_view("aGVsbG8="))); }},
      {"undecodable base64", R"("text":"hello"})", R"("text":"aGV sbG8=","encoding":"base64"})",
       [](const TrafficEvent& e) {
         EXPECT_EQ(e.response->body, Body::unavailable("Could not decode base64 HAR content."));
       }},
      {"no content text", R"(,"text":"hello"})", "}",
       [](const TrafficEvent& e) { EXPECT_EQ(e.response->body, Body::empty()); }},
      {"content size -1", R"("size":5)", R"("size":-1)",
       [](const TrafficEvent& e) {
         EXPECT_EQ(e.response->size_bytes, 0u);
         EXPECT_EQ(e.response->body.size_bytes(), 5u);
       }},
      {"empty mime type kept", R"("mimeType":"text/plain")", R"("mimeType":"")",
       [](const TrafficEvent& e) { EXPECT_EQ(e.response->content_type, ""); }},
      {"time -1", R"("time":12.5)", R"("time":-1)",
       [](const TrafficEvent& e) { EXPECT_FALSE(e.response->timing.total_ms); }},
      {"timings left out", R"({"blocked":3,"dns":-1,"connect":0,"send":1,"wait":2,"receive":3,"ssl":4})",
       R"({"send":1,"wait":2,"receive":3})",
       [](const TrafficEvent& e) {
         EXPECT_FALSE(e.response->timing.dns_ms);
         EXPECT_FALSE(e.response->timing.connect_ms);
         EXPECT_FALSE(e.response->timing.tls_ms);
       }},
      {"post data without text, no size", R"(,"text":"{\"a\":1}"},"headersSize":-1,"bodySize":7)",
       R"(},"headersSize":-1,"bodySize":0)",
       [](const TrafficEvent& e) {
         EXPECT_EQ(e.request.body, Body::empty());
         EXPECT_EQ(e.request.content_type, "application/json");
       }},
      {"no post data, no size", R"("postData":{"mimeType":"application/json","text":"{\"a\":1}"},"headersSize":-1,"bodySize":7)",
       R"("headersSize":-1,"bodySize":0)",
       [](const TrafficEvent& e) {
         EXPECT_EQ(e.request.body, Body::empty());
         EXPECT_FALSE(e.request.content_type);
       }},
      {"unreadable start time", "2024-01-02T05:04:05.5+02:00", "yesterday",
       [](const TrafficEvent& e) {
         EXPECT_LT(std::abs(milliseconds_between(e.request.timestamp, now_utc())), 60'000.0);
       }},
      {"unreadable cookie expiry", "2030-01-01T00:00:00Z", "Wed, 01 Jan 2030",
       [](const TrafficEvent& e) {
         EXPECT_FALSE(e.request.cookies[0].expires);
         EXPECT_EQ(e.request.cookies[0].path, "/");
       }},
      {"no comment, no address", R"(,"serverIPAddress":"10.0.0.1","comment":"note"})", "}",
       [](const TrafficEvent& e) {
         EXPECT_FALSE(e.notes);
         EXPECT_FALSE(e.request.connection_info);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(import_one(replaced(kEntry, c.from, c.to)));
  }
}

// The timings give the record's phases: `time` is the record's time whatever the timings add up
// to, the handshake HAR counts inside `connect` is taken out of it (or the connect time written
// beside is taken), a tunnel's set-up before the
// request is the record's handshake, and a phase named as not measured stays absent.
TEST(HarImportMapping, ReadsTheRecordsPhasesFromTheTimings) {
  using storage::Timing;
  constexpr auto none = std::nullopt;
  const std::pair<std::string, Timing> cases[] = {
      // dns, connect, tls, send, wait, receive, total
      {R"({"blocked":0.5,"dns":1,"connect":5,"send":4,"wait":5,"receive":6,"ssl":3})", Timing{1, 2, 3, 4, 5, 6, 12.5}},
      {R"({"connect":0.8,"send":4,"wait":5,"receive":6,"ssl":0.7,"_tcp_connect":0.1})", Timing{none, 0.1, 0.7, 4, 5, 6, 12.5}},
      {R"({"connect":7,"send":4,"wait":5,"receive":6})", Timing{none, 7, none, 4, 5, 6, 12.5}},
      {R"({"connect":0,"send":1,"wait":2,"receive":3,"ssl":4})", Timing{none, 0, 4, 1, 2, 3, 12.5}},  // not counted in connect
      {R"({"connect":-1,"send":1,"wait":2,"receive":3,"ssl":-1,"_tunnel_ssl":142.5})", Timing{none, none, 142.5, 1, 2, 3, 12.5}},
      {R"({"ssl":3,"_tunnel_ssl":142.5,"send":1,"wait":2,"receive":3})", Timing{none, none, 3, 1, 2, 3, 12.5}},
      {R"({"blocked":12.5,"send":0,"wait":0,"receive":0,"_unmeasured":["send","wait","receive"]})",
       Timing{none, none, none, none, none, none, 12.5}},
      {R"({"send":0,"wait":0,"receive":0})", Timing{none, none, none, 0, 0, 0, 12.5}},
  };
  for (const auto& [timings, expected] : cases) {
    const auto from = R"({"blocked":3,"dns":-1,"connect":0,"send":1,"wait":2,"receive":3,"ssl":4})";
    const TrafficEvent e = import_one(replaced(kEntry, from, timings));
    ASSERT_TRUE(e.response) << timings;
    EXPECT_EQ(e.response->timing, expected) << timings;
  }
}

// A request body the entry announces but does not carry (browsers leave postData out for bodies
// they did not keep) is a body not captured, never an empty one: replayed as empty under its
// Content-Length, it would keep the server waiting for bytes that never come.
TEST(HarImportMapping, AnAnnouncedBodyTheFileDoesNotCarryIsNotCaptured) {
  const std::string kBodyPart = R"("postData":{"mimeType":"application/json","text":"{\"a\":1}"},"headersSize":-1,"bodySize":7)";
  const std::string kHeaders = R"("headers":[{"name":"Host","value":"api.example.com"}])";
  const std::string kNotCarried = "The HAR file did not carry this body";
  const struct {
    std::string name;
    std::string body_part;
    std::string headers;
    Body expected;
  } cases[] = {
      {"size and Content-Length, no post data", R"("headersSize":-1,"bodySize":100)",
       R"("headers":[{"name":"content-length","value":"100"}])", Body::unavailable(kNotCarried + "; it announced 100 bytes.")},
      {"post data without text, one byte", R"("postData":{"mimeType":"text/plain"},"headersSize":-1,"bodySize":1)", kHeaders,
       Body::unavailable(kNotCarried + "; it announced 1 byte.")},
      {"only a Content-Length", R"("headersSize":-1,"bodySize":-1)", R"("headers":[{"name":"Content-Length","value":" 42 "}])",
       Body::unavailable(kNotCarried + "; it announced 42 bytes.")},
      {"the size comes before the header's", R"("headersSize":-1,"bodySize":3)",
       R"("headers":[{"name":"Content-Length","value":"100"}])", Body::unavailable(kNotCarried + "; it announced 3 bytes.")},
      {"chunked, no size", R"("headersSize":-1,"bodySize":0)", R"("headers":[{"name":"Transfer-Encoding","value":"chunked"}])",
       Body::unavailable(kNotCarried + ".")},
      {"Content-Length 0", R"("headersSize":-1,"bodySize":0)", R"("headers":[{"name":"Content-Length","value":"0"}])",
       Body::empty()},
      {"an unreadable Content-Length announces nothing", R"("headersSize":-1,"bodySize":0)",
       R"("headers":[{"name":"Content-Length","value":"ten"}])", Body::empty()},
      {"an empty text is carried", R"("postData":{"mimeType":"text/plain","text":""},"headersSize":-1,"bodySize":5)",
       R"("headers":[{"name":"Content-Length","value":"5"}])", Body::loaded(std::string_view(""))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrafficEvent e = import_one(replaced(replaced(kEntry, kBodyPart, c.body_part), kHeaders, c.headers));
    EXPECT_EQ(e.request.body, c.expected);
    EXPECT_EQ(e.response->body, Body::loaded(std::string_view("hello")));  // the response is read as before
  }
}

// What this system's own export writes so that its records come back as they were: the error texts
// in `_error`, and a tunnel's status 0 with its status text and its note. Other status-0 entries
// stay failures without a response.
TEST(HarImportMapping, ReadsErrorTextsAndTunnelsAsTheExportWritesThem) {
  const std::string kDecryptedNote = "The tunnel was decrypted; its requests are recorded as exchanges of their own.";
  const std::vector<std::pair<std::string, std::string>> kTunnel = {
      {R"("method":"POST")", R"("method":"CONNECT")"},
      {R"("status":200,"statusText":"OK")", R"("status":0,"statusText":"HTTPS tunnel")"},
      {R"("text":"hello"})", R"("comment":")" + kDecryptedNote + R"("})"},
  };
  auto with_error = [](std::string error) {
    return std::pair<std::string, std::string>{R"("bodySize":5},)", R"("bodySize":5,"_error":)" + error + "},"};
  };
  auto plus = [](std::vector<std::pair<std::string, std::string>> list, std::pair<std::string, std::string> more) {
    list.push_back(std::move(more));
    return list;
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> replacements;
    bool has_response;
    ErrorState state;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"a failure after the response began", {with_error(R"("connection reset\nsecond text")")}, true,
       ErrorState::TransportFailure, {"connection reset", "second text"}},
      {"a failure without a response",
       {{R"("status":200)", R"("status":0)"},
        with_error(R"("The client closed the connection before the response arrived.")")},
       false, ErrorState::TransportFailure, {"The client closed the connection before the response arrived."}},
      {"an empty _error", {with_error(R"("")")}, true, ErrorState::None, {}},
      {"an _error of another shape", {with_error(R"({"code":-2})")}, true, ErrorState::None, {}},
      {"a browser's status-0 failure", {{R"("status":200)", R"("status":0)"}, with_error(R"("net::ERR_FAILED")")}, false,
       ErrorState::TransportFailure, {"net::ERR_FAILED"}},
      {"a completed tunnel", kTunnel, true, ErrorState::None, {}},
      {"a tunnel that failed", plus(kTunnel, with_error(R"("connection reset")")), true, ErrorState::TransportFailure,
       {"connection reset"}},
      {"the tunnel's text on a request that is no tunnel",
       {{R"("status":200,"statusText":"OK")", R"("status":0,"statusText":"HTTPS tunnel")"}}, false,
       ErrorState::TransportFailure, {}},
      {"another tool's status 0 on a CONNECT", {{R"("method":"POST")", R"("method":"CONNECT")"}, {R"("status":200)", R"("status":0)"}},
       false, ErrorState::TransportFailure, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string entry = kEntry;
    for (const auto& [from, to] : c.replacements) entry = replaced(entry, from, to);
    const TrafficEvent e = import_one(entry);
    EXPECT_EQ(e.response.has_value(), c.has_response);
    EXPECT_EQ(e.error_state, c.state);
    EXPECT_EQ(e.errors, c.errors);
  }

  const TrafficEvent tunnel = import_one([&] {
    std::string entry = kEntry;
    for (const auto& [from, to] : kTunnel) entry = replaced(entry, from, to);
    return entry;
  }());
  ASSERT_TRUE(tunnel.response);
  EXPECT_EQ(tunnel.response->status_code, 0);
  EXPECT_EQ(tunnel.response->status_text, "HTTPS tunnel");
  EXPECT_EQ(tunnel.response->body, Body::unavailable(kDecryptedNote));
}

TEST(HarImportParse, RefusesTextsAboveTheLimitBeforeReading) {
  std::string text = document_of("");
  text.resize(kHarImportLimitBytes, ' ');  // white space after the document is allowed
  auto at_limit = parse_har_import(text, Uuid::random_v4());
  EXPECT_TRUE(at_limit) << (at_limit ? "" : at_limit.error().message);

  text.push_back(' ');
  auto above = parse_har_import(text, Uuid::random_v4());
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error(), (HarError{HarError::Kind::InvalidInput, "HAR file exceeds the 200 MB import limit"}));

  auto invalid = parse_har_import("{}", Uuid::random_v4());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Invalid HAR file: missing field `log` at line 1 column 2");
}

class HarImportStore : public ::testing::Test {
 protected:
  std::vector<TrafficEvent> events_of(std::size_t count, const Uuid& session, std::uint16_t status = 200) {
    std::string entries;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) entries += ",";
      entries += replaced(replaced(kEntry, "/a?x=1", "/a?x=" + std::to_string(i)), R"("status":200)",
                          R"("status":)" + std::to_string(status));
    }
    auto events = parse_har_import(document_of(entries), session);
    EXPECT_TRUE(events);
    return events ? std::move(*events) : std::vector<TrafficEvent>{};
  }

  storage::SessionMetadata metadata(const Uuid& session) {
    auto found = storage::find_session(store_.db, session);
    EXPECT_TRUE(found);
    return found ? found->metadata : storage::SessionMetadata{};
  }

  storage::testing::TrafficDatabase store_;
};

TEST_F(HarImportStore, RaisesTheCountersByTheStoredEvents) {
  const Uuid session = store_.add_session();
  auto ok = store_har_import(store_.db, session, events_of(3, session));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->imported_count, 3u);
  EXPECT_EQ(ok->session.traffic_event_ids.size(), 3u);
  auto failing = store_har_import(store_.db, session, events_of(2, session, 0));
  ASSERT_TRUE(failing);
  const auto m = failing->session.metadata;
  EXPECT_EQ(m.request_count, 5u);
  EXPECT_EQ(m.size_bytes, 15u);  // responses only
  EXPECT_EQ(m.error_count, 2u);
  EXPECT_EQ(m.error_state, storage::SessionErrorState::HasErrors);
  EXPECT_EQ(m, metadata(session));
}

// The import lists and indexes its rows in its own steps, as capture does: once it returns, the
// listing table and the URL and body search indexes cover them (no capture may come after it to
// bring them up), no step had to list rows another writer left, and a listing then has nothing to
// catch up either.
TEST_F(HarImportStore, ListsAndIndexesTheImportedRowsInItsOwnSteps) {
  const Uuid session = store_.add_session();
  const auto catch_ups = [&] { return store_.db.writer_turns()->listing_catch_ups(); };
  auto ok = store_har_import(store_.db, session, events_of(40, session));
  ASSERT_TRUE(ok) << ok.error().display();
  const std::int64_t newest = store_.count("SELECT MAX(rowid) FROM requests");
  EXPECT_EQ(store_.count("SELECT last_row FROM traffic_list_mark"), newest);
  EXPECT_EQ(store_.count("SELECT last_rowid FROM request_url_search_mark"), newest);
  EXPECT_EQ(store_.count("SELECT last_rowid FROM request_body_search_mark"), newest);
  EXPECT_EQ(store_.count("SELECT last_rowid FROM response_body_search_mark"),
            store_.count("SELECT MAX(rowid) FROM responses"));
  EXPECT_EQ(store_.count("SELECT COUNT(*) FROM traffic_list"), newest);
  auto listed = storage::query_traffic_events(store_.db, session, storage::parse_traffic_search("x=3"),
                                              storage::TrafficSortField::Timestamp, true, 0, 100);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->total, 11u);  // x=3 and x=30 to x=39
  EXPECT_EQ(catch_ups(), 0u);
}

TEST_F(HarImportStore, AnEmptyDocumentOnlyTouchesTheSession) {
  const Uuid session = store_.add_session("kept");
  const auto before = metadata(session);
  auto ok = store_har_import(store_.db, session, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->imported_count, 0u);
  EXPECT_EQ(ok->session.metadata.request_count, 0u);
  EXPECT_EQ(ok->session.metadata.name, "kept");
  EXPECT_GE(ok->session.metadata.updated, before.updated);
}

TEST_F(HarImportStore, AFailurePartWayKeepsCountersEqualToWhatStayed) {
  const Uuid session = store_.add_session();
  // The database refuses the third request, as a full disk or a constraint would.
  store_.exec("CREATE TRIGGER refuse_third BEFORE INSERT ON requests WHEN NEW.url LIKE '%x=2' "
              "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  auto failed = store_har_import(store_.db, session, events_of(5, session));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "database error: refused by the test");
  EXPECT_EQ(store_.count("SELECT COUNT(*) FROM traffic_events"), 2);
  EXPECT_EQ(store_.count("SELECT COUNT(*) FROM requests"), 2);
  EXPECT_EQ(metadata(session).request_count, 2u);
  EXPECT_EQ(metadata(session).size_bytes, 10u);
  // What stayed is listed by the step that stored it.
  EXPECT_EQ(store_.count("SELECT last_row FROM traffic_list_mark"), store_.count("SELECT MAX(rowid) FROM requests"));
  EXPECT_EQ(store_.count("SELECT COUNT(*) FROM traffic_list"), 2);
}

TEST_F(HarImportStore, CaptureDuringAnImportLosesNoIncrement) {
  const Uuid session = store_.add_session();
  const auto imported = events_of(300, session, 500);
  std::atomic<bool> done = false;
  std::thread capture([&] {
    // Capture keeps storing into the same session until the import has finished.
    int captured = 0;
    while (!done.load() || captured < 50) {
      auto event = storage::testing::make_event(session, "https://captured/", captured % 2 == 0 ? 200 : 502);
      if (event.response->status_code >= 400) event.error_state = ErrorState::HttpError;
      storage::SessionExchange exchange{event.response->size_bytes, event.error_state != ErrorState::None, now_utc()};
      ASSERT_TRUE(storage::save_and_count_traffic_event(store_.db, event, exchange));
      ++captured;
    }
  });
  auto ok = store_har_import(store_.db, session, imported);
  done = true;
  capture.join();
  ASSERT_TRUE(ok);
  const auto m = metadata(session);
  EXPECT_EQ(m.request_count, static_cast<std::uint64_t>(store_.count("SELECT COUNT(*) FROM traffic_events")));
  EXPECT_EQ(m.error_count,
            static_cast<std::uint64_t>(store_.count("SELECT COUNT(*) FROM traffic_events WHERE error_state != 'NONE'")));
}

}  // namespace
}  // namespace norvanta::har
