// Exchanges that end early, on every road (plain, a plain tunnel, a decrypted tunnel), with raw
// clients that close or reset their sockets as programs do: the record keeps what happened (the
// bytes relayed, who left), and the proxy gives both connections up at once.

#include "early_endings_fixture.hpp"

#include "proxy/forwarding.hpp"
#include "storage/client_left.hpp"

#include <netinet/tcp.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

namespace norvanta::proxy {
namespace {

using namespace early_endings;

// An origin that closes or resets its connection after 500 of 5000 bytes: the client gets the 500
// bytes, and the record keeps them as the response's body and size, failed with what the origin did.
TEST(EarlyEndings, AnOriginThatEndsMidBodyLeavesWhatWasRelayed) {
  for (const Road road : kRoads) {
    RoadSetup setup(road);
    for (const std::string_view path : {"/fin", "/rst"}) {
      SCOPED_TRACE(road_name(road) + " " + std::string(path));
      RoadClient client(road, setup.proxy, setup.origin);
      client.send(client.head("GET", path));
      const auto received = client.read(1 << 20);
      EXPECT_TRUE(received.ends_with("\r\n\r\n" + std::string(kSent, 'f'))) << received.size();

      auto id = setup.proxy.sink->finished_exchange(setup.origin.url(path));
      ASSERT_TRUE(id);
      auto event = setup.proxy.stored(*id);
      EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
      const auto failure = path == "/rst"
                               ? "connection to " + setup.origin.authority() + " was reset"
                               : "received an invalid response from " + setup.origin.authority() +
                                     " (the body ended before its announced end)";
      EXPECT_EQ(event.errors, std::vector<std::string>{failure});
      EXPECT_FALSE(storage::is_client_left(event)) << "the origin's ending is taken for the client's leaving";
      ASSERT_TRUE(event.response);
      EXPECT_EQ(event.response->status_code, 200);
      EXPECT_EQ(event.response->size_bytes, kSent);
      EXPECT_EQ(text_of(event.response->body), std::string(kSent, 'f'));
    }
  }
}

// An origin that resets its connection once it has read the request, before any answer: on the
// plain road and in a plain tunnel the client gets the proxy's 502, in a decrypted tunnel (where
// the proxy answers nothing of its own) the tunnel ends; either way the connection ends, and the
// record, with no response, says the origin reset it, which is no client's leaving.
TEST(EarlyEndings, AnOriginThatResetsBeforeItAnswersIsABadGateway) {
  for (const Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    RoadSetup setup(road);
    RoadClient client(road, setup.proxy, setup.origin);
    client.send(client.head("GET", "/rst-at-once"));
    const auto received = client.read(1 << 20);  // until the proxy ends the connection
    EXPECT_EQ(received, road == Road::Decrypted ? std::string() : status_reply_bytes(502, "Bad Gateway"));

    auto id = setup.proxy.sink->finished_exchange(setup.origin.url("/rst-at-once"));
    ASSERT_TRUE(id);
    auto event = setup.proxy.stored(*id);
    EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
    EXPECT_EQ(event.errors, std::vector<std::string>{"connection to " + setup.origin.authority() + " was reset"});
    EXPECT_FALSE(storage::is_client_left(event)) << "the origin's reset is taken for the client's leaving";
    EXPECT_FALSE(event.response);
  }
}

// The exchanges started for `url` among these events.
std::size_t started_count(const std::vector<engine::CaptureEvent>& events, const std::string& url) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const engine::CaptureEvent& event) {
    const auto* started = std::get_if<engine::RequestStarted>(&event);
    return started && started->url == url;
  }));
}

