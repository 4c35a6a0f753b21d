// A HAR export through the real bridge, read off the socket as sent: a document larger than one
// chunk goes out in chunks with the very text of the whole answer, a small one and an HTTP/1.0
// client get it whole, an error found before anything went out is the usual error answer, and one
// found after ends the connection with the answer cut short.

#include "bridge/bridge_harness.hpp"
#include "core/json_text.hpp"
#include "har/har_export.hpp"
#include "storage/traffic_loader.hpp"
#include "storage/traffic_test_db.hpp"
#include "support/compression.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace norvanta::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct RawAnswer {
  unsigned status = 0;
  bool chunked = false;
  bool complete = false;  // the message ended as its framing says
  std::string body;
};

// One connection to the bridge, requests written and answers read as they are on the wire.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : port_(port) {
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    timeval limit{120, 0};  // only stops a hang
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  RawAnswer post(std::string_view command, const Json& args, unsigned version = 11) {
    http::request<http::string_body> request{http::verb::post, "/api/" + std::string(command), version};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    request.set(http::field::content_type, "application/json");
    request.keep_alive(true);
    request.body() = args.dump();
    request.prepare_payload();
    http::write(socket_, request);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code error;
    http::read(socket_, buffer_, parser, error);
    EXPECT_TRUE(!error || error == http::error::partial_message) << error.message();
    return {parser.get().result_int(), parser.get().chunked(), !error && parser.is_done(), parser.get().body()};
  }

 private:
  std::uint16_t port_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
};

std::string every_byte_value(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 256);
  return bytes;
}

class ChunkedAnswerTest : public ::testing::Test {
 protected:
  ChunkedAnswerTest() {
    session_ = Uuid::parse(bridge_.call("create_session", {{"name", "export"}}).body["id"].get<std::string>()).value();
    // A text body with every ASCII value, credentials to sanitise, and two bodies of every byte
    // value, each above one chunk once written.
    storage::TrafficEvent text = storage::testing::make_event(session_, "https://api.example.com/a?token=abc");
    text.request.headers = {{"Authorization", "Bearer t"}, {"Cookie", "a=b"}, {"Accept", "*/*"}};
    text.request.body = storage::Body::loaded(std::string_view(every_byte_value(128)));
    text.response->headers = {{"Set-Cookie", "s=1"}};
    small_ = text.id;
    save(text);
    for (int i = 0; i < 2; ++i) {
      storage::TrafficEvent large = storage::testing::make_event(session_, "https://bin.example/" + std::to_string(i));
      large.request.timestamp = text.request.timestamp + std::chrono::seconds(i + 1);
      const std::string bytes = every_byte_value(200 * 1024 + i);
      large.response->body = storage::Body::loaded(storage::Bytes(bytes.begin(), bytes.end()));
      large.response->size_bytes = bytes.size();
      large_.push_back(large.id);
      save(large);
    }
  }

  void save(const storage::TrafficEvent& event) { ASSERT_TRUE(storage::save_traffic_event(bridge_.state().db, event)); }

  // The answer text of an export of `events`, written whole as a JSON string.
  static std::string whole_answer(const std::vector<storage::TrafficEvent>& events, bool sanitize) {
    auto document = har::build_har_document(events, sanitize);
    EXPECT_TRUE(document);
    std::string text;
    append_json_string(text, document.value_or(""));
    return text;
  }
  std::string whole_session_answer(bool sanitize) {
    return whole_answer(har::load_session_events_for_export(bridge_.state().db, session_).value(), sanitize);
  }
  storage::TrafficEvent event(const Uuid& id) { return storage::load_traffic_event(bridge_.state().db, id).value(); }

  testing::BridgeHarness bridge_;
  Uuid session_;
  Uuid small_;
  std::vector<Uuid> large_;
};

TEST_F(ChunkedAnswerTest, SendsALargeExportInChunksWithTheWholeAnswersText) {
  RawClient client(bridge_.port());
  for (const bool sanitize : {false, true}) {
    SCOPED_TRACE(sanitize);
    const RawAnswer answer = client.post("export_session_har", {{"sessionId", session_.to_string()}, {"sanitize", sanitize}});
    EXPECT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.chunked);
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.body, whole_session_answer(sanitize));
  }
  const RawAnswer chosen = client.post(
      "export_traffic_events_har", {{"ids", {large_[1].to_string(), small_.to_string(), large_[0].to_string()}}, {"sanitize", false}});
  EXPECT_TRUE(chosen.chunked);
  EXPECT_TRUE(chosen.complete);
  EXPECT_EQ(chosen.body, whole_answer({event(large_[1]), event(small_), event(large_[0])}, false));
  // The connection serves the next request.
  EXPECT_EQ(client.post("get_session", {{"id", session_.to_string()}}).status, 200u);
}

