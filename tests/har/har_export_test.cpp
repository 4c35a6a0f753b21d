// HAR export: the entry mapping, sanitising, the document text, paging through a session while
// events arrive, and export -> import -> export giving the same entries, on a real database.

#include "har/har_export.hpp"

#include "har/har_import.hpp"
#include "har/har_reader.hpp"
#include "storage/traffic_test_db.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

namespace norvanta::har {
namespace {

using storage::Body;
using storage::TrafficEvent;

Timestamp at(std::string_view text) { return parse_time(text).value(); }

TrafficEvent full_event(const Uuid& session) {
  TrafficEvent e = storage::testing::make_event(session, "https://api.example.com/users?token=abc");
  e.request.timestamp = at("2024-05-06T07:08:09.123456Z");
  e.request.headers = {{"Authorization", "Bearer t"}, {"COOKIE", "a=b"}, {"x-Api-Key", "k"},
                       {"x-authorization", "keep"}, {"authorization ", "keep"}, {"Accept", "*/*"}};
  e.request.cookies = {{"a", "b", "example.com", "/", true, std::nullopt, "Lax", at("2030-01-01T00:00:00Z")}};
  e.request.query_params = {{"token", "abc"}};
  e.request.body = Body::loaded(std::string_view("{\"q\":1}"));
  e.request.content_type = "application/json";
  e.request.connection_info = storage::ConnectionInfo{"93.184.216.34:443", std::nullopt, std::nullopt};
  e.response->headers = {{"Set-Cookie", "s=1"}, {"location", "/first"}, {"Location", "/second"}};
  e.response->cookies = {{"s", "1", std::nullopt, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt}};
  e.response->content_type = "application/json";
  e.response->timing = {1, 2, 3, 4, 5, 6, 21.5};
  e.process_source = "curl";
  e.notes = "private note";
  return e;
}

TEST(HarExportMapping, MapsAnEventAndSanitisesCredentials) {
  const TrafficEvent e = full_event(Uuid::random_v4());
  const HarEntry plain = har_entry_from_event(e, false);
  EXPECT_EQ(plain.started_date_time, "2024-05-06T07:08:09.123456+00:00");
  EXPECT_EQ(plain.time, 21.5);
  EXPECT_EQ(plain.request.http_version, "HTTP/1.1");
  EXPECT_EQ(plain.response.http_version, "HTTP/1.1");
  EXPECT_EQ(plain.request.headers[0].value, "Bearer t");
  EXPECT_EQ(plain.request.cookies[0].expires, "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(plain.request.post_data, (HarPostData{"application/json", "{\"q\":1}"}));
  EXPECT_EQ(plain.request.body_size, 7);
  EXPECT_EQ(plain.response.redirect_url, "/first");
  EXPECT_EQ(plain.response.content.text, "{\"ok\":true}");
  EXPECT_FALSE(plain.response.content.encoding);
  EXPECT_EQ(plain.timings, (HarTimings{0.5, 1, 5, 4, 5, 6, 3, 2}));
  EXPECT_EQ(plain.server_ip_address, "93.184.216.34:443");
  EXPECT_EQ(plain.comment, "curl");