// A client that closes or resets its connection while the origin has not answered yet, or after
// the first part of a body while the origin holds back the rest: the record says in the proxy's
// own words which it was, keeps what was relayed, and counts as the client's leaving, not the
// site's failure.
TEST(EarlyEndings, AClientThatLeavesIsRecordedInItsOwnWords) {
  struct Row {
    std::string name;
    std::string path;
    std::string read_first;  // what the client reads before it leaves
    std::string text;
    std::optional<std::string> body;  // none: no response recorded
  } rows[] = {
      {"before the answer", "/upload", "", "The client closed the connection before the response arrived.",
       std::nullopt},
      {"mid-body", "/bad-chunk", "1f4\r\n" + std::string(kSent, 'f') + "\r\n",
       "The client closed the connection before the whole response was relayed.", std::string(kSent, 'f')},
  };
  for (const Road road : kRoads) {
    RoadSetup setup(road);
    for (const auto& row : rows) {
      for (const bool reset : {false, true}) {
        SCOPED_TRACE(road_name(road) + ", " + row.name + (reset ? ", reset" : ", close"));
        const auto url = setup.origin.url(row.path);
        const auto started_before = started_count(setup.proxy.sink->events(), url);
        {
          RoadClient client(road, setup.proxy, setup.origin);
          client.send(client.head("GET", row.path));
          ASSERT_TRUE(setup.proxy.sink->wait_until([&](const auto& events) { return started_count(events, url) > started_before; }))
              << "the proxy never read the head";
          if (!row.read_first.empty()) {
            auto received = client.read(1);
            while (!received.ends_with(row.read_first) && received.size() < 4096) received += client.read(1);
            ASSERT_TRUE(received.ends_with(row.read_first)) << received;
          }
          reset ? client.reset() : client.close();
        }
        auto id = setup.proxy.sink->finished_exchange(url);
        ASSERT_TRUE(id);
        auto event = setup.proxy.stored(*id);
        EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
        EXPECT_EQ(event.errors, std::vector<std::string>{row.text});
        EXPECT_TRUE(storage::is_client_left(event)) << "the client's leaving is taken for the site's failure";
        ASSERT_EQ(event.response.has_value(), row.body.has_value());
        if (row.body) {
          EXPECT_EQ(event.response->size_bytes, row.body->size());
          EXPECT_EQ(text_of(event.response->body), *row.body);
        }
      }
    }
  }
}

