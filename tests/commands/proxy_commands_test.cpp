#include "command_fixture.hpp"
#include "proxy/spool_room.hpp"
#include "storage/traffic_loader.hpp"
#include "storage/traffic_query.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "tls/ca.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace norvanta::commands {
namespace {

using norvanta::testing::eventually;
using norvanta::testing::run_process;

class ProxyCommandsTest : public testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    session_id_ = new_session("recorded");
  }
  testing::CommandAnswer start(const std::string& session_id, bool inspect = false) {
    return call("start_proxy", Json{{"port", 0}, {"sessionId", session_id}, {"enableHttpsInspection", inspect}});
  }
  static Json status(const char* state, const std::string& address = "") {
    Json out = {{"state", state}};
    if (!address.empty()) out["address"] = address;
    return out;
  }
  std::uint64_t recorded_requests() {
    auto session = storage::find_session(state_->db, *Uuid::parse(session_id_));
    return session ? session->metadata.request_count : 0;
  }

  std::string session_id_;
};

TEST_F(ProxyCommandsTest, StartRefusesIdsThatNameNoSession) {
  EXPECT_EQ(ok("get_proxy_status"), status("STOPPED"));
  struct Case {
    std::string id;
    CommandError error;
  } cases[] = {
      {"not-a-uuid", {"That request or session could not be found.", "invalid UUID: not-a-uuid"}},
      {Uuid::random_v4().to_string(), {"Could not start the proxy.", "not found"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure("start_proxy", {{"port", 0}, {"sessionId", c.id}, {"enableHttpsInspection", false}}), c.error)
        << c.id;
  }
  EXPECT_EQ(ok("get_proxy_status"), status("STOPPED"));
}

TEST_F(ProxyCommandsTest, LifecycleWithItsRefusals) {
  auto not_running = [](const char* message) { return CommandError{message, "the proxy is not running"}; };
  EXPECT_EQ(failure("stop_proxy"), not_running("Could not stop the proxy."));
  EXPECT_EQ(failure("pause_proxy"), not_running("Could not pause the proxy."));
  EXPECT_EQ(failure("resume_proxy"), not_running("Could not resume the proxy."));

  // Inspection asked for without a certificate authority: the proxy runs without it.
  auto started = start(session_id_, true);
  ASSERT_TRUE(started.ok()) << started.body.dump();
  auto address = started.body.at("address").get<std::string>();
  EXPECT_TRUE(address.starts_with("127.0.0.1:"));
  EXPECT_NE(address, "127.0.0.1:0");
  EXPECT_EQ(started.body, status("RUNNING", address));
  EXPECT_EQ(ok("get_proxy_status"), started.body);

  EXPECT_EQ(failure("start_proxy", {{"port", 0}, {"sessionId", session_id_}, {"enableHttpsInspection", false}}),
            (CommandError{"Could not start the proxy.", "the proxy is already running"}));

  EXPECT_EQ(ok("pause_proxy"), nullptr);
  EXPECT_EQ(ok("get_proxy_status"), status("PAUSED", address));
  EXPECT_EQ(ok("resume_proxy"), nullptr);
  EXPECT_EQ(ok("get_proxy_status"), started.body);

  // Traffic through the started proxy lands in the chosen session.
  run_process({"/usr/bin/curl", "-q", "-s", "-o", "/dev/null", "--max-time", "10", "-x", "http://" + address,
               "http://127.0.0.1:" + std::to_string(norvanta::testing::closed_loopback_port()) + "/unreachable"});
  EXPECT_EQ(ok("stop_proxy"), nullptr);
  EXPECT_EQ(ok("get_proxy_status"), status("STOPPED"));
  // The exchange is handed over after curl has its answer and stored on the sink's writer thread.
  ASSERT_TRUE(eventually([&] { return recorded_requests() > 0; }));
  auto session = storage::find_session(state_->db, *Uuid::parse(session_id_));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->metadata.request_count, 1u);
  EXPECT_EQ(session->metadata.error_count, 1u);
}

