// The decoded view of a stored body: which bodies get one, the coding named over several header
// lines, bodies imported from HAR files (already decoded) that never report a failure, and a body
// loaded on its own with its view, on a real database.

#include "storage/body_decoding.hpp"

#include "storage/traffic_loader.hpp"
#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace norvanta::storage {
namespace {

Bytes zlib_coded(std::string_view text) {
  Bytes out(compressBound(text.size()));
  uLongf size = out.size();
  EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6), Z_OK);
  out.resize(size);
  return out;
}

TEST(DecodeMessageBody, DecodesLoadedBodiesWhoseHeadersNameACoding) {
  const std::string text = "{\"a\":1}";
  const Body coded = Body::loaded(zlib_coded(text));
  const std::vector<Header> deflate = {{"Content-Type", "application/json"}, {"CONTENT-ENCODING", "deflate"}};

  auto decoding = decode_message_body(coded, deflate);
  ASSERT_TRUE(decoding);
  EXPECT_EQ(decoding->encoding, "deflate");
  ASSERT_TRUE(decoding->decoded);
  EXPECT_EQ(std::string(decoding->decoded->begin(), decoding->decoded->end()), text);

  // Nothing to decode: no coding, only identity, or no loaded bytes.
  EXPECT_FALSE(decode_message_body(coded, {{"Content-Type", "application/json"}}));
  EXPECT_FALSE(decode_message_body(coded, {{"Content-Encoding", "identity"}}));
  for (const Body& other : {Body::empty(), Body::deferred(10), Body::unavailable("too large")})
    EXPECT_FALSE(decode_message_body(other, deflate)) << other.kind();
}

TEST(DecodeMessageBody, JoinsHeaderLinesAndReportsAFailureUnlessTheBodyCameFromAHarFile) {
  const std::vector<Header> stacked = {{"Content-Encoding", "gzip"}, {"content-encoding", " br"}};
  EXPECT_EQ(content_encoding_of(stacked), "gzip, br");

  const Body plain = Body::loaded(std::string_view("{\"a\":1}"));
  auto decoding = decode_message_body(plain, stacked);
  ASSERT_TRUE(decoding);
  EXPECT_EQ(decoding->encoding, "gzip, br");
  ASSERT_FALSE(decoding->decoded);
  EXPECT_TRUE(decoding->decoded.error().starts_with("Invalid br data: ")) << decoding->decoded.error();

  EXPECT_EQ(body_source_of("HAR Import"), BodySource::HarImport);
  EXPECT_EQ(body_source_of(std::nullopt), BodySource::Captured);
  EXPECT_FALSE(decode_message_body(plain, stacked, BodySource::HarImport));
  // A file of an older export holds the coded bytes: those are still shown decoded.
  auto older = decode_message_body(Body::loaded(zlib_coded("x")), {{"Content-Encoding", "deflate"}}, BodySource::HarImport);
  ASSERT_TRUE(older && older->decoded);
  EXPECT_EQ(*older->decoded, Bytes{'x'});
}

TEST(LoadShownBody, ReadsEachSideWithItsOwnHeadersAndTheEventsSource) {
  testing::TrafficDatabase store;
  TrafficEvent event = testing::make_event(store.add_session());
  event.request.headers = {{"Content-Encoding", "gzip"}};
  event.request.body = Body::loaded(std::string_view("not gzip"));
  event.response->headers = {{"Content-Encoding", "deflate"}};
  event.response->body = Body::loaded(zlib_coded(R"({"ok":true})"));
  store.save(event);

  auto response = load_shown_body(store.db, event.id, true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, event.response->body);
  ASSERT_TRUE(response->decoding && response->decoding->decoded);
  const std::string json = "{\"ok\":true}";
  EXPECT_EQ(*response->decoding->decoded, Bytes(json.begin(), json.end()));
  auto request = load_shown_body(store.db, event.id, false);
  ASSERT_TRUE(request && request->decoding);
  EXPECT_EQ(request->decoding->decoded.error(), "Invalid gzip data: incorrect header check.");

  TrafficEvent imported = event;
  imported.id = Uuid::random_v4();
  imported.process_source = std::string(kHarImportProcessSource);
  store.save(imported);
  request = load_shown_body(store.db, imported.id, false);
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->decoding);

  EXPECT_EQ(load_shown_body(store.db, Uuid::random_v4(), true).error(), StorageError::not_found());
}

}  // namespace
}  // namespace norvanta::storage
