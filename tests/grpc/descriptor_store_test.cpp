#include "grpc/descriptor_store.hpp"

#include "core/json_text.hpp"
#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace norvanta::grpc {
namespace {

using storage::testing::TrafficDatabase;

GrpcDescriptorSource add(TrafficDatabase& t, std::string name, storage::Bytes bytes, std::string_view kind = "PROTO_FILE") {
  auto source = new_grpc_descriptor_source(std::move(name), kind, std::move(bytes));
  EXPECT_TRUE(source);
  EXPECT_TRUE(insert_grpc_descriptor_source(t.db, *source));
  return *source;
}

TEST(DescriptorStore, KindIsCheckedExactly) {
  struct Case {
    const char* kind;
    std::optional<DescriptorKind> parsed;
  };
  const Case cases[] = {{"PROTO_FILE", DescriptorKind::ProtoFile},
                        {"DESCRIPTOR_SET", DescriptorKind::DescriptorSet},
                        {"proto_file", std::nullopt},
                        {"PROTO_FILE ", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    auto made = new_grpc_descriptor_source("n", c.kind, {});
    EXPECT_EQ(made.has_value(), c.parsed.has_value()) << c.kind;
    if (made) EXPECT_EQ(made->kind, *c.parsed);
    else EXPECT_EQ(made.error().display(), std::string("invalid descriptor: unknown descriptor kind: ") + c.kind);
  }
}

TEST(DescriptorStore, KeepsBytesUnchangedListsNewestFirstAndDeletesIdempotently) {
  TrafficDatabase t;
  const GrpcDescriptorSource first = add(t, "api.proto", {10, 0, 255});
  const GrpcDescriptorSource empty = add(t, "api.proto", {}, "DESCRIPTOR_SET");
  auto listed = list_grpc_descriptor_sources(t.db);
  ASSERT_TRUE(listed);
  // Stored times round-trip to the nanosecond, so the records come back equal.
  EXPECT_EQ(*listed, (std::vector<GrpcDescriptorSource>{empty, first}));
  auto text = [](KeyOrder order, const GrpcDescriptorSource& source) {
    return json_text_of(order, [&](JsonWriter& w) { write_grpc_descriptor_source(w, source); });
  };
  EXPECT_EQ(text(KeyOrder::Declared, first),
            R"({"id":")" + first.id.to_string() + R"(","name":"api.proto","kind":"PROTO_FILE","raw_bytes":[10,0,255],)"
                R"("uploaded_at":")" + format_time_json(first.uploaded_at) + R"("})");
  EXPECT_EQ(text(KeyOrder::Sorted, empty),
            R"({"id":")" + empty.id.to_string() + R"(","kind":"DESCRIPTOR_SET","name":"api.proto","raw_bytes":[],)"
                R"("uploaded_at":")" + format_time_json(empty.uploaded_at) + R"("})");

  for (int i = 0; i < 2; ++i) EXPECT_TRUE(delete_grpc_descriptor_source(t.db, first.id));
  EXPECT_TRUE(delete_grpc_descriptor_source(t.db, Uuid::random_v4()));
  EXPECT_EQ(*list_grpc_descriptor_sources(t.db), (std::vector<GrpcDescriptorSource>{empty}));
}

TEST(DescriptorStore, AStoredUnknownKindFailsTheWholeList) {
  TrafficDatabase t;
  add(t, "good", {1});
  t.exec("INSERT INTO grpc_descriptor_sources VALUES ('x', 'bad', 'proto', X'00', '2025-01-01T00:00:00+00:00')");
  auto listed = list_grpc_descriptor_sources(t.db);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "invalid descriptor: unknown descriptor kind: proto");
}

TEST(DescriptorStore, DatabaseFailuresAreStorageErrors) {
  TrafficDatabase t;
  t.exec("DROP TABLE grpc_descriptor_sources");
  auto listed = list_grpc_descriptor_sources(t.db);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "storage error: database error: no such table: grpc_descriptor_sources");
  auto source = new_grpc_descriptor_source("n", "PROTO_FILE", {});
  EXPECT_EQ(insert_grpc_descriptor_source(t.db, *source).error().kind, DescriptorStoreError::Kind::Storage);
}

}  // namespace
}  // namespace norvanta::grpc