TEST_F(ChunkedAnswerTest, AnswersASmallExportOrAnHttp10ClientWhole) {
  RawClient client(bridge_.port());
  const RawAnswer small = client.post("export_traffic_events_har", {{"ids", {small_.to_string()}}, {"sanitize", true}});
  EXPECT_EQ(small.status, 200u);
  EXPECT_FALSE(small.chunked);
  EXPECT_EQ(small.body, whole_answer({event(small_)}, true));

  const RawAnswer old = RawClient(bridge_.port()).post(
      "export_session_har", {{"sessionId", session_.to_string()}, {"sanitize", false}}, 10);
  EXPECT_EQ(old.status, 200u);
  EXPECT_FALSE(old.chunked);
  EXPECT_TRUE(old.complete);
  EXPECT_EQ(old.body, whole_session_answer(false));
}

TEST_F(ChunkedAnswerTest, AnswersAnEarlyErrorAsUsualAndCutsALateOneShort) {
  const std::string missing = "0b7f3a5e-8a4e-4c55-9d2a-6f1f3e2c1a00";
  RawClient client(bridge_.port());
  // Less than a chunk was written before the missing event: nothing went out yet.
  const RawAnswer early = client.post("export_traffic_events_har", {{"ids", {small_.to_string(), missing}}, {"sanitize", false}});
  EXPECT_EQ(early.status, 400u);
  EXPECT_FALSE(early.chunked);
  EXPECT_EQ(Json::parse(early.body),
            (Json{{"message", "Unable to load traffic history."}, {"technical_detail", "not found"}}));

  // A chunk went out before it: the answer ends without its last chunk and the connection closes,
  // so no client takes the part for the whole.
  const RawAnswer late = client.post("export_traffic_events_har",
                                     {{"ids", {large_[0].to_string(), large_[1].to_string(), missing}}, {"sanitize", false}});
  EXPECT_EQ(late.status, 200u);
  EXPECT_TRUE(late.chunked);
  EXPECT_FALSE(late.complete);
  EXPECT_FALSE(late.body.empty());
  EXPECT_TRUE(whole_answer({event(large_[0]), event(large_[1])}, false).starts_with(late.body));
  EXPECT_EQ(bridge_.call("get_session", {{"id", session_.to_string()}}).status, 200u);
}

// A client that asks for an export, reads the head of the answer and then reads nothing until told
// to: its socket's small receive window fills at once, so the bridge must wait for it.
class StalledReader {
 public:
  StalledReader(std::uint16_t port, const Json& args) {
    socket_.open(asio::ip::tcp::v4());
    socket_.set_option(asio::socket_base::receive_buffer_size(4096));
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    timeval limit{120, 0};  // only stops a hang
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    http::request<http::string_body> request{http::verb::post, "/api/export_session_har", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::content_type, "application/json");
    request.body() = args.dump();
    request.prepare_payload();
    http::write(socket_, request);
    parser_.body_limit(boost::none);
    http::read_header(socket_, buffer_, parser_);
  }

  // Reads the rest of the answer.
  RawAnswer finish() {
    boost::system::error_code error;
    http::read(socket_, buffer_, parser_, error);
    return {parser_.get().result_int(), parser_.get().chunked(), !error && parser_.is_done(), parser_.get().body()};
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
};

// Sessions whose export is far larger than any socket's buffers.
class SlowReaderTest : public ::testing::Test {
 protected:
  explicit SlowReaderTest(std::chrono::milliseconds write_timeout = std::chrono::seconds(60))
      : bridge_(BridgeOptions{.port = 0, .answer_write_timeout = write_timeout}) {
    session_ = Uuid::parse(bridge_.call("create_session", {{"name", "large"}}).body["id"].get<std::string>()).value();
    for (int i = 0; i < 12; ++i) {
      storage::TrafficEvent event = storage::testing::make_event(session_, "https://bin.example/" + std::to_string(i));
      event.request.timestamp += std::chrono::seconds(i);
      const std::string bytes = every_byte_value(1024 * 1024 + i);
      event.response->body = storage::Body::loaded(storage::Bytes(bytes.begin(), bytes.end()));
      event.response->size_bytes = bytes.size();
      events_.push_back(event.id);
      EXPECT_TRUE(storage::save_traffic_event(bridge_.state().db, event));
    }
  }