  const HarEntry clean = har_entry_from_event(e, true);
  std::vector<std::string> values;
  for (const auto& h : clean.request.headers) values.push_back(h.value);
  EXPECT_EQ(values, (std::vector<std::string>{"[REDACTED]", "[REDACTED]", "[REDACTED]", "[REDACTED]", "[REDACTED]", "*/*"}));
  EXPECT_EQ(clean.request.headers[0].name, "Authorization");
  EXPECT_EQ(clean.request.cookies[0].value, "[REDACTED]");
  EXPECT_EQ(clean.request.cookies[0].domain, "example.com");
  EXPECT_EQ(clean.response.headers[0].value, "[REDACTED]");
  EXPECT_EQ(clean.response.cookies[0].value, "[REDACTED]");
  EXPECT_EQ(clean.request.url, "https://api.example.com/users?token=[REDACTED]");
  EXPECT_EQ(clean.request.query_string[0].value, "[REDACTED]");
  EXPECT_EQ(clean.response.redirect_url, "/first");
}

TEST(HarExportMapping, WritesTheOtherBodyKindsAndMissingValues) {
  TrafficEvent e = storage::testing::make_event(Uuid::random_v4());
  e.request.body = Body::loaded(storage::Bytes{0xff, 0x00});
  e.request.content_type.reset();
  e.response->body = Body::loaded(storage::Bytes{0xff, 0xfe, 0x00});
  e.response->timing = {};
  e.response->timing.waiting_ms = std::numeric_limits<double>::infinity();
  e.response->timing.total_ms = std::numeric_limits<double>::quiet_NaN();
  HarEntry entry = har_entry_from_event(e, false);
  EXPECT_EQ(entry.request.post_data, (HarPostData{"application/octet-stream", std::nullopt}));
  EXPECT_EQ(entry.response.content.text, "//4A");
  EXPECT_EQ(entry.response.content.encoding, "base64");
  EXPECT_EQ(entry.time, -1.0);  // not finite: not known
  EXPECT_EQ(entry.timings.wait, 0.0);
  EXPECT_EQ(entry.timings.dns, -1.0);

  e.request.body = Body::deferred(99);
  e.response->body = Body::unavailable("too large");
  entry = har_entry_from_event(e, false);
  EXPECT_FALSE(entry.request.post_data);
  EXPECT_EQ(entry.request.body_size, 99);
  EXPECT_FALSE(entry.response.content.text);
  EXPECT_EQ(entry.response.content.comment, "too large");

  e.response.reset();
  entry = har_entry_from_event(e, false);
  EXPECT_EQ(entry.response.status, 0);
  EXPECT_EQ(entry.response.http_version, "");
  EXPECT_EQ(entry.response.content, (HarContent{0, "", std::nullopt, std::nullopt, "Request never completed", std::nullopt}));
  EXPECT_EQ(entry.response.headers_size, -1);
  EXPECT_EQ(entry.time, 0.0);
  EXPECT_EQ(entry.timings, (HarTimings{-1.0, -1.0, -1.0, 0.0, 0.0, 0.0, -1.0, std::nullopt, std::nullopt, {"send", "wait", "receive"}}));
}

// Which names count as credentials: the words anywhere, the whole names, the endings, X-Amz-*, in
// any ASCII case with "-" and "_" alike or left out; names that merely hold the letters keep their
// values.
TEST(HarSanitize, CredentialNames) {
  const std::pair<std::string_view, bool> names[] = {
      {"Authorization", true}, {"Proxy-Authorization", true}, {"X-Auth-Token", true}, {"x-csrf-TOKEN", true},
      {"Client-Secret", true}, {"X-Password", true}, {"X-Passwd", true}, {"pwd", true}, {"PHPSESSION", true},
      {"X-API_KEY", true}, {"apikey", true}, {"X-Access-Key", true}, {"private_key", true}, {"Credentials", true},
      {"X-Signature", true}, {"X-Jwt", true}, {"oauth_nonce", true}, {"X-Amz-Security-Token", true},
      {"x_amz_date", true}, {"X-Amz-Credential", true}, {"key", true}, {"KEY", true}, {"sig", true}, {"sid", true},
      {"code", true}, {"X-Key", true}, {"client_key", true}, {"php-sid", true}, {"X_SID", true},
      {"accessKey", true}, {"X-PrivateKey", true}, {"AWSAccessKeyId", true}, {"X-Tok-en", true}, {"Pass_Word", true},
      {"s-i-d", true}, {"hockey", false}, {"turkey_club", false},
      {"page", false}, {"keyword", false}, {"monkey", false}, {"keys", false}, {"sigma", false}, {"sidebar", false},
      {"zipcode", false}, {"codec", false}, {"Accept", false}, {"Cookies-Seen", false},
      {"X-\xC3\x83uth", false}, {"amz-date", false}, {"", false},
  };
  for (const auto& [name, credential] : names) {
    EXPECT_EQ(is_credential_name(name), credential) << name;
    EXPECT_EQ(is_sensitive_header_name(name), credential) << name;
    EXPECT_EQ(is_sensitive_query_name(name), credential) << name;
  }
  EXPECT_TRUE(is_sensitive_header_name("COOKIE"));
  EXPECT_TRUE(is_sensitive_header_name("Set-Cookie"));
  EXPECT_FALSE(is_sensitive_query_name("cookie"));  // only headers carry cookies
  EXPECT_TRUE(is_sensitive_query_name("acc%65ss%5Ftok%65n"));  // decoded before matching
  EXPECT_TRUE(is_sensitive_query_name("%6Bey"));
}

TEST(HarSanitize, UrlsKeepAllButCredentials) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://h/a?access_token=s3cr3t&page=2", "http://h/a?access_token=[REDACTED]&page=2"},
      {"http://h/a?page=2&API-KEY=k&x=1#frag?token=f&tab=2", "http://h/a?page=2&API-KEY=[REDACTED]&x=1#frag?token=[REDACTED]&tab=2"},
      {"http://h/a?token&&session=a=b&=v&Auth=", "http://h/a?token&&session=[REDACTED]&=v&Auth=[REDACTED]"},
      {"http://h/token?x=1", "http://h/token?x=1"},
      {"http://h/a", "http://h/a"},
      {"", ""},
      {"http://h/a?%70assword=p", "http://h/a?%70assword=[REDACTED]"},
      {"https://s3/b?X-Amz-Signature=ab&X-Amz-Credential=AK%2F1&keyword=k&monkey=m",
       "https://s3/b?X-Amz-Signature=[REDACTED]&X-Amz-Credential=[REDACTED]&keyword=k&monkey=m"},
      {"https://app/cb#access_token=at&token_type=bearer&state=s", "https://app/cb#access_token=[REDACTED]&token_type=[REDACTED]&state=s"},
      {"https://app/#/route?code=c&page=1", "https://app/#/route?code=[REDACTED]&page=1"},
      {"https://app/doc#section-2", "https://app/doc#section-2"},
      {"https://user:pass@h:8443/p?q=1", "https://[REDACTED]@h:8443/p?q=1"},
      {"http://tok@h/", "http://[REDACTED]@h/"},
      {"http://a@b:c@h/x@y?e=a@b", "http://[REDACTED]@h/x@y?e=a@b"},
      {"//u:p@h/p", "//[REDACTED]@h/p"},
      {"/login?next=/x@y&pwd=1", "/login?next=/x@y&pwd=[REDACTED]"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(url_with_credentials_redacted(url), expected) << url;
  EXPECT_EQ(form_with_credentials_redacted("user=ann&password=p%20w&remember=1&code="),
            "user=ann&password=[REDACTED]&remember=1&code=[REDACTED]");
}

// Every place of an entry that can hold a credential, next to values that must stay.
TEST(HarSanitize, EntryHidesEveryPlace) {
  TrafficEvent e = storage::testing::make_event(Uuid::random_v4(), "https://u:pw@h/a?sig=s1&page=1#jwt=j1");
  e.request.headers = {{":path", "/a?sig=s1&page=1"}, {"Referer", "https://h/prev?token=t1&page=2"}, {"X-Amz-Date", "d1"},
                       {"Accept", "*/*"}};
  e.request.query_params = {{"sig", "s1"}, {"page", "1"}};
  e.request.body = Body::loaded(std::string_view("user=ann&passwd=p1&keyword=k"));
  e.request.content_type = "application/x-www-form-urlencoded; charset=UTF-8";
  e.response->status_code = 302;
  e.response->headers = {{"Location", "https://app/cb?state=x#access_token=a1"}, {"Content-Type", "application/json"}};
  e.response->content_type = "text/plain";  // JSON is found by its text, whatever its type
  e.response->body = Body::loaded(std::string_view(R"({"access_token": "a2", "nested": [{"Client_Secret": {"x": 1}}], "monkey": "m"})"));

  const HarEntry clean = har_entry_from_event(e, true);
  EXPECT_EQ(clean.request.url, "https://[REDACTED]@h/a?sig=[REDACTED]&page=1#jwt=[REDACTED]");
  EXPECT_EQ(clean.request.headers,
            (std::vector<HarNameValue>{{":path", "/a?sig=[REDACTED]&page=1"},
                                       {"Referer", "https://h/prev?token=[REDACTED]&page=2"},
                                       {"X-Amz-Date", "[REDACTED]"},
                                       {"Accept", "*/*"}}));
  EXPECT_EQ(clean.request.query_string, (std::vector<HarNameValue>{{"sig", "[REDACTED]"}, {"page", "1"}}));
  EXPECT_EQ(clean.request.post_data->text, "user=ann&passwd=[REDACTED]&keyword=k");
  EXPECT_EQ(clean.response.redirect_url, "https://app/cb?state=x#access_token=[REDACTED]");
  EXPECT_EQ(clean.response.headers[0].value, clean.response.redirect_url);
  EXPECT_EQ(clean.response.content.text,
            R"({"access_token": "[REDACTED]", "nested": [{"Client_Secret": "[REDACTED]"}], "monkey": "m"})");

  // JSON as a lenient reader takes it: a byte order mark first, a raw tab inside a string.
  e.response->body = Body::loaded(std::string_view("\xEF\xBB\xBF{\"note\":\"a\tb\",\"accessKey\":\"k\tv\"}"));
  EXPECT_EQ(har_entry_from_event(e, true).response.content.text, "\xEF\xBB\xBF{\"note\":\"a\tb\",\"accessKey\":\"[REDACTED]\"}");

  // Body text that is neither a form nor JSON, and Base64 content, stay as captured.
  e.request.content_type = "text/plain";
  e.response->body = Body::loaded(storage::Bytes{0xff, 't', 'o', 'k', 'e', 'n', '='});
  const HarEntry other = har_entry_from_event(e, true);
  EXPECT_EQ(other.request.post_data->text, "user=ann&passwd=p1&keyword=k");
  EXPECT_EQ(other.response.content.text, "/3Rva2VuPQ==");
}

// An entry's time is the record's, and its timings add up to it as HAR 1.2 reads them (ssl inside
// connect, -1 left out, blocked holding the time no phase covers); a decrypted tunnel's set-up that
// came before the request is kept apart and added to nothing. Imported, the entry gives the record's
// phases back.
TEST(HarExportMapping, TimeIsTheRecordsAndTheTimingsAddUpToIt) {
  using storage::Timing;
  constexpr auto none = std::nullopt;
  struct Case {
    std::string name;
    std::optional<Timing> recorded;  // none: no response
    double time;
    HarTimings timings;
  };
  const Case cases[] = {
      // dns, connect, tls, send, wait, receive, total
      {"plain", Timing{none, 2, none, 4, 5, 6, 20}, 20, {3.0, -1.0, 2.0, 4, 5, 6, -1.0}},
      {"own handshake inside connect", Timing{1, 2, 3, 4, 5, 6, 21.5}, 21.5, {0.5, 1.0, 5.0, 4, 5, 6, 3.0, 2.0}},
      // 0.1 + 0.7 - 0.7 is not 0.1 in doubles: the record's own connect time is written beside.
      {"own handshake, sums that do not subtract back", Timing{none, 0.1, 0.7, 1, 1, 1, 5}, 5,
       {5 - (0.1 + 0.7 + 3), -1.0, 0.1 + 0.7, 1, 1, 1, 0.7, 0.1}},
      {"decrypted first, set-up before it", Timing{none, none, 142.5, 0.125, 0.5, 0.25, 1}, 1,
       {0.125, -1.0, -1.0, 0.125, 0.5, 0.25, -1.0, none, 142.5}},
      {"decrypted later", Timing{none, none, none, 0.125, 0.5, 0.25, 0.875}, 0.875,
       {-1.0, -1.0, -1.0, 0.125, 0.5, 0.25, -1.0}},
      {"upload read before it is sent", Timing{none, none, none, 21.25, 0.5, 0.25, 75.875}, 75.875,
       {53.875, -1.0, -1.0, 21.25, 0.5, 0.25, -1.0}},
      {"tunnel", Timing{none, none, none, none, none, none, 30.5}, 30.5,
       {30.5, -1.0, -1.0, 0, 0, 0, -1.0, none, none, {"send", "wait", "receive"}}},
      {"phases beyond the time", Timing{none, none, none, 1, 8, 1, 5}, 5, {-1.0, -1.0, -1.0, 1, 8, 1, -1.0}},
      {"no time recorded", Timing{none, 2, none, 4, 5, none, none}, -1, {-1.0, -1.0, 2.0, 4, 5, 0, -1.0, none, none, {"receive"}}},
      {"no response", none, 0, {-1.0, -1.0, -1.0, 0, 0, 0, -1.0, none, none, {"send", "wait", "receive"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficEvent e = storage::testing::make_event(Uuid::random_v4());
    if (c.recorded) e.response->timing = *c.recorded;
    else e.response.reset();
    HarEntry entry = har_entry_from_event(e, false);
    EXPECT_EQ(entry.time, c.time);
    EXPECT_EQ(entry.timings, c.timings);
    if (!c.recorded) continue;
    const TrafficEvent back = har_entry_to_traffic_event(std::move(entry), Uuid::random_v4());
    ASSERT_TRUE(back.response);
    EXPECT_EQ(back.response->timing, *c.recorded);
  }
}

// What cannot be written as a duration is not known: a negative or infinite phase; an unknown or
// empty server address is left out.
TEST(HarExportMapping, WritesOnlyKnownDurationsAndAddresses) {
  TrafficEvent e = storage::testing::make_event(Uuid::random_v4());
  e.response->timing = {std::nullopt, 2, std::nullopt, std::numeric_limits<double>::infinity(), 5, -4, 99};
  e.request.connection_info = storage::ConnectionInfo{"", std::nullopt, std::nullopt};
  HarEntry entry = har_entry_from_event(e, false);
  EXPECT_EQ(entry.timings, (HarTimings{92.0, -1.0, 2.0, 0.0, 5.0, 0.0, -1.0, std::nullopt, std::nullopt, {"send", "receive"}}));
  EXPECT_EQ(entry.time, 99.0);
  EXPECT_FALSE(entry.server_ip_address);
  e.request.connection_info->remote_addr = "127.0.0.1";
  EXPECT_EQ(har_entry_from_event(e, false).server_ip_address, "127.0.0.1");
  e.request.connection_info.reset();
  auto text = build_har_document({e}, false);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("serverIPAddress"), std::string::npos);
}

storage::Bytes zlib_coded(std::string_view text) {
  storage::Bytes out(compressBound(text.size()));
  uLongf size = out.size();
  EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6), Z_OK);
  out.resize(size);
  return out;
}

storage::Bytes brotli_coded(std::string_view text) {
  storage::Bytes out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// HAR holds bodies with their content codings undone: size is the decoded length, compression the
// bytes saved, bodySize the bytes on the wire. What does not decode is written as captured.
TEST(HarExportMapping, WritesCodedBodiesDecoded) {
  const std::string json = R"({"coded":true,"items":[1,2,3,4,5,6,7,8,9,10,1,2,3,4,5,6,7,8,9,10]})";
  const auto json_size = static_cast<std::int64_t>(json.size());
  TrafficEvent e = storage::testing::make_event(Uuid::random_v4());
  e.request.headers = {{"content-encoding", "deflate"}};
  e.request.body = Body::loaded(zlib_coded(json));
  // Two header lines name a stack: Brotli first, then deflate.
  const storage::Bytes brotli = brotli_coded(json);
  const storage::Bytes wire = zlib_coded(std::string_view(reinterpret_cast<const char*>(brotli.data()), brotli.size()));
  const auto wire_size = static_cast<std::int64_t>(wire.size());
  e.response->headers = {{"Content-Encoding", "br"}, {"content-encoding", "deflate"}};
  e.response->body = Body::loaded(wire);
  e.response->size_bytes = wire.size();

  HarEntry entry = har_entry_from_event(e, false);
  EXPECT_EQ(entry.request.post_data->text, json);
  EXPECT_EQ(entry.request.body_size, static_cast<std::int64_t>(e.request.body.size_bytes()));
  EXPECT_EQ(entry.response.content.text, json);
  EXPECT_FALSE(entry.response.content.encoding);
  EXPECT_FALSE(entry.response.content.comment);
  EXPECT_EQ(entry.response.content.size, json_size);
  EXPECT_EQ(entry.response.content.compression, json_size - wire_size);
  EXPECT_EQ(entry.response.body_size, wire_size);
  auto text = build_har_document({e}, false);
  ASSERT_TRUE(text);
  // Written in HAR's order: size, compression, mimeType.
  const std::size_t size_at = text->find("\"size\": " + std::to_string(json_size) + ",");
  const std::size_t compression_at = text->find("\"compression\": " + std::to_string(json_size - wire_size) + ",");
  ASSERT_NE(compression_at, std::string::npos);
  EXPECT_LT(size_at, compression_at);
  EXPECT_LT(compression_at, text->find("\"mimeType\"", size_at));

  // Read back, the body is the decoded text (an import takes HAR's text as it stands).
  auto events = parse_har_import(*text, Uuid::random_v4());
  ASSERT_TRUE(events);
  EXPECT_EQ((*events)[0].response->body, Body::loaded(std::string_view(json)));

  e.response->body = Body::loaded(std::string_view("not deflate at all"));
  entry = har_entry_from_event(e, false);
  EXPECT_EQ(entry.response.content.text, "not deflate at all");
  EXPECT_EQ(entry.response.content.size, wire_size);
  EXPECT_FALSE(entry.response.content.compression);
  ASSERT_TRUE(entry.response.content.comment);
  EXPECT_TRUE(entry.response.content.comment->starts_with("Not decoded (br, deflate): Invalid deflate data: "))
      << *entry.response.content.comment;

  // An imported body holds HAR's decoded text under the original header: written as it is.
  e.process_source = std::string(storage::kHarImportProcessSource);
  entry = har_entry_from_event(e, false);
  EXPECT_EQ(entry.response.content.text, "not deflate at all");
  EXPECT_FALSE(entry.response.content.comment);
}

// A body the store holds no bytes of keeps the size its file recorded: browsers leave the text out
// (or empty) for bodies they did not keep, while the coding header stays.
TEST(HarExportMapping, KeepsTheRecordedSizeOfABodyWithoutBytes) {
  const auto entry_with = [](const std::string& content, const std::string& coding) {
    return R"({"startedDateTime":"2024-01-02T03:04:05Z","time":1,"request":{"method":"GET","url":"https://h/",)"
           R"("httpVersion":"HTTP/2","cookies":[],"headers":[],"queryString":[],"headersSize":-1,"bodySize":0},)"
           R"("response":{"status":200,"statusText":"","httpVersion":"HTTP/2","cookies":[],)"
           R"("headers":[{"name":"content-encoding","value":")" + coding + R"("}],"content":)" + content +
           R"(,"redirectURL":"","headersSize":-1,"bodySize":120},"cache":{},"timings":{"send":0,"wait":1,"receive":0}})";
  };
  const std::pair<std::string, std::string> cases[] = {
      {R"({"size":331,"mimeType":"text/css"})", "br"},
      {R"({"size":331,"mimeType":"text/css","text":""})", "gzip"},
      {R"({"size":331,"mimeType":"text/css","text":""})", "deflate, br"},
      {R"({"size":331,"mimeType":"text/css","text":""})", ""},
  };
  for (const auto& [content, coding] : cases) {
    SCOPED_TRACE(content + " " + coding);
    const std::string file = R"({"log":{"version":"1.2","creator":{"name":"b","version":"1"},"entries":[)" +
                             entry_with(content, coding) + "]}}";
    auto events = parse_har_import(file, Uuid::random_v4());
    ASSERT_TRUE(events) << events.error().message;
    EXPECT_EQ((*events)[0].response->size_bytes, 331u);
    const HarEntry exported = har_entry_from_event((*events)[0], false);
    EXPECT_EQ(exported.response.content.size, 331);
    EXPECT_FALSE(exported.response.content.compression);
    EXPECT_FALSE(exported.response.content.comment);
  }
}

TEST(HarExportDocument, IsAValidDocumentThatReadsBack) {
  auto empty = build_har_document({}, false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{\n  \"log\": {\n    \"version\": \"1.2\",\n    \"creator\": {\n      \"name\": \"Norvanta Desktop\",\n"
                    "      \"version\": \"1.0.0\"\n    },\n    \"entries\": []\n  }\n}");

  const TrafficEvent e = full_event(Uuid::random_v4());
  auto text = build_har_document({e, e}, false);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("null"), std::string::npos);
  EXPECT_EQ(text->find("private note"), std::string::npos);
  auto read = har_file_from_json(*text);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->log.entries.size(), 2u);
  EXPECT_EQ(read->log.entries[0], har_entry_from_event(e, false));
  // Without credentials to hide, both forms are the same document.
  const TrafficEvent bare = storage::testing::make_event(Uuid::random_v4());
  EXPECT_EQ(*build_har_document({bare}, true), *build_har_document({bare}, false));
}

// Reading the whole session back: export, import into a new session, export again.
TEST(HarExportDocument, ExportImportExportGivesTheSameEntries) {
  storage::testing::TrafficDatabase store;
  const Uuid first = store.add_session();
  TrafficEvent a = full_event(first);
  TrafficEvent b = storage::testing::make_event(first, "http://plain.example:8080/x");
  b.request.timestamp = at("2024-05-06T07:08:10Z");
  b.response.reset();
  b.error_state = storage::ErrorState::TransportFailure;
  TrafficEvent c = storage::testing::make_event(first, "https://bin.example/");
  c.request.timestamp = at("2024-05-06T07:08:11Z");
  c.response->body = Body::loaded(storage::Bytes{0x00, 0xff, 0x80});
  c.response->timing.total_ms = std::numeric_limits<double>::infinity();
  // A tunnel the proxy decrypted, one whose client left before the answer, one cut mid-response.
  TrafficEvent d = storage::testing::make_event(first, "https://tunnel.example:443");
  d.request.method = "CONNECT";
  d.request.timestamp = at("2024-05-06T07:08:12Z");
  d.response->status_code = 0;
  d.response->status_text = "HTTPS tunnel";
  d.response->headers.clear();
  d.response->content_type.reset();
  d.response->body = Body::unavailable("The tunnel was decrypted; its requests are recorded as exchanges of their own.");
  d.response->size_bytes = 0;
  TrafficEvent f = storage::testing::make_event(first, "http://plain.example:8080/slow");
  f.request.timestamp = at("2024-05-06T07:08:13Z");
  f.response.reset();
  f.errors = {"The client closed the connection before the response arrived."};
  f.error_state = storage::ErrorState::TransportFailure;
  TrafficEvent g = storage::testing::make_event(first, "http://plain.example:8080/cut");
  g.request.timestamp = at("2024-05-06T07:08:14Z");
  g.errors = {"connection to plain.example:8080 was reset", "a second text"};
  g.error_state = storage::ErrorState::TransportFailure;
  for (const auto* event : {&c, &a, &b, &d, &f, &g}) store.save(*event);

  auto exported = load_session_events_for_export(store.db, first);
  ASSERT_TRUE(exported);
  auto text = build_har_document(*exported, false);
  ASSERT_TRUE(text);

  const Uuid second = store.add_session();
  auto events = parse_har_import(*text, second);
  ASSERT_TRUE(events) << events.error().message;
  auto stored = store_har_import(store.db, second, *events);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->session.metadata.request_count, 6u);
  EXPECT_EQ(stored->session.metadata.error_count, 3u);

