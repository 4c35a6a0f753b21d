// Uploads whose origin pauses or takes nothing, on every road: the body reaches it whole when it
// reads again, the queue set aside for it is bounded by the disk, and a stalled exchange ends and
// gives its connections and its file back however it ends.

#include "early_endings_fixture.hpp"
#include "proxy/body.hpp"

#include <sys/mount.h>

#include <atomic>
#include <optional>
#include <vector>

namespace norvanta::proxy {
namespace {

using namespace early_endings;

// Bytes that differ all along, so that a byte lost, given twice or out of order changes their digest.
std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(64);
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    const auto word = random();
    std::memcpy(bytes.data() + at, &word, 8);
  }
  return bytes;
}

// An upload whose origin reads a part, then nothing for half a second, then the rest: the proxy
// stops waiting on it and reads the client on meanwhile, and the origin still gets every byte in
// order (those already on their way to it first), whatever the road. It pauses within the part
// the capture holds (written before the rest is read), and past it (while the rest streams).
TEST(EarlyEndings, AnUploadItsOriginPausesReachesItWhole) {
  constexpr std::size_t kUploadSize = 48 << 20;
  const auto upload = random_bytes(kUploadSize);
  const auto digest = norvanta::testing::sha256_hex(upload);
  for (const Road road : kRoads) {
    RoadSetup setup(road);
    for (const std::size_t read_before_pause : {std::size_t{1} << 20, std::size_t{16} << 20}) {
      const auto path = "/pause/" + std::to_string(read_before_pause);
      SCOPED_TRACE(road_name(road) + " " + path);
      RoadClient client(road, setup.proxy, setup.origin);
      client.send(client.head("POST", path, kUploadSize));
      client.send(upload);
      const auto reply = client.read_response();
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + digest)) << reply;
      auto id = setup.proxy.sink->finished_exchange(setup.origin.url(path));
      ASSERT_TRUE(id);
      auto event = setup.proxy.stored(*id);
      EXPECT_TRUE(event.errors.empty()) << event.errors.front();
      ASSERT_TRUE(event.response);
      EXPECT_EQ(event.response->status_code, 200);
    }
  }
}

// Beside each other, an origin that takes an upload a little at a time (64 KiB every tenth of the
// stall limit, for twice the limit, while the proxy's send buffer to it is full, so that no write
// of the proxy's completes meanwhile) and one that takes none of it: the slow one is never ended
// and answers for the whole body; the stalled one is ended at the limit with the sentence that
// says so, and on the plain road its client reads a 504 after which the proxy closes. For a body
// held whole and one streamed past the capture limit.
TEST(EarlyEndings, AnOriginThatTakesALittleAtATimeGoesOnBesideAStalledOne) {
  const struct Row {
    std::string name;
    std::size_t size;
    std::size_t read_at_once;  // by the slow origin, before its slow reads
  } rows[] = {{"held whole", 8 << 20, 1 << 20}, {"streamed", 24 << 20, 12 << 20}};
  for (const Road road : kRoads) {
    norvanta::testing::TempDir spool;
    RoadSetup setup(road, nullptr, UploadHolding{std::make_shared<SpoolRoom>(spool.path()), kSlowStallLimit});
    for (const auto& row : rows) {
      SCOPED_TRACE(road_name(road) + ", " + row.name);
      const auto upload = random_bytes(row.size);
      const auto stalled_path = "/upload?" + std::to_string(row.size);
      RoadClient stalled(road, setup.proxy, setup.origin);
      stalled.send(stalled.head("POST", stalled_path, upload.size()));
      stalled.send_until_stalled(upload);

      const auto slow_path = "/slow/" + std::to_string(row.read_at_once);
      RoadClient slow(road, setup.proxy, setup.origin);
      slow.send(slow.head("POST", slow_path, upload.size()));
      slow.send(upload);
      const auto reply = slow.read_response();
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + norvanta::testing::sha256_hex(upload))) << "the slow origin did not get every byte";
      auto slow_id = setup.proxy.sink->finished_exchange(setup.origin.url(slow_path));
      ASSERT_TRUE(slow_id);
      auto slow_event = setup.proxy.stored(*slow_id);
      EXPECT_TRUE(slow_event.errors.empty()) << slow_event.errors.front();

      auto stalled_id = setup.proxy.sink->finished_exchange(setup.origin.url(stalled_path), std::chrono::seconds(30));
      ASSERT_TRUE(stalled_id) << "the stalled origin was not given up";
      auto stalled_event = setup.proxy.stored(*stalled_id);
      EXPECT_EQ(stalled_event.error_state, storage::ErrorState::TransportFailure);
      EXPECT_EQ(stalled_event.errors, std::vector<std::string>{setup.origin.authority() +
                                                              " took none of the request body for 2 seconds; the exchange was given up."});
      if (road == Road::Plain) {
        const auto answer = stalled.read_response();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 504 Gateway Timeout\r\n")) << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
        EXPECT_EQ(stalled.read(1), "") << "the connection stayed open";
      }
    }
  }
}

