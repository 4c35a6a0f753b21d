#pragma once
// Uploaded descriptions of gRPC services, kept under a user's name: a protocol buffers source
// file or a compiled descriptor set. The bytes are stored exactly as uploaded; nothing parses them.

#include "core/json_writer.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "storage/database.hpp"
#include "storage/traffic_model.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::grpc {

enum class DescriptorKind { ProtoFile, DescriptorSet };

std::string_view descriptor_kind_name(DescriptorKind kind);
// Exactly "PROTO_FILE" or "DESCRIPTOR_SET", case-sensitive.
std::optional<DescriptorKind> parse_descriptor_kind(std::string_view text);

struct DescriptorStoreError {
  enum class Kind { Storage, InvalidDescriptor };
  Kind kind = Kind::Storage;
  std::string text;  // the storage error's text, or the reason a descriptor was refused

  static DescriptorStoreError storage(const storage::StorageError& error) { return {Kind::Storage, error.display()}; }
  // "unknown descriptor kind: {kind}"
  static DescriptorStoreError unknown_kind(std::string_view kind);

  // "storage error: {}" or "invalid descriptor: {}".
  std::string display() const;
  bool operator==(const DescriptorStoreError&) const = default;
};

template <class T>
using DescriptorResult = std::expected<T, DescriptorStoreError>;

struct GrpcDescriptorSource {
  Uuid id;
  std::string name;
  DescriptorKind kind = DescriptorKind::ProtoFile;
  storage::Bytes raw_bytes;
  Timestamp uploaded_at{};
  bool operator==(const GrpcDescriptorSource&) const = default;
};

// A new source with a random id and the current time, after the exact kind check.
DescriptorResult<GrpcDescriptorSource> new_grpc_descriptor_source(std::string name, std::string_view kind,
                                                                  storage::Bytes raw_bytes);
DescriptorResult<void> insert_grpc_descriptor_source(const storage::SharedDatabase& database,
                                                     const GrpcDescriptorSource& source);
// Newest upload first, each with all its bytes. A stored kind that is neither name fails the
// whole list; an unreadable upload time reads as now.
DescriptorResult<std::vector<GrpcDescriptorSource>> list_grpc_descriptor_sources(const storage::SharedDatabase& database);
// Deleting an id that no source has changes nothing and succeeds.
DescriptorResult<void> delete_grpc_descriptor_source(const storage::SharedDatabase& database, const Uuid& id);

// {"id", "name", "kind", "raw_bytes" (numbers 0..255), "uploaded_at"}; streamed, since an upload
// may be large.
void write_grpc_descriptor_source(JsonWriter& writer, const GrpcDescriptorSource& source);

}  // namespace norvanta::grpc