  auto again = load_session_events_for_export(store.db, second);
  ASSERT_TRUE(again);
  // Each record comes back with its outcome: response or none, state, error texts, a tunnel's note.
  const std::vector<const TrafficEvent*> originals{&a, &b, &c, &d, &f, &g};
  ASSERT_EQ(again->size(), originals.size());
  for (std::size_t i = 0; i < originals.size(); ++i) {
    const TrafficEvent& original = *originals[i];
    const TrafficEvent& copy = (*again)[i];
    SCOPED_TRACE(original.request.url);
    EXPECT_EQ(copy.request.url, original.request.url);
    EXPECT_EQ(copy.error_state, original.error_state);
    EXPECT_EQ(copy.errors, original.errors);
    ASSERT_EQ(copy.response.has_value(), original.response.has_value());
    if (!copy.response) continue;
    EXPECT_EQ(copy.response->status_code, original.response->status_code);
    EXPECT_EQ(copy.response->status_text, original.response->status_text);
    // Its times too, but for a total no JSON number can hold.
    if (std::isfinite(original.response->timing.total_ms.value_or(0))) {
      EXPECT_EQ(copy.response->timing, original.response->timing);
    }
    if (original.request.method == "CONNECT") {
      EXPECT_EQ(copy.response->body, original.response->body);
    }
  }
  auto text_again = build_har_document(*again, false);
  ASSERT_TRUE(text_again);
  auto entries = har_file_from_json(*text).value().log.entries;
  auto entries_again = har_file_from_json(*text_again).value().log.entries;
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].request.url, a.request.url);  // request-time order
  EXPECT_EQ(entries[5].response.error, "connection to plain.example:8080 was reset\na second text");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The comment names where an event came from; the import marks its own.
    EXPECT_EQ(entries_again[i].comment, "HAR Import");
    entries_again[i].comment = entries[i].comment;
    EXPECT_EQ(entries_again[i], entries[i]) << i;
  }
}