// Uploads the origin does not read, whose client leaves (closing, or resetting, its socket): 8 MiB
// sent whole, and 64 MiB of which the client sent a little more than the capture limit, so that
// part of it is still unread when the client goes (on the plain roads; a TLS record is all the
// decrypted road reads past the limit, and its socket may hold no more than a few). And 64 MiB
// from a client that sends for as long as the proxy takes its bytes and then closes, its own
// socket still full: its end reaches the proxy only if the proxy goes on reading while the origin
// takes nothing. The proxy is still writing the body upstream then; it gives both connections up
// at once and records that the client left.
TEST(EarlyEndings, AnUnreadUploadFreesBothSidesWhenItsClientLeaves) {
  for (const Road road : kRoads) {
    struct Upload {
      std::size_t announced;
      std::size_t sent;
      bool sends_until_stalled = false;  // and then closes (a reset would not wait behind the bytes)
    } uploads[] = {{8 << 20, 8 << 20},
                   {64 << 20, std::size_t{10 << 20} + (road == Road::Decrypted ? 64 << 10 : 512 << 10)},
                   {64 << 20, 64 << 20, true}};
    RoadSetup setup(road);
    const auto baseline = open_descriptors();
    int n = 0;
    for (const auto& upload : uploads) {
      for (const bool reset : {false, true}) {
        if (reset && upload.sends_until_stalled) continue;
        const std::string path = "/upload";
        SCOPED_TRACE(road_name(road) + " " + std::to_string(upload.announced >> 20) + " MiB" +
                     (upload.sends_until_stalled ? " sent until stalled," : "") + (reset ? " reset" : " close"));
        const auto url = setup.origin.url(path) + "?" + std::to_string(n++);
        {
          RoadClient client(road, setup.proxy, setup.origin);
          client.send(client.head("POST", path + url.substr(url.find('?')), upload.announced));
          if (upload.sends_until_stalled) {
            client.send_until_stalled_then_close(std::string(upload.sent, 'u'));
          } else {
            client.send(std::string(upload.sent, 'u'));
            // A reset goes out at once, whatever the socket has not sent; a close waits behind it.
            if (!reset) {
              ASSERT_TRUE(client.wait_until_taken());
            }
            reset ? client.reset() : client.close();
          }
        }
        // Ended while the origin still leaves the body unread.
        auto id = setup.proxy.sink->finished_exchange(url);
        ASSERT_TRUE(id) << "the exchange went on after its client left";
        auto event = setup.proxy.stored(*id);
        EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
        ASSERT_EQ(event.errors.size(), 1u);
        EXPECT_TRUE(event.errors[0].starts_with(kClientLeftPrefix)) << event.errors[0];
      }
    }
    setup.origin.release_uploads();  // an upload connection the proxy still held would now stay open
    EXPECT_TRUE(descriptors_back_to(baseline)) << road_name(road);
  }
}