// The session the proxy records into is not deleted while it runs (paused or not), so no exchange
// vanishes; once stopped it can go. An exchange the writer cannot store is counted in the
// diagnostics with its error.
TEST_F(ProxyCommandsTest, TheRecordingSessionIsNotDeletedWhileTheProxyRuns) {
  const std::string other = new_session("other");
  auto started = start(session_id_);
  ASSERT_TRUE(started.ok()) << started.body.dump();
  const std::string proxy = "http://" + started.body.at("address").get<std::string>();
  const std::string target = "http://127.0.0.1:" + std::to_string(norvanta::testing::closed_loopback_port()) + "/x";
  const auto send = [&] {
    run_process({"/usr/bin/curl", "-q", "-s", "-o", "/dev/null", "--max-time", "10", "-x", proxy, target});
  };
  send();
  ASSERT_TRUE(eventually([&] { return recorded_requests() == 1; }));

  const CommandError refused{"Stop the proxy before deleting the session it records into.",
                             "the proxy records into session " + session_id_};
  EXPECT_EQ(failure("delete_session", {{"id", session_id_}}), refused);
  EXPECT_EQ(failure("clear_sessions"), refused);
  EXPECT_EQ(ok("pause_proxy"), nullptr);
  EXPECT_EQ(failure("delete_session", {{"id", session_id_}}), refused);
  EXPECT_EQ(ok("resume_proxy"), nullptr);
  // Another session goes.
  EXPECT_EQ(ok("delete_session", {{"id", other}}), nullptr);

  // Nothing was lost: the next exchange is stored too, and nothing failed.
  send();
  ASSERT_TRUE(eventually([&] { return recorded_requests() == 2; }));
  EXPECT_EQ(ok("list_sessions").size(), 1u);
  EXPECT_EQ(ok("get_diagnostics")["capture_failure_count"], 0);

  // A session removed behind the program's back (another connection) refuses the next exchange:
  // it is counted, with its error, instead of vanishing.
  {
    auto connection = state_->db.lock();
    ASSERT_TRUE(connection->execute("DELETE FROM sessions WHERE id = '" + session_id_ + "'"));
  }
  send();
  ASSERT_TRUE(eventually([&] { return ok("get_diagnostics")["capture_failure_count"] == 1; }));
  const std::string last_error = ok("get_diagnostics")["capture_last_error"];
  EXPECT_TRUE(last_error.starts_with("Norvanta: failed to persist traffic event ")) << last_error;
  EXPECT_NE(last_error.find("FOREIGN KEY constraint failed"), std::string::npos) << last_error;

  EXPECT_EQ(ok("stop_proxy"), nullptr);
  const std::string next = new_session("next");
  EXPECT_EQ(ok("delete_session", {{"id", next}}), nullptr);
  EXPECT_EQ(ok("clear_sessions"), nullptr);
}

TEST_F(ProxyCommandsTest, InspectionPreferenceAndExclusionsKeepWhatWasGiven) {
  EXPECT_EQ(ok("is_https_inspection_enabled"), false);
  EXPECT_EQ(ok("set_https_inspection_enabled", {{"enabled", true}}), nullptr);
  EXPECT_EQ(ok("is_https_inspection_enabled"), true);

  EXPECT_EQ(ok("get_https_exclusions"), Json::array());
  Json patterns = Json::array({"*.Example.COM", "", "api.test", "api.test"});
  EXPECT_EQ(ok("set_https_exclusions", {{"patterns", patterns}}), nullptr);
  EXPECT_EQ(ok("get_https_exclusions"), patterns);
}

// A loopback TCP server that closes every connection at once: no TLS, no HTTP.
class ClosingServer {
 public:
  ClosingServer() {
    accept_next();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ClosingServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept_next() {
    acceptor_.async_accept([this](boost::system::error_code error, boost::asio::ip::tcp::socket) {
      if (!error) accept_next();
    });
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::address_v4::loopback(), 0}};
  std::thread thread_;
};