TEST(HarExportSession, ReadsEventsWithOneStartTimeOnceEach) {
  storage::testing::TrafficDatabase store;
  const Uuid session = store.add_session();
  const Uuid other = store.add_session();
  std::set<Uuid> ids;
  for (int i = 0; i < 1000; ++i) {
    TrafficEvent e = storage::testing::make_event(i % 10 == 0 ? other : session);
    e.request.timestamp = at("2024-01-01T00:00:00Z");
    if (e.session_id == session) ids.insert(e.id);
    store.save(e);
  }
  auto events = load_session_events_for_export(store.db, session);
  ASSERT_TRUE(events);
  std::set<Uuid> exported;
  for (const auto& e : *events) exported.insert(e.id);
  EXPECT_EQ(events->size(), ids.size());
  EXPECT_EQ(exported, ids);

  auto none = load_session_events_for_export(store.db, Uuid::random_v4());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(HarExportSession, RepeatsNothingWhileEventsArrive) {
  storage::testing::TrafficDatabase store;
  const Uuid session = store.add_session();
  for (int i = 0; i < 1200; ++i) {
    TrafficEvent e = storage::testing::make_event(session);
    e.request.timestamp = at("2024-01-01T00:00:00Z") + std::chrono::milliseconds(i % 7);
    store.save(e);
  }
  std::atomic<bool> done = false;
  std::thread capture([&] {
    int i = 0;
    while (!done.load() || i < 20) {
      TrafficEvent e = storage::testing::make_event(session);
      e.request.timestamp = at("2024-01-01T00:00:00Z") + std::chrono::milliseconds(i++ % 9);
      ASSERT_TRUE(storage::save_traffic_event(store.db, e));
    }
  });
  auto events = load_session_events_for_export(store.db, session);
  done = true;
  capture.join();
  ASSERT_TRUE(events);
  std::set<Uuid> unique;
  for (const auto& e : *events) unique.insert(e.id);
  EXPECT_EQ(unique.size(), events->size());
  EXPECT_GE(events->size(), 1200u);
  for (std::size_t i = 1; i < events->size(); ++i)
    EXPECT_LE((*events)[i - 1].request.timestamp, (*events)[i].request.timestamp);
}

}  // namespace
}  // namespace norvanta::har