// Uploads of 64 MiB whose origin takes none of them. With room left to set them aside the proxy
// reads the client all along, so its close or reset ends the exchange at once. With the room used
// up (a bound of 1 MiB) the proxy stops reading the client: its reset is seen at once all the same
// (the stall limit, 60 s in that row, comes far too late for the test's wait), and the exchange
// ends as the client's leaving in the middle of its body; its close waits behind bytes its own
// socket still holds, which never reach the proxy, so the exchange ends at the stall limit, as for
// a client that stays. Each way the record fails with what ended it, and the set-aside file, its
// room and both connections are given back.
TEST(EarlyEndings, AnUploadItsOriginTakesNoneOfEndsAndGivesEverythingBack) {
  enum class Client { Closes, Resets, Stays };
  const struct Row {
    bool room_used_up;
    Client client;
    bool stall_ends_it;
  } rows[] = {{false, Client::Closes, false}, {false, Client::Resets, false}, {false, Client::Stays, true},
              {true, Client::Closes, true},   {true, Client::Resets, false},  {true, Client::Stays, true}};
  constexpr auto kStallLimit = std::chrono::seconds(2);
  const auto upload = std::make_shared<const std::string>(64 << 20, 'u');
  for (const Road road : kRoads) {
    for (const auto& row : rows) {
      const auto leaving = row.client == Client::Closes ? "close" : row.client == Client::Resets ? "reset" : "stays";
      SCOPED_TRACE(road_name(road) + (row.room_used_up ? ", room used up, " : ", room left, ") + leaving);
      norvanta::testing::TempDir spool;
      auto room = std::make_shared<SpoolRoom>(spool.path(), row.room_used_up ? std::uint64_t{1} << 20 : kSpoolTotalBound);
      RoadSetup setup(road, nullptr, UploadHolding{room, row.stall_ends_it ? kStallLimit : kOriginStallLimit});
      const auto baseline = open_descriptors();
      {
        RoadClient client(road, setup.proxy, setup.origin);
        client.send(client.head("POST", "/upload", upload->size()));
        client.send_until_stalled(upload);
        if (row.client != Client::Stays) client.leave_after_sending(row.client == Client::Resets);
        // Ended while the origin still leaves the body unread, the client there or not.
        auto id = setup.proxy.sink->finished_exchange(setup.origin.url("/upload"), std::chrono::seconds(30));
        ASSERT_TRUE(id) << "the exchange went on";
        auto event = setup.proxy.stored(*id);
        EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
        ASSERT_EQ(event.errors.size(), 1u);
        const auto stalled = setup.origin.authority() + " took none of the request body for 2 seconds; the exchange was given up.";
        // A TLS client closes with the proxy's session tickets unread: its system resets instead,
        // which is seen at once.
        if (row.stall_ends_it && row.client == Client::Closes && road == Road::Decrypted) {
          EXPECT_THAT(event.errors[0], ::testing::AnyOf(stalled, std::string(kUploadLeftText)));
        } else if (row.stall_ends_it) EXPECT_EQ(event.errors[0], stalled);
        else if (row.room_used_up) EXPECT_EQ(event.errors[0], kUploadLeftText);
        // With room the client may have sent the whole body before it left, or not yet.
        else EXPECT_TRUE(event.errors[0].starts_with(kClientLeftPrefix)) << event.errors[0];
      }
      setup.origin.release_uploads();  // an upload connection the proxy still held would now stay open
      EXPECT_TRUE(descriptors_back_to(baseline)) << "the set-aside file or a connection outlived the exchange";
      EXPECT_EQ(room->taken(), 0u) << "the set-aside bytes kept their room";
    }
  }
}

// Ten uploads wait for room at once (a bound of 1 MiB, origins that take nothing), and all their
// clients leave. Resets are seen at once: every exchange ends as its client's leaving, long before
// the stall limit (60 s). Plain closes wait behind the bytes each socket still holds and never
// reach the proxy: every exchange ends at the stall limit (2 s here). Either way not one file,
// room or connection stays behind.
TEST(EarlyEndings, UploadsWaitingForRoomWhoseClientsLeaveLeaveNothingBehind) {
  constexpr int kUploads = 10;
  const auto upload = std::make_shared<const std::string>(64 << 20, 'u');
  for (const Road road : {Road::Plain, Road::Decrypted}) {
    for (const bool reset : {true, false}) {
      SCOPED_TRACE(road_name(road) + (reset ? ", resets" : ", closes"));
      norvanta::testing::TempDir spool;
      auto room = std::make_shared<SpoolRoom>(spool.path(), std::uint64_t{1} << 20);
      RoadSetup setup(road, nullptr, UploadHolding{room, reset ? kOriginStallLimit : std::chrono::seconds(2)});
      const auto baseline = open_descriptors();
      {
        std::vector<std::unique_ptr<RoadClient>> clients;
        for (int i = 0; i < kUploads; ++i) {
          clients.push_back(std::make_unique<RoadClient>(road, setup.proxy, setup.origin));
          clients.back()->send(clients.back()->head("POST", "/upload?" + std::to_string(i), upload->size()));
          clients.back()->send_until_stalled(upload);
        }
        for (auto& client : clients) client->leave_after_sending(reset);
        const std::string left(kUploadLeftText);
        const auto stalled = setup.origin.authority() + " took none of the request body for 2 seconds; the exchange was given up.";
        for (int i = 0; i < kUploads; ++i) {
          auto id = setup.proxy.sink->finished_exchange(setup.origin.url("/upload?" + std::to_string(i)),
                                                        std::chrono::seconds(30));
          ASSERT_TRUE(id) << "upload " << i << " went on after its client left";
          const auto errors = setup.proxy.stored(*id).errors;
          ASSERT_EQ(errors.size(), 1u) << i;
          // A TLS client closes with the proxy's session tickets unread: its system resets instead,
          // which is seen at once, unless the stall limit came first.
          if (reset) EXPECT_EQ(errors[0], left) << i;
          else if (road == Road::Decrypted) EXPECT_THAT(errors[0], ::testing::AnyOf(stalled, left)) << i;
          else EXPECT_EQ(errors[0], stalled) << i;
        }
      }
      setup.origin.release_uploads();  // an upload connection the proxy still held would now stay open
      EXPECT_TRUE(descriptors_back_to(baseline)) << "a set-aside file or a connection outlived its exchange";
      EXPECT_EQ(room->taken(), 0u);
    }
  }
}

