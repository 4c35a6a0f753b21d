#include "grpc/descriptor_store.hpp"

#include "storage/traffic_columns.hpp"

namespace norvanta::grpc {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO grpc_descriptor_sources (id, name, kind, raw_bytes, uploaded_at) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kList =
    "SELECT id, name, kind, raw_bytes, uploaded_at FROM grpc_descriptor_sources ORDER BY uploaded_at DESC";
constexpr std::string_view kDelete = "DELETE FROM grpc_descriptor_sources WHERE id = ?1";

template <class T>
DescriptorResult<T> from_storage(storage::StorageResult<T>&& result) {
  if (!result) return std::unexpected(DescriptorStoreError::storage(result.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*result);
}

DescriptorResult<GrpcDescriptorSource> source_from_row(const storage::Statement& row) {
  auto id = from_storage(storage::read_required_text(row, 0));
  if (!id) return std::unexpected(id.error());
  auto name = from_storage(storage::read_required_text(row, 1));
  if (!name) return std::unexpected(name.error());
  auto kind_text = from_storage(storage::read_required_text(row, 2));
  if (!kind_text) return std::unexpected(kind_text.error());
  const auto kind = parse_descriptor_kind(*kind_text);
  if (!kind) return std::unexpected(DescriptorStoreError::unknown_kind(*kind_text));
  auto raw_bytes = from_storage(storage::read_optional_blob(row, 3));
  if (!raw_bytes) return std::unexpected(raw_bytes.error());
  if (!*raw_bytes) {
    return std::unexpected(DescriptorStoreError::storage(storage::StorageError::database("raw_bytes is NULL")));
  }
  auto uploaded_at = from_storage(storage::read_required_text(row, 4));
  if (!uploaded_at) return std::unexpected(uploaded_at.error());
  return GrpcDescriptorSource{uuid_or_nil(*id), std::move(*name), *kind, std::move(**raw_bytes),
                              parse_timestamp_or_now(*uploaded_at)};
}

}  // namespace

std::string_view descriptor_kind_name(DescriptorKind kind) {
  return kind == DescriptorKind::DescriptorSet ? "DESCRIPTOR_SET" : "PROTO_FILE";
}

std::optional<DescriptorKind> parse_descriptor_kind(std::string_view text) {
  if (text == "PROTO_FILE") return DescriptorKind::ProtoFile;
  if (text == "DESCRIPTOR_SET") return DescriptorKind::DescriptorSet;
  return std::nullopt;
}

DescriptorStoreError DescriptorStoreError::unknown_kind(std::string_view kind) {
  return {Kind::InvalidDescriptor, "unknown descriptor kind: " + std::string(kind)};
}

std::string DescriptorStoreError::display() const {
  return (kind == Kind::Storage ? "storage error: " : "invalid descriptor: ") + text;
}

DescriptorResult<GrpcDescriptorSource> new_grpc_descriptor_source(std::string name, std::string_view kind,
                                                                  storage::Bytes raw_bytes) {
  const auto parsed = parse_descriptor_kind(kind);
  if (!parsed) return std::unexpected(DescriptorStoreError::unknown_kind(kind));
  return GrpcDescriptorSource{Uuid::random_v4(), std::move(name), *parsed, std::move(raw_bytes), now_utc()};
}

DescriptorResult<void> insert_grpc_descriptor_source(const storage::SharedDatabase& database,
                                                     const GrpcDescriptorSource& source) {
  auto connection = database.lock();
  auto s = connection->prepare(kInsert);
  if (!s) return std::unexpected(DescriptorStoreError::storage(s.error()));
  s->bind(1, source.id.to_string());
  s->bind(2, source.name);
  s->bind(3, descriptor_kind_name(source.kind));
  s->bind_blob(4, source.raw_bytes);
  s->bind(5, format_time_column(source.uploaded_at));
  return from_storage(s->run());
}

DescriptorResult<std::vector<GrpcDescriptorSource>> list_grpc_descriptor_sources(const storage::SharedDatabase& database) {
  auto connection = database.read();
  auto s = connection->prepare(kList);
  if (!s) return std::unexpected(DescriptorStoreError::storage(s.error()));
  std::vector<GrpcDescriptorSource> sources;
  while (true) {
    auto has_row = from_storage(s->step());
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return sources;
    auto source = source_from_row(*s);
    if (!source) return std::unexpected(source.error());
    sources.push_back(std::move(*source));
  }
}

DescriptorResult<void> delete_grpc_descriptor_source(const storage::SharedDatabase& database, const Uuid& id) {
  auto connection = database.lock();
  auto s = connection->prepare(kDelete);
  if (!s) return std::unexpected(DescriptorStoreError::storage(s.error()));
  s->bind(1, id.to_string());
  return from_storage(s->run());
}

void write_grpc_descriptor_source(JsonWriter& writer, const GrpcDescriptorSource& source) {
  writer.object([&](ObjectWriter& out) {
    out.member("id", source.id.to_string());
    out.member("name", source.name);
    out.member("kind", descriptor_kind_name(source.kind));
    out.member("raw_bytes", [&](JsonWriter& w) { w.byte_values(source.raw_bytes); });
    out.member("uploaded_at", format_time_json(source.uploaded_at));
  });
}

}  // namespace norvanta::grpc
