#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "storage/session_repository.hpp"
#include "storage/traffic_loader.hpp"
#include "storage/traffic_query.hpp"
#include "support/temp_dir.hpp"
#include "tls/ca.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace norvanta::commands {
namespace {

class ProxyCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = new_app_state(dir_.path(), pool_.get_executor());
    ASSERT_TRUE(state) << state.error();
    state_ = *state;
    auto session = storage::insert_session(state_->db, "recorded");
    ASSERT_TRUE(session);
    session_id_ = session->id.to_string();
  }
  void TearDown() override {
    (void)state_->proxy_controller->stop_running_proxy();
    pool_.join();
  }

  // Runs a command on the desktop road with its argument object.
  CommandOutcome run(std::string_view name, const Json& args = Json::object()) {
    const CommandEntry* entry = command_table().find(name);
    EXPECT_NE(entry, nullptr) << name;
    auto invocation = entry->bind_keys(state_.get(), args);
    EXPECT_TRUE(invocation) << (invocation ? "" : invocation.error());
    if (entry->asynchronous) {
      return boost::asio::co_spawn(pool_, invocation->run_async(), boost::asio::use_future).get();
    }
    return invocation->run();
  }
  CommandOutcome start(const std::string& session_id, bool inspect = false) {
    return run("start_proxy", Json{{"port", 0}, {"sessionId", session_id}, {"enableHttpsInspection", inspect}});
  }
  static std::string text(const CommandOutcome& outcome) { return to_json_text(*outcome); }

  norvanta::testing::TempDir dir_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<AppState> state_;
  std::string session_id_;
};

TEST_F(ProxyCommandsTest, StartRefusesIdsThatNameNoSession) {
  EXPECT_EQ(text(run("get_proxy_status")), R"({"state":"STOPPED"})");
  struct Case {
    std::string id;
    CommandError error;
  } cases[] = {
      {"not-a-uuid", {"That request or session could not be found.", "invalid UUID: not-a-uuid"}},
      {Uuid::random_v4().to_string(), {"Could not start the proxy.", "not found"}},
  };
  for (const auto& c : cases) {
    auto started = start(c.id);
    ASSERT_FALSE(started) << c.id;
    EXPECT_EQ(started.error(), c.error);
  }
  EXPECT_EQ(text(run("get_proxy_status")), R"({"state":"STOPPED"})");
}

TEST_F(ProxyCommandsTest, LifecycleWithItsRefusals) {
  auto not_running = [](const char* message) { return CommandError{message, "the proxy is not running"}; };
  EXPECT_EQ(run("stop_proxy").error(), not_running("Could not stop the proxy."));
  EXPECT_EQ(run("pause_proxy").error(), not_running("Could not pause the proxy."));
  EXPECT_EQ(run("resume_proxy").error(), not_running("Could not resume the proxy."));

  // Inspection asked for without a certificate authority: the proxy runs without it.
  auto started = start(session_id_, true);
  ASSERT_TRUE(started) << started.error().technical_detail;
  auto address = (*started)["address"].get<std::string>();
  EXPECT_TRUE(address.starts_with("127.0.0.1:"));
  EXPECT_NE(address, "127.0.0.1:0");
  EXPECT_EQ(text(started), R"({"state":"RUNNING","address":")" + address + R"("})");
  EXPECT_EQ(text(run("get_proxy_status")), text(started));

  auto again = start(session_id_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (CommandError{"Could not start the proxy.", "the proxy is already running"}));

  EXPECT_EQ(text(run("pause_proxy")), "null");
  EXPECT_EQ(text(run("get_proxy_status")), R"({"state":"PAUSED","address":")" + address + R"("})");
  EXPECT_EQ(text(run("resume_proxy")), "null");
  EXPECT_EQ(text(run("get_proxy_status")), text(started));

  // Traffic through the started proxy lands in the chosen session.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/curl", "curl", "-q", "-s", "-o", "/dev/null", "--max-time", "10", "-x",
            ("http://" + address).c_str(), "http://127.0.0.1:9/unreachable", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(text(run("stop_proxy")), "null");
  EXPECT_EQ(text(run("get_proxy_status")), R"({"state":"STOPPED"})");
  // The exchange is handed over after curl has its answer and stored on the sink's writer thread.
  for (int i = 0; i < 200 && storage::find_session(state_->db, *Uuid::parse(session_id_))->metadata.request_count == 0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto session = storage::find_session(state_->db, *Uuid::parse(session_id_));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->metadata.request_count, 1u);
  EXPECT_EQ(session->metadata.error_count, 1u);
}

TEST_F(ProxyCommandsTest, InspectionPreferenceAndExclusionsKeepWhatWasGiven) {
  EXPECT_EQ(text(run("is_https_inspection_enabled")), "false");
  EXPECT_EQ(text(run("set_https_inspection_enabled", Json{{"enabled", true}})), "null");
  EXPECT_EQ(text(run("is_https_inspection_enabled")), "true");

  EXPECT_EQ(text(run("get_https_exclusions")), "[]");
  Json patterns = Json::array({"*.Example.COM", "", "api.test", "api.test"});
  EXPECT_EQ(text(run("set_https_exclusions", Json{{"patterns", patterns}})), "null");
  EXPECT_EQ(text(run("get_https_exclusions")), R"(["*.Example.COM","","api.test","api.test"])");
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

TEST_F(ProxyCommandsTest, InspectionUsesTheApplicationsAuthorityOrRefusesToStart) {
  // Authority files that do not load: the proxy does not start.
  std::filesystem::create_directories(state_->ca_manager->tls_dir());
  std::ofstream(state_->ca_manager->ca_cert_path()) << "not a certificate";
  std::ofstream(state_->ca_manager->ca_key_path()) << "not a key";
  auto expected_detail = tls::display_tls_error(tls::CaManager(dir_.path()).load_ca().error());
  auto refused = start(session_id_, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (CommandError{"HTTPS inspection is not configured.", expected_detail}));
  EXPECT_EQ(text(run("get_proxy_status")), R"({"state":"STOPPED"})");

  // With the authority the tunnel is decrypted: curl accepts the leaf, and a destination that
  // speaks no TLS makes the origin side fail, which the CONNECT record reports.
  ASSERT_TRUE(state_->ca_manager->delete_ca_files());
  ASSERT_TRUE(state_->ca_manager->generate_ca());
  ClosingServer destination;
  auto started = start(session_id_, true);
  ASSERT_TRUE(started) << started.error().technical_detail;
  auto proxy_url = "http://" + (*started)["address"].get<std::string>();
  auto target = "https://localhost:" + std::to_string(destination.port()) + "/x";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/curl", "curl", "-q", "-s", "-o", "/dev/null", "--max-time", "10", "--cacert",
            state_->ca_manager->ca_cert_path().c_str(), "-x", proxy_url.c_str(), target.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto session_id = *Uuid::parse(session_id_);
  for (int i = 0; i < 200 && storage::find_session(state_->db, session_id)->metadata.request_count == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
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
