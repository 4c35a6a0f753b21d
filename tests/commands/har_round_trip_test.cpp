// A session's own HAR export, imported again, tells the same story: traffic captured for real by
// the proxy `start_proxy` runs (a wss:// WebSocket and an exchange in decrypted tunnels, a tunnel of
// plain HTTP, a tunnel relayed blind, an origin that refuses, a client that leaves before the
// answer), exported and imported through the commands as the interface calls them, lists, counts
// and analyses like the original, and keeps every record's time and phases.

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "proxy/proxy_harness.hpp"
#include "proxy/websocket_client.hpp"
#include "support/environment.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <future>
#include <map>
#include <set>

namespace norvanta::commands {
namespace {

using namespace std::chrono_literals;
using proxy::testing::LocalOrigin;
using proxy::testing::OriginRequest;
using proxy::testing::ok_reply;
using boost::asio::ip::tcp;
namespace ssl = boost::asio::ssl;

class HarRoundTrip : public testing::CommandFixture {
 protected:
  void start_proxy(bool inspect) {
    auto status = ok("start_proxy", Json{{"port", 0}, {"sessionId", session_id}, {"enableHttpsInspection", inspect}});
    proxy_url = "http://" + status["address"].get<std::string>();
    const std::string address = status["address"];
    proxy_port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }

  proxy::testing::ProcessResult curl(std::vector<std::string> args, std::string max_time = "20") {
    std::vector<std::string> argv{"/usr/bin/curl", "-q", "-sS", "-o", "/dev/null", "--max-time", max_time, "-x", proxy_url};
    argv.insert(argv.end(), args.begin(), args.end());
    return proxy::testing::run_process(argv);
  }