// An origin that takes connections and reads nothing from them until it goes (its sockets take
// 64 KiB at most): an upload to it fills the sockets and then waits.
class SilentOrigin {
 public:
  SilentOrigin() {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(65536));  // the accepted sockets' too
    acceptor_.bind(endpoint);
    acceptor_.listen();
    accept_next();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentOrigin() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept_next() {
    acceptor_.async_accept([this](boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
      if (error) return;
      held_.push_back(std::move(socket));
      accept_next();
    });
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::vector<boost::asio::ip::tcp::socket> held_;
  std::thread thread_;
};

// An upload of 64 MiB through the proxy at `proxy_address` to `origin_port`, sent from a thread of
// its own for as long as the proxy takes it; its client resets the connection when it goes.
class UploadThatWaits {
 public:
  UploadThatWaits(const std::string& proxy_address, std::uint16_t origin_port) {
    const auto colon = proxy_address.rfind(':');
    socket_.connect({boost::asio::ip::make_address(proxy_address.substr(0, colon)),
                     static_cast<std::uint16_t>(std::stoi(proxy_address.substr(colon + 1)))});
    sender_ = std::thread([this, origin_port] {
      const std::string origin = "127.0.0.1:" + std::to_string(origin_port);
      const std::string head = "POST http://" + origin + "/upload HTTP/1.1\r\nHost: " + origin +
                               "\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
      boost::system::error_code error;
      boost::asio::write(socket_, boost::asio::buffer(head), error);
      const std::string piece(1 << 16, 'u');
      for (std::size_t sent = 0; sent < kSize && !error; sent += piece.size()) {
        boost::asio::write(socket_, boost::asio::buffer(piece), error);
      }
    });
  }
  ~UploadThatWaits() {
    ::shutdown(socket_.native_handle(), SHUT_WR);  // the blocked sender gives up
    sender_.join();
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

 private:
  static constexpr std::size_t kSize = 64 << 20;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::thread sender_;
};

// The disk room for set-aside uploads is the program's, not a run's: an upload of the first run
// holds all of it (a bound of 8 MiB here) across a stop and a start, so an upload of the second
// run waits with none of it; once the first upload's client leaves, the second takes the room the
// first gave back, and never more than the bound.
TEST_F(ProxyCommandsTest, SetAsideUploadsShareOneRoomAcrossAStopAndAStart) {
  constexpr std::uint64_t kBound = 8 << 20;
  state_->spool_room = std::make_shared<proxy::SpoolRoom>(dir_.path(), kBound);
  const auto& room = *state_->spool_room;
  // Full, but for less than a piece that would not fit.
  const auto full = [&] { return room.taken() <= kBound && room.taken() > kBound - (1 << 20); };
  SilentOrigin origin;
  const auto address = [](const testing::CommandAnswer& started) { return started.body.at("address").get<std::string>(); };
  auto first_run = start(session_id_);
  ASSERT_TRUE(first_run.ok()) << first_run.body.dump();
  auto first = std::make_unique<UploadThatWaits>(address(first_run), origin.port());
  ASSERT_TRUE(eventually(full)) << room.taken();

  EXPECT_EQ(ok("stop_proxy"), nullptr);
  auto second_run = start(session_id_);
  ASSERT_TRUE(second_run.ok()) << second_run.body.dump();
  UploadThatWaits second(address(second_run), origin.port());
  first.reset();
  const auto failed_exchanges = [&] {
    auto session = storage::find_session(state_->db, *Uuid::parse(session_id_));
    return session ? session->metadata.error_count : 0;
  };
  ASSERT_TRUE(eventually([&] { return failed_exchanges() == 1; })) << "the first upload went on after its client left";
  EXPECT_TRUE(eventually(full)) << "the second run set aside elsewhere: " << room.taken();
}

TEST_F(ProxyCommandsTest, InspectionUsesTheApplicationsAuthorityOrRefusesToStart) {
  // Authority files that do not load: the proxy does not start.
  std::filesystem::create_directories(state_->ca_manager->tls_dir());
  std::ofstream(state_->ca_manager->ca_cert_path()) << "not a certificate";
  std::ofstream(state_->ca_manager->ca_key_path()) << "not a key";
  auto expected_detail = tls::display_tls_error(tls::CaManager(dir_.path()).load_ca().error());
  EXPECT_EQ(failure("start_proxy", {{"port", 0}, {"sessionId", session_id_}, {"enableHttpsInspection", true}}),
            (CommandError{"HTTPS inspection is not configured.", expected_detail}));
  EXPECT_EQ(ok("get_proxy_status"), status("STOPPED"));

  // With the authority the tunnel is decrypted: curl accepts the leaf, and a destination that
  // speaks no TLS makes the origin side fail, which the CONNECT record reports.
  ASSERT_TRUE(state_->ca_manager->delete_ca_files());
  ASSERT_TRUE(state_->ca_manager->generate_ca());
  ClosingServer destination;
  auto started = start(session_id_, true);
  ASSERT_TRUE(started.ok()) << started.body.dump();
  auto proxy_url = "http://" + started.body.at("address").get<std::string>();
  auto target = "https://localhost:" + std::to_string(destination.port()) + "/x";
  run_process({"/usr/bin/curl", "-q", "-s", "-o", "/dev/null", "--max-time", "10", "--cacert",
               state_->ca_manager->ca_cert_path().string(), "-x", proxy_url, target});
  const auto session_id = *Uuid::parse(session_id_);
  ASSERT_TRUE(eventually([&] { return recorded_requests() > 0; }));
  auto page = storage::query_traffic_events(state_->db, session_id, {}, storage::TrafficSortField::Timestamp, false,
                                            0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->events.size(), 1u);
  auto connect = storage::load_traffic_event(state_->db, page->events[0].id);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->request.method, "CONNECT");
  ASSERT_TRUE(connect->response);
  auto* reason = std::get_if<storage::UnavailableBody>(&connect->response->body.value);
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->reason.starts_with("upstream TLS validation failed: ")) << reason->reason;
}

}  // namespace
}  // namespace norvanta::commands