  Json export_args() const { return {{"sessionId", session_.to_string()}, {"sanitize", false}}; }
  std::string whole_answer() {
    auto document =
        har::build_har_document(har::load_session_events_for_export(bridge_.state().db, session_).value(), false);
    std::string text;
    append_json_string(text, document.value_or(""));
    return text;
  }

  testing::BridgeHarness bridge_;
  Uuid session_;
  std::vector<Uuid> events_;
};

// More stalled exports than there are threads for command work: every other command still
// answers while they wait, and each export, once read, is whole.
TEST_F(SlowReaderTest, AnExportWaitingForItsReaderHoldsOnlyItsConnection) {
  std::vector<std::unique_ptr<StalledReader>> readers;
  for (int i = 0; i < 6; ++i) readers.push_back(std::make_unique<StalledReader>(bridge_.port(), export_args()));

  EXPECT_EQ(bridge_.call("list_sessions").status, 200u);
  EXPECT_EQ(bridge_.call("list_traffic_events", {{"args",
                                                     {{"session_id", session_.to_string()},
                                                      {"filter_text", ""},
                                                      {"sort_field", "timestamp"},
                                                      {"sort_direction", "asc"},
                                                      {"offset", 0},
                                                      {"limit", 5}}}}).status,
            200u);
  EXPECT_EQ(bridge_.call("get_traffic_event", {{"id", events_[3].to_string()}}).status, 200u);

  const std::string whole = whole_answer();
  for (auto& reader : readers) {
    const RawAnswer answer = reader->finish();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.chunked);
    EXPECT_TRUE(answer.complete);
    EXPECT_TRUE(answer.body == whole) << answer.body.size() << " of " << whole.size() << " bytes";
  }
}

class StalledReaderTest : public SlowReaderTest {
 protected:
  StalledReaderTest() : SlowReaderTest(std::chrono::milliseconds(300)) {}
};

// A reader that takes nothing within the write deadline ends its export: the answer is cut short.
TEST_F(StalledReaderTest, AReaderThatTakesNothingEndsItsExport) {
  StalledReader reader(bridge_.port(), export_args());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const RawAnswer answer = reader.finish();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_FALSE(answer.complete);
  EXPECT_TRUE(whole_answer().starts_with(answer.body));
  EXPECT_EQ(bridge_.call("list_sessions").status, 200u);
}

// The bytes the allocator has handed out and not had back, in all its arenas and mappings: what the
// program holds, whatever the allocator keeps of what was given back.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Stalled readers of a session whose one response is small on disk and large once decoded: each
// export holds at most a slice of its entry while its reader takes nothing, where it held the
// whole entry.
TEST(StalledReaders, HoldLittleOfALargeDecodedEntry) {
  testing::BridgeHarness bridge(BridgeOptions{.port = 0});
  const Uuid session =
      Uuid::parse(bridge.call("create_session", {{"name", "coded"}}).body["id"].get<std::string>()).value();
  // As large as a body is decoded for its views (the capture limit).
  std::string text;
  for (int line = 0; text.size() < 10 * 1024 * 1024 - 64; ++line) text += "line " + std::to_string(line) + "\n";
  storage::TrafficEvent event = storage::testing::make_event(session, "https://coded.example/");
  event.response->headers = {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}};
  const std::string coded = norvanta::testing::gzip_coded(text);
  event.response->body = storage::Body::loaded(storage::Bytes(coded.begin(), coded.end()));
  event.response->size_bytes = coded.size();
  ASSERT_TRUE(storage::save_traffic_event(bridge.state().db, event));
  const Json args = {{"sessionId", session.to_string()}, {"sanitize", false}};

  constexpr std::size_t kReaders = 8;
  const std::size_t before = heap_in_use();
  std::vector<std::unique_ptr<StalledReader>> readers;
  // Each answer's head comes once its export has made the entry and sent its first chunk.
  for (std::size_t i = 0; i < kReaders; ++i) readers.push_back(std::make_unique<StalledReader>(bridge.port(), args));
  const std::size_t held = heap_in_use() - std::min(before, heap_in_use());
  EXPECT_LT(held, kReaders * text.size() / 4) << held / 1024 << " KiB held by " << kReaders << " stalled exports";
  EXPECT_EQ(bridge.call("list_sessions").status, 200u);

  const RawAnswer answer = readers.front()->finish();
  EXPECT_TRUE(answer.complete);
  const auto stored = storage::load_traffic_event(bridge.state().db, event.id);
  std::string whole;
  append_json_string(whole, har::build_har_document({stored.value()}, false).value());
  EXPECT_TRUE(answer.body == whole) << answer.body.size() << " of " << whole.size() << " bytes";
}

}  // namespace
}  // namespace norvanta::bridge