  // A wss:// conversation through CONNECT and TLS with the program's authority: a text and the
  // close, each echoed.
  void wss_conversation() {
    proxy::testing::RawClient client(proxy_port);
    const auto authority = secure.authority();
    client.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    ASSERT_EQ(client.read_exactly(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    ssl::context trust(ssl::context::tls_client);
    trust.load_verify_file(state_->ca_manager->ca_cert_path().string());
    ssl::stream<tcp::socket&> tls(client.socket(), trust);
    tls.set_verify_mode(ssl::verify_peer);
    SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
    tls.handshake(ssl::stream_base::client);
    using namespace proxy::testing;
    write(tls, upgrade_request("/chat", authority));
    ASSERT_TRUE(read_head(tls).starts_with("HTTP/1.1 101 "));
    EXPECT_EQ(round_trip(tls, norvanta::testing::client_frame(0x81, "hi"), 4), norvanta::testing::server_frame(0x81, "hi"));
    EXPECT_EQ(round_trip(tls, norvanta::testing::client_frame(0x88, "\x03\xe8"), 4),
              norvanta::testing::server_frame(0x88, "\x03\xe8"));
  }

  Json events_of(const std::string& session) {
    return ok("list_traffic_events", {{"args", {{"session_id", session}, {"filter_text", ""}, {"sort_field", "timestamp"},
                                                {"sort_direction", "asc"}, {"offset", 0}, {"limit", 100}}}});
  }
  // Every event of a session in full, in request-time order.
  std::vector<Json> records_of(const std::string& session) {
    std::vector<Json> records;
    const Json listed = events_of(session);
    for (const auto& row : listed["events"]) records.push_back(ok("get_traffic_event", {{"id", row["id"]}}));
    return records;
  }
  bool recorded_as_failed(const std::string& path) {
    for (const auto& record : records_of(session_id))
      if (record["request"]["url"].get<std::string>().ends_with(path)) return record["error_state"] == "TRANSPORT_FAILURE";
    return false;
  }

  // The figures Performance shows and the titles Diagnosis gives for a session.
  std::map<std::string, Json> counts_of(const std::string& session) {
    const Json summary = ok("get_performance_summary", {{"query", {{"session_id", session}}}});
    std::map<std::string, Json> counts;
    for (const char* key : {"total_requests", "successful_requests", "failed_requests", "in_flight_requests"})
      counts[key] = summary[key];
    const Json metadata = ok("get_session", {{"id", session}})["metadata"];
    counts["request_count"] = metadata["request_count"];
    counts["error_count"] = metadata["error_count"];
    return counts;
  }
  std::set<std::string> finding_titles(const std::string& session) {
    std::set<std::string> titles;
    for (const auto& finding : ok("analyze_session", {{"sessionId", session}})) titles.insert(finding["title"]);
    return titles;
  }

  proxy::testing::ThrowawayCertificate certificate;
  norvanta::testing::ScopedEnvironment extra_roots{std::string(tls::kExtraCaFileVariable), certificate.cert};
  LocalOrigin secure{certificate, [](const OriginRequest& request, bool&) {
                       if (request.parsed.target == "/chat") return proxy::testing::websocket_upgrade_reply(request);
                       return ok_reply("secure", "Content-Type: text/plain\r\nCache-Control: no-store\r\n");
                     }};
  // The client leaves /slow before its answer: the origin answers only once the test says so.
  std::promise<void> slow_may_answer;
  std::shared_future<void> slow_released = slow_may_answer.get_future().share();
  LocalOrigin plain{[released = slow_released](const OriginRequest& request, bool&) {
    if (request.parsed.target == "/slow") released.wait_for(30s);
    return ok_reply("plain", "Content-Type: text/plain\r\nCache-Control: no-store\r\n");
  }};
  std::string session_id;
  std::string proxy_url;
  std::uint16_t proxy_port = 0;
};

TEST_F(HarRoundTrip, TheImportedCopyCountsAndAnalysesLikeTheOriginal) {
  ASSERT_TRUE(state_->ca_manager->generate_ca());
  boost::asio::io_context io;
  tcp::acceptor closed_port(io);
  const auto refused = proxy::testing::listen_on_loopback(closed_port);
  closed_port.close();
  session_id = ok("create_session", Json{{"name", "round trip"}})["id"];

  start_proxy(true);
  wss_conversation();
  const auto ca = state_->ca_manager->ca_cert_path().string();
  EXPECT_EQ(curl({"--cacert", ca, secure.url("/fine")}).exit_code, 0);
  EXPECT_EQ(curl({"-p", plain.url("/plain")}).exit_code, 0);
  EXPECT_EQ(curl({plain.url("/slow")}, "1").exit_code, 28);  // the client gives up first
  // Only then may the origin answer: an answer that came first would make the exchange a success.
  EXPECT_TRUE(norvanta::testing::eventually([&] { return recorded_as_failed("/slow"); }, 15s));
  slow_may_answer.set_value();
  curl({"http://127.0.0.1:" + std::to_string(refused) + "/refused"});  // answered 502 by the proxy
  ok("stop_proxy");
  start_proxy(false);
  EXPECT_EQ(curl({"--cacert", certificate.cert, secure.url("/blind")}).exit_code, 0);
  // The wss and https tunnels with their exchanges, the plain tunnel with its request, /slow,
  // /refused and the blind tunnel.
  ASSERT_TRUE(norvanta::testing::eventually([&] { return events_of(session_id)["total"] == 9; }, 15s));
  ok("stop_proxy");

  // The tunnels were completed, and the wss:// handshake was recorded as one.
  int completed_tunnels = 0;
  const Json listed = events_of(session_id);
  for (const auto& row : listed["events"]) {
    const Json event = ok("get_traffic_event", {{"id", row["id"]}});
    if (event["request"]["method"] == "CONNECT" && event["error_state"] == "NONE") ++completed_tunnels;
    if (event["request"]["url"].get<std::string>().ends_with("/chat")) {
      EXPECT_EQ(event["protocol"], "WEB_SOCKET");
    }
  }
  EXPECT_EQ(completed_tunnels, 4);

  const auto original_counts = counts_of(session_id);
  EXPECT_EQ(original_counts.at("total_requests"), 9);
  EXPECT_EQ(original_counts.at("failed_requests"), 2);  // /slow, whose client left, and /refused
  const auto original_titles = finding_titles(session_id);
  EXPECT_TRUE(original_titles.contains("Connection establishment issue on GET /refused")) << ::testing::PrintToString(original_titles);

  const Json document = ok("export_session_har", {{"sessionId", session_id}, {"sanitize", false}});
  const Json imported = ok("import_har", {{"harJson", document}});
  const std::string copy = imported["session"]["id"];
  EXPECT_EQ(imported["imported_count"], 9);
  EXPECT_EQ(counts_of(copy), original_counts);
  EXPECT_EQ(finding_titles(copy), original_titles);
}

// The copy gives back every record's time and phases exactly: a decrypted tunnel's first request,
// which keeps the tunnel's TLS set-up made before it, and a later one on the same tunnel; an upload
// its client sends slowly; the tunnels themselves, decrypted and blind.
TEST_F(HarRoundTrip, TheImportedCopyKeepsEveryRecordsTimes) {
  ASSERT_TRUE(state_->ca_manager->generate_ca());
  session_id = ok("create_session", Json{{"name", "times"}})["id"];
  norvanta::testing::TempDir files;
  const auto upload = files.path() / "upload.bin";
  std::ofstream(upload, std::ios::binary) << std::string(384 * 1024, 'u');

  start_proxy(true);
  const auto ca = state_->ca_manager->ca_cert_path().string();
  EXPECT_EQ(curl({"--cacert", ca, secure.url("/first"), "-o", "/dev/null", secure.url("/second")}).exit_code, 0);
  EXPECT_EQ(curl({"--cacert", ca, "--limit-rate", "1M", "--data-binary", "@" + upload.string(), secure.url("/upload")})
                .exit_code,
            0);
  ok("stop_proxy");
  start_proxy(false);
  EXPECT_EQ(curl({"--cacert", certificate.cert, secure.url("/blind")}).exit_code, 0);
  // Two decrypted tunnels with their three exchanges, and the blind tunnel.
  ASSERT_TRUE(norvanta::testing::eventually([&] { return events_of(session_id)["total"] == 6; }, 15s));
  ok("stop_proxy");

  const auto originals = records_of(session_id);
  std::map<std::string, Json> timing_of;
  for (const auto& record : originals) timing_of[record["request"]["url"]] = record["response"]["timing"];
  // The first request of a tunnel keeps its set-up, and no connect time of its own; a later one neither.
  EXPECT_TRUE(timing_of.at(secure.url("/first"))["tls_ms"].is_number());
  EXPECT_TRUE(timing_of.at(secure.url("/first"))["connect_ms"].is_null());
  EXPECT_TRUE(timing_of.at(secure.url("/second"))["tls_ms"].is_null());
  EXPECT_TRUE(timing_of.at(secure.url("/upload"))["tls_ms"].is_number());
  for (const auto& request : secure.requests()) {
    if (request.parsed.target == "/upload") {
      EXPECT_EQ(request.body.size(), 384u * 1024);
    }
  }

  const Json document = ok("export_session_har", {{"sessionId", session_id}, {"sanitize", false}});
  const std::string copy = ok("import_har", {{"harJson", document}})["session"]["id"];
  const auto copies = records_of(copy);
  ASSERT_EQ(copies.size(), originals.size());
  for (std::size_t i = 0; i < originals.size(); ++i) {
    SCOPED_TRACE(originals[i]["request"]["url"].get<std::string>());
    EXPECT_EQ(copies[i]["request"]["method"], originals[i]["request"]["method"]);
    EXPECT_EQ(copies[i]["request"]["url"], originals[i]["request"]["url"]);
    EXPECT_EQ(copies[i]["response"]["timing"], originals[i]["response"]["timing"]);
  }
}

}  // namespace
}  // namespace norvanta::commands