// A client that leaves a decrypted tunnel while it is being set up, after its own handshake and its
// request, while the origin has not answered the proxy's handshake: the tunnel ends at once,
// without waiting for the origin; its record says the client left during the set-up, no exchange
// is recorded for the request the proxy never read, and every socket is given back once the origin
// lets go of its side.
TEST(EarlyEndings, AClientThatLeavesADecryptedTunnelWhileItIsSetUpEndsIt) {
  struct Row {
    std::string name;
    std::optional<std::size_t> announced;  // a body announced, of which 1000 bytes are sent
    bool reset;
  } rows[] = {
      {"a head, then a close", std::nullopt, false},
      {"a head, then a reset", std::nullopt, true},
      {"a head and part of a body, then a close", 100'000, false},
      {"a head and part of a body, then a reset", 100'000, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RoadSetup setup(Road::Decrypted);
    const auto baseline = open_descriptors();
    const std::string path = "/left-in-set-up";
    {
      setup.origin.hold_handshakes();
      RoadClient client(Road::Decrypted, setup.proxy, setup.origin);
      client.send(client.head(row.announced ? "POST" : "GET", path, row.announced));
      if (row.announced) client.send(std::string(1000, 'u'));
      row.reset ? client.reset() : client.close();
    }
    const auto tunnel = "https://" + setup.origin.authority();
    auto id = setup.proxy.sink->finished_exchange(tunnel);
    ASSERT_TRUE(id) << "the tunnel waited for the origin after its client had left";
    auto event = setup.proxy.stored(*id);
    EXPECT_EQ(event.error_state, storage::ErrorState::None);
    ASSERT_TRUE(event.response);
    EXPECT_EQ(event.response->body, storage::Body::unavailable("The client closed the tunnel during its TLS handshake."));
    EXPECT_FALSE(setup.proxy.sink->started_exchange(setup.origin.url(path), std::chrono::milliseconds(0)))
        << "an exchange was recorded for a request the proxy never read";
    setup.origin.release_handshakes();
    EXPECT_TRUE(descriptors_back_to(baseline));
  }
}

// An origin whose chunked framing breaks after a chunk was relayed: the record keeps the chunk's
// 500 bytes as the body, failed with what the origin did wrong.
TEST(EarlyEndings, AnOriginWhoseFramingBreaksMidBodyLeavesWhatWasRelayed) {
  for (const Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    RoadSetup setup(road);
    RoadClient client(road, setup.proxy, setup.origin);
    client.send(client.head("GET", "/bad-chunk"));
    const auto chunk = "1f4\r\n" + std::string(kSent, 'f') + "\r\n";
    auto received = client.read(1);
    while (!received.ends_with(chunk) && received.size() < 4096) {
      const auto more = client.read(1);
      if (more.empty()) break;
      received += more;
    }
    ASSERT_TRUE(received.ends_with(chunk)) << received;
    setup.origin.release_bad_chunk();
    client.read(1 << 20);  // until the proxy ends the connection

    auto id = setup.proxy.sink->finished_exchange(setup.origin.url("/bad-chunk"));
    ASSERT_TRUE(id);
    auto event = setup.proxy.stored(*id);
    EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
    EXPECT_EQ(event.errors, std::vector<std::string>{"received an invalid response from " + setup.origin.authority() +
                                                     " (the chunked framing of the body is not valid)"});
    ASSERT_TRUE(event.response);
    EXPECT_EQ(event.response->size_bytes, kSent);
    EXPECT_EQ(text_of(event.response->body), std::string(kSent, 'f'));
  }
}

// A client that announces 1 MiB, sends 100,000 bytes and closes or resets: it left; the record keeps
// what it sent, byte for byte, and says so, whatever the road. In a decrypted tunnel the head
// arrives while the origin has not yet answered the proxy's handshake; the client leaves once the
// proxy has read the head: a client that leaves before that leaves the tunnel's set-up, a case of
// its own (the tunnel ends at once and its record says so, with no exchange). The same for a body
// announced past the capture limit, which goes on as it comes to an origin that reads its head and
// none of its body.
TEST(EarlyEndings, AnUploadItsClientAbandonsIsTheClientsLeaving) {
  const auto sent = patterned_bytes(100'000);
  const struct Row {
    std::string path;
    std::size_t announced;
  } rows[] = {{"/abandoned", 1 << 20}, {"/upload/abandoned", kBodyCaptureLimit + (1 << 20)}};
  for (const Road road : kRoads) {
    RoadSetup setup(road);
    for (const auto& [base_path, announced] : rows) {
      for (const bool reset : {false, true}) {
        SCOPED_TRACE(road_name(road) + " " + base_path + (reset ? " reset" : " close"));
        const std::string path = base_path + (reset ? "-reset" : "-close");
        {
          setup.origin.hold_handshakes();
          RoadClient client(road, setup.proxy, setup.origin);
          client.send(client.head("POST", path, announced));
          setup.origin.release_handshakes();
          ASSERT_TRUE(setup.proxy.sink->started_exchange(setup.origin.url(path))) << "the proxy never read the head";
          client.send(sent);
          ASSERT_TRUE(client.wait_until_taken());
          reset ? client.reset() : client.close();
        }
        auto id = setup.proxy.sink->finished_exchange(setup.origin.url(path));
        ASSERT_TRUE(id);
        auto event = setup.proxy.stored(*id);
        EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
        EXPECT_EQ(event.errors, std::vector<std::string>{std::string(kUploadLeftText)});
        EXPECT_EQ(text_of(event.request.body), sent);
        EXPECT_FALSE(event.response);
      }
    }
  }
}

// Rules installed that change nothing, or pace every response body: with them the proxy holds a
// body within the capture limit whole before it relays it.
class DownloadRules final : public RuleHook {
 public:
  explicit DownloadRules(std::optional<std::uint64_t> throttle = std::nullopt) : throttle_(throttle) {}
  RequestPhaseResult request_phase(const RequestPhaseInput&, ForwardedRequest&) override { return {}; }
  ResponsePhaseResult response_phase(const ResponsePhaseInput&, RelayedResponse&) override {
    ResponsePhaseResult result;
    result.throttle_bytes_per_sec = throttle_;
    return result;
  }

 private:
  std::optional<std::uint64_t> throttle_;
};

// What the proxy's end of a connection has taken and not sent yet.
std::uint64_t unsent_by(int proxy_end) {
  int count = 0;
  return ::ioctl(proxy_end, SIOCOUTQNSD, &count) == 0 ? static_cast<std::uint64_t>(count) : 0;
}

// Whether bytes the proxy wrote to a client wait at its end while none of those it sent are still
// on their way: the client's window takes nothing more, and nothing moves until the client reads.
// Two looks in a row, as a window reopened by the client's system passes within one.
bool client_window_closed(int proxy_end, int& looks) {
  tcp_info info{};
  socklen_t size = sizeof info;
  const bool closed = ::getsockopt(proxy_end, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_unacked == 0 &&
                      unsent_by(proxy_end) > 0;
  looks = closed ? looks + 1 : 0;
  return looks >= 2;
}

// The pipes this process holds open, by their inode (a pipe's two ends share one), with one of
// their descriptors.
std::map<ino_t, int> open_pipes() {
  std::map<ino_t, int> pipes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) pipes.emplace(status.st_ino, fd);
  }
  return pipes;
}

// The bytes waiting in the pipes opened since `before` was taken.
std::uint64_t bytes_in_pipes_since(const std::map<ino_t, int>& before) {
  std::uint64_t total = 0;
  for (const auto& [inode, fd] : open_pipes()) {
    int count = 0;
    if (!before.contains(inode) && ::ioctl(fd, FIONREAD, &count) == 0) total += static_cast<std::uint64_t>(count);
  }
  return total;
}

// Whether a reset has reached this socket: the system closes it at once, before anyone reads.
bool reset_arrived(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
}

// An origin that sends part of a body and resets its connection, while the client reads nothing
// (its receive buffer and the proxy's send buffer to it are small, so that most of the bytes can
// only wait in the proxy): the client still receives every byte the origin sent before the
// connection ends, and the record keeps them and says the origin reset it. A body within the
// capture limit is reset right after the origin's write, and waits in what the proxy keeps of it.
// For one past the limit the client first reads the kept part and a mebibyte more, so that the
// last bytes pass unkept, on the plain roads from socket to socket through a pipe: the origin
// resets only once those bytes wait in that pipe, and the client reads on only once the reset has
// reached the proxy.
TEST(EarlyEndings, BytesTheProxyHoldsWhenItsOriginResetsStillReachTheClient) {
  constexpr int kSmallBuffer = 4096;
  const struct Row {
    std::string path;
    std::size_t sent;       // by the origin before its reset
    std::size_t read_first;  // of the body, by the client before the reset
  } rows[] = {{"/rst-in-flight", kInFlight, 0}, {"/rst-in-flight/past-limit", kInFlightPastLimit, kPastLimitRead}};
  for (const Road road : kRoads) {
    for (const auto& row : rows) {
      // Only the plain roads pass unkept bytes from socket to socket.
      const bool spliced = row.read_first > 0;
      if (spliced && road == Road::Decrypted) continue;
      SCOPED_TRACE(road_name(road) + " " + row.path);
      RoadSetup setup(road);
      if (spliced) setup.origin.hold_resets();
      const auto pipes_before = open_pipes();
      RoadClient client(road, setup.proxy, setup.origin, kSmallBuffer);
      int proxy_end = -1;
      ASSERT_TRUE(norvanta::testing::eventually([&] { return (proxy_end = client.proxy_end()) >= 0; }));
      ASSERT_EQ(::setsockopt(proxy_end, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer), 0);
      client.send(client.head("GET", row.path));
      std::string received;
      while (spliced && !received.ends_with("\r\n\r\n")) {
        const auto more = client.read(1);
        ASSERT_FALSE(more.empty()) << received;
        received += more;
      }
      received += client.read(row.read_first);
      if (spliced) {
        ASSERT_TRUE(norvanta::testing::eventually([&] { return setup.origin.resets_held() == 1; }))
            << "the origin could not send its bytes before its reset";
        const int to_origin = connected_socket(setup.origin.port());
        ASSERT_GE(to_origin, 0);
        ASSERT_TRUE(norvanta::testing::eventually([&] { return bytes_in_pipes_since(pipes_before) > 0; }))
            << "no byte waited in the proxy's pipe";
        setup.origin.release_resets();
        ASSERT_TRUE(norvanta::testing::eventually([&] { return reset_arrived(to_origin); }));
        // What its client has no room for stays in the pipe while the proxy waits for room.
        const auto held = bytes_in_pipes_since(pipes_before);
        EXPECT_GT(held, 0u) << "the pipe was emptied before the client read";
        // The client makes room once: the proxy reads the reset before it moves a byte, and then
        // has more in its pipe than the client takes before it has no room again.
        ASSERT_TRUE(norvanta::testing::eventually([&] { return client.unread() > 0; }));
        received += client.read(client.unread());
        ASSERT_TRUE(norvanta::testing::eventually([&] { return bytes_in_pipes_since(pipes_before) < held; }))
            << "the proxy never went on once its client had room";
      }
      ASSERT_TRUE(norvanta::testing::eventually([&] { return setup.origin.resets_in_flight() == 1; }));
      ASSERT_TRUE(setup.origin.all_sent_before_reset()) << "the origin's reset threw away bytes it had not sent";
      EXPECT_LT(client.unread() + unsent_by(proxy_end), row.sent - row.read_first) << "no byte waited in the proxy at the reset";

      received += client.read(row.sent + (1 << 20));  // until the proxy ends the connection
      const auto head_at = received.find("\r\n\r\n");
      ASSERT_NE(head_at, std::string::npos) << received.substr(0, 200);
      const auto head_end = head_at + 4;
      EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received.substr(0, head_end);
      EXPECT_EQ(received.size() - head_end, row.sent) << "bytes the proxy had read were lost at the reset";
      EXPECT_EQ(received.find_first_not_of('f', head_end), std::string::npos);

      auto id = setup.proxy.sink->finished_exchange(setup.origin.url(row.path));
      ASSERT_TRUE(id);
      auto event = setup.proxy.stored(*id);
      EXPECT_EQ(event.errors, std::vector<std::string>{"connection to " + setup.origin.authority() + " was reset"});
      EXPECT_FALSE(storage::is_client_left(event));
      ASSERT_TRUE(event.response);
      EXPECT_EQ(event.response->size_bytes, row.sent);
    }
  }
}

// A client reads part of a download, waits until the proxy has bytes for it that it cannot send,
// and leaves: the record holds what left the proxy for it, which is what it read plus what its
// socket holds (what still waited in the proxy's own send queue never left), keeps those bytes,
// and says the relay failed in the road's own words. With small socket buffers on both ends it
// reads about 200 KB and leaves once the proxy holds bytes it wrote for it and has none on their
// way (how much the proxy's queue takes before its writes wait is the system's to choose); with a 64 KiB receive buffer and the system's own send buffer at the proxy it reads 1 MB
// of 8 MiB and leaves once the proxy's queue holds a megabyte more. Without rules the body passes
// as it arrives; with rules installed a body within the capture limit is held whole first, then
// written at once or at a throttle's pace. In a decrypted tunnel the sockets hold records: the
// client's TLS layer holds, unread, the rest of the record it was reading and up to a record it
// has taken off its socket, so the record is at most that much more than its socket shows. Between
// the look at the client's socket and its leaving the proxy may still send a segment into what
// little window the client's queue left open (the system probes a closed window): the record may
// hold up to a receive buffer more than the look showed. And a
// record the proxy's socket had taken only in part when the client left is not counted as relayed
// (its body bytes are known to have left only once all of it has), so the record is at most one
// record less than what the client read.
TEST(EarlyEndings, ADownloadItsClientLeavesRecordsWhatWasWrittenToIt) {
  constexpr std::size_t kTlsLayerHolds = 2 * (17 << 10);
  constexpr std::size_t kTlsRecord = 17 << 10;
  // With the system's send buffer: the proxy has that much more than the client's window ready.
  constexpr std::uint64_t kQueueHeld = 1 << 20;
  struct Row {
    std::string name;
    std::string path;
    std::function<std::shared_ptr<RuleHook>()> rules;
    int client_buffer = 16384;
    std::optional<int> proxy_buffer = 16384;  // none: the system's
    std::size_t read = 200'000;
  } rows[] = {
      {"no rules", "/download", [] { return nullptr; }},
      {"rules installed", "/download/8m", [] { return std::make_shared<DownloadRules>(); }},
      {"rules installed, past the capture limit", "/download", [] { return std::make_shared<DownloadRules>(); }},
      {"throttle", "/download/8m", [] { return std::make_shared<DownloadRules>(128 << 10); }},
      {"no rules, a full send queue", "/download/8m", [] { return nullptr; }, 65536, std::nullopt, 1'000'000},
      {"rules installed, a full send queue", "/download/8m", [] { return std::make_shared<DownloadRules>(); }, 65536,
       std::nullopt, 1'000'000},
  };
  for (const auto& row : rows) {
    for (const Road road : kRoads) {
      SCOPED_TRACE(road_name(road) + ", " + row.name);
      RoadSetup setup(road, row.rules());
      std::uint64_t body_read = 0;
      std::uint64_t client_holds = 0;
      {
        RoadClient client(road, setup.proxy, setup.origin, row.client_buffer);
        int proxy_end = -1;
        ASSERT_TRUE(norvanta::testing::eventually([&] { return (proxy_end = client.proxy_end()) >= 0; }));
        if (row.proxy_buffer) {
          ASSERT_EQ(::setsockopt(proxy_end, SOL_SOCKET, SO_SNDBUF, &*row.proxy_buffer, sizeof *row.proxy_buffer), 0);
        }
        client.send(client.head("GET", row.path));
        const auto received = client.read(row.read);
        ASSERT_EQ(received.size(), row.read);
        const auto head_end = received.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        body_read = row.read - (head_end + 4);
        int looks = 0;
        const auto proxy_holds_bytes = [&] {
          return row.proxy_buffer ? client_window_closed(proxy_end, looks) : unsent_by(proxy_end) >= kQueueHeld;
        };
        ASSERT_TRUE(norvanta::testing::eventually(proxy_holds_bytes, std::chrono::seconds(30)))
            << "the proxy went on writing to a client that reads nothing";
        client_holds = client.unread();
        client.close();
      }
      const auto url = setup.origin.url(row.path);
      auto id = setup.proxy.sink->finished_exchange(url);
      ASSERT_TRUE(id);
      auto event = setup.proxy.stored(*id);
      EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
      ASSERT_EQ(event.errors.size(), 1u);
      const std::string relay_failed = road == Road::Decrypted
                                           ? "Failed to relay the decrypted response to the client."
                                           : "Failed to relay the response to the client.";
      if (row.name.starts_with("no rules")) {
        // Streamed: the client's leaving may be seen before a write fails.
        EXPECT_THAT(event.errors[0], ::testing::AnyOf(relay_failed, "The client closed the connection before the whole response "
                                                         "was relayed."));
      } else {
        EXPECT_EQ(event.errors[0], relay_failed);
      }
      EXPECT_TRUE(storage::is_client_left(event)) << "the client's leaving is taken for the site's failure";
      ASSERT_TRUE(event.response);
      const auto recorded = event.response->size_bytes;
      if (road == Road::Decrypted) {
        EXPECT_GE(recorded + kTlsRecord, body_read) << "the client read more than was recorded";
        EXPECT_LE(recorded, body_read + client_holds + kTlsLayerHolds) << "more was recorded than left the proxy";
      } else {
        EXPECT_GE(recorded, body_read + client_holds) << "the record is less than what left the proxy";
        EXPECT_LE(recorded, body_read + client_holds + row.client_buffer) << "the record is more than what left the proxy";
      }
      EXPECT_EQ(text_of(event.response->body), std::string(recorded, 'd'));
    }
  }
}

}  // namespace
}  // namespace norvanta::proxy