// An upload that waits for room (a bound of 1 MiB, an origin that reads nothing until released)
// from a client that stays, on every road: the proxy takes no more of it and sends the client
// nothing meanwhile; once the origin reads, the whole body reaches it and the client reads its
// answer. A client that did not ask for an interim answer gets none (common clients fail on
// them); one that sent `Expect: 100-continue` gets the origin's 100 before the answer.
TEST(EarlyEndings, AClientWhoseUploadWaitsForRoomIsSentNothingItDidNotAskFor) {
  const auto upload = std::make_shared<const std::string>(random_bytes(64 << 20));
  const auto digest = norvanta::testing::sha256_hex(*upload);
  const struct Row {
    std::string name;
    std::string expect;  // a header line, or none
    std::string before_answer;
  } rows[] = {{"no Expect", "", ""},
              {"Expect: 100-continue", "Expect: 100-continue\r\n", "HTTP/1.1 100 Continue\r\n\r\n"}};
  for (const Road road : kRoads) {
    for (const auto& row : rows) {
      SCOPED_TRACE(road_name(road) + ", " + row.name);
      norvanta::testing::TempDir spool;
      RoadSetup setup(road, nullptr, UploadHolding{std::make_shared<SpoolRoom>(spool.path(), std::uint64_t{1} << 20)});
      RoadClient client(road, setup.proxy, setup.origin);
      auto head = client.head("POST", "/released", upload->size());
      head.insert(head.size() - 2, row.expect);
      client.send(head);
      client.send_until_stalled(upload);
      ASSERT_LT(client.sent(), upload->size()) << "the proxy took the whole upload: it never waited for room";
      setup.origin.release_uploads();
      client.finish_sending();
      ASSERT_EQ(client.sent(), upload->size());
      std::string received;
      for (auto reply = client.read_response(); !reply.empty(); reply = client.read_response()) {
        received += reply;
        if (!reply.starts_with("HTTP/1.1 1")) break;
      }
      EXPECT_EQ(received.substr(0, received.find("HTTP/1.1 200 OK\r\n")), row.before_answer);
      EXPECT_TRUE(received.ends_with("\r\n\r\n" + digest)) << "the origin did not get every byte";
    }
  }
}

// A body within the capture limit is held whole and written at once: an origin that takes none of
// it ends the exchange at the stall limit too, while its client still waits for an answer.
TEST(EarlyEndings, AHeldBodyItsOriginTakesNoneOfEndsAtTheStallLimit) {
  const std::string upload(8 << 20, 'u');  // more than the sockets to a silent origin hold
  for (const Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    norvanta::testing::TempDir spool;
    RoadSetup setup(road, nullptr, UploadHolding{std::make_shared<SpoolRoom>(spool.path()), std::chrono::seconds(2)});
    const auto baseline = open_descriptors();
    {
      RoadClient client(road, setup.proxy, setup.origin);
      client.send(client.head("POST", "/upload", upload.size()));
      client.send_until_stalled(upload);
      auto id = setup.proxy.sink->finished_exchange(setup.origin.url("/upload"), std::chrono::seconds(30));
      ASSERT_TRUE(id) << "the exchange went on";
      auto event = setup.proxy.stored(*id);
      EXPECT_EQ(event.error_state, storage::ErrorState::TransportFailure);
      ASSERT_EQ(event.errors.size(), 1u);
      EXPECT_EQ(event.errors[0], setup.origin.authority() + " took none of the request body for 2 seconds; the exchange was given up.");
    }
    setup.origin.release_uploads();
    EXPECT_TRUE(descriptors_back_to(baseline)) << "a connection outlived the exchange";
  }
}

// An upload past the capture limit, with a request pipelined behind it: the proxy closes the
// connection after the upload's response, so that response says so, and the client knows to send
// the next request again rather than wait for an answer that never comes.
TEST(EarlyEndings, AResponseAfterWhichTheProxyClosesSaysSo) {
  ProxyHarness proxy;
  LocalOrigin origin([](const OriginRequest& request, bool&) { return ok_reply(std::to_string(request.body.size())); });
  const auto upload_url = origin.url("/upload");
  const auto host = upload_url.substr(7, upload_url.find('/', 7) - 7);
  const std::size_t size = kBodyCaptureLimit + (1 << 20);
  RawClient client(proxy.port());
  client.send("POST " + upload_url + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(size) +
              "\r\n\r\n" + std::string(size, 'u') + "GET " + origin.url("/next") + " HTTP/1.1\r\nHost: " + host +
              "\r\n\r\n");
  const auto received = client.read_to_end();
  EXPECT_EQ(received, ok_reply(std::to_string(size), "Connection: close\r\n"));
}

// A file system of 64 MiB mounted for a test, taken away when it ends; none where the test may
// not mount one.
class SmallFileSystem {
 public:
  SmallFileSystem() { mounted_ = ::mount("tmpfs", directory_.path().c_str(), "tmpfs", 0, "size=64m") == 0; }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(directory_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return directory_.path(); }

 private:
  norvanta::testing::TempDir directory_;
  bool mounted_ = false;
};

// A disk of `size` bytes that holds nothing but the spools' files, as far as the room asks it: its
// free space is its size less what the room has handed out.
std::shared_ptr<SpoolRoom> room_on_a_made_up_disk(const std::filesystem::path& directory, std::uint64_t size) {
  auto room_there = std::make_shared<std::atomic<const SpoolRoom*>>(nullptr);
  auto room = std::make_shared<SpoolRoom>(directory, kSpoolTotalBound, [room_there, size](const std::filesystem::path&) {
    const auto taken = room_there->load()->taken();
    return std::optional(DiskSpace{size - std::min(size, taken), size});
  });
  room_there->store(room.get());
  return room;
}

// A disk of 64 MiB under the spools, and an upload of 256 MiB set aside for an origin that takes
// none of it: the queue stops short of the disk's floor (a tenth of it), setting aside all it may
// and nothing past it, and twenty other exchanges meanwhile are stored and a session can still be
// made. The disk is a made-up one everywhere; where the test may mount a file system (as root) it
// is also a real one, which then holds the store too.
TEST(EarlyEndings, CaptureKeepsStoringBesideAFullUploadQueue) {
  constexpr std::uint64_t kDisk = 64 << 20;
  for (const bool mounted : {false, true}) {
    SCOPED_TRACE(mounted ? "a small file system" : "a made-up disk");
    norvanta::testing::TempDir spools;
    std::optional<SmallFileSystem> disk;
    if (mounted && !disk.emplace().mounted()) continue;  // the made-up disk has shown the same, where this may not mount
    auto room = mounted ? std::make_shared<SpoolRoom>(disk->path()) : room_on_a_made_up_disk(spools.path(), kDisk);
    std::optional<ProxyHarness> proxy_there;
    {
      // The store's directory is made in the temporary directory: on the small file system here.
      std::optional<norvanta::testing::ScopedEnvironment> temporary;
      if (mounted) temporary.emplace("TMPDIR", disk->path().string());
      proxy_there.emplace(nullptr, std::nullopt, UploadHolding{room});
    }
    auto& proxy = *proxy_there;
    const auto space_at_start = mounted ? *file_system_space(disk->path()) : DiskSpace{kDisk, kDisk};
    const auto may_set_aside = space_at_start.free - spool_disk_floor(space_at_start.total);
    EarlyEndingOrigin stalled(nullptr);
    LocalOrigin answering([](const OriginRequest&, bool&) { return ok_reply("ok"); });
    ReleaseUploadsOnExit<EarlyEndingOrigin> release{stalled};

    constexpr std::size_t kUpload = 256 << 20;
    RoadClient uploader(Road::Plain, proxy, stalled);
    uploader.send(uploader.head("POST", "/upload", kUpload));
    uploader.send_until_stalled(std::string(kUpload, 'u'));
    EXPECT_LE(room->taken(), may_set_aside) << "set aside past the disk's floor";
    // Short of it by less than the next piece (which the made-up disk counts twice as it asks).
    EXPECT_GT(room->taken() + 2 * kBodyReadSize, may_set_aside) << "stopped short of the disk's floor";
    if (mounted) {
      EXPECT_GE(file_system_space(disk->path())->free, spool_disk_floor(space_at_start.total));
    }
    for (int i = 0; i < 20; ++i) {
      const auto url = answering.url("/beside/" + std::to_string(i));
      RawClient client(proxy.port());
      client.send("GET " + url + " HTTP/1.1\r\nHost: " + url.substr(7, url.find('/', 7) - 7) +
                  "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(client.read_to_end(), ok_reply("ok"));
      auto id = proxy.sink->finished_exchange(url);
      ASSERT_TRUE(id) << url;
      auto event = proxy.stored(*id);
      EXPECT_TRUE(event.errors.empty()) << url << ": " << event.errors.front();
    }
    EXPECT_TRUE(storage::insert_session(proxy.store.db, "beside a full queue"));
    uploader.leave_after_sending(true);
  }
}

// Rules that answer "/mock" and "/block" themselves, as a mock rule and a block rule do.
class AnsweringRules final : public RuleHook {
 public:
  RequestPhaseResult request_phase(const RequestPhaseInput& input, ForwardedRequest&) override {
    RequestPhaseResult result;
    const auto answer = [&](std::uint16_t status, std::string reason, std::string_view body) {
      result.action = RequestPhaseResult::Action::Answer;
      result.local_response = LocalResponse{status, std::move(reason), {{"Content-Length", std::to_string(body.size())}},
                                            storage::Bytes(body.begin(), body.end())};
    };
    if (input.url_parts.path.starts_with("/mock")) answer(200, "OK", "mock");
    if (input.url_parts.path.starts_with("/block")) answer(403, "Forbidden", "blocked");
    return result;
  }
  ResponsePhaseResult response_phase(const ResponsePhaseInput&, RelayedResponse&) override { return {}; }
};

// A rule that answers a request whose body it has whole keeps the connection for the next request;
// one that answers before the body has all come (past the capture limit) closes the connection,
// whose unread rest could otherwise be taken for a request, and its answer says so.
TEST(EarlyEndings, ARuleAnsweringBeforeTheBodyClosesTheConnectionAndSaysSo) {
  const struct Row {
    std::string path;
    std::size_t body;
    std::string reply_start;
    bool closes;
  } rows[] = {{"/mock/held", 100, "HTTP/1.1 200 OK\r\n", false},
              {"/mock/streamed", kBodyCaptureLimit + (1 << 20), "HTTP/1.1 200 OK\r\n", true},
              {"/block/streamed", kBodyCaptureLimit + (1 << 20), "HTTP/1.1 403 Forbidden\r\n", true}};
  RoadSetup setup(Road::Plain, std::make_shared<AnsweringRules>());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    RoadClient client(Road::Plain, setup.proxy, setup.origin);
    client.send(client.head("POST", row.path, row.body));
    client.send_until_stalled(std::string(row.body, 'u'));
    const auto reply = client.read_response();
    EXPECT_TRUE(reply.starts_with(row.reply_start)) << reply;
    EXPECT_EQ(reply.find("\r\nConnection: close\r\n") != std::string::npos, row.closes) << reply;
    if (row.closes) {
      EXPECT_EQ(client.read(1), "") << "the connection stayed open";
    } else {
      client.send(client.head("GET", "/mock/next"));
      EXPECT_TRUE(client.read_response().starts_with("HTTP/1.1 200 OK\r\n")) << "the connection was not kept";
    }
  }
}

}  // namespace
}  // namespace norvanta::proxy
