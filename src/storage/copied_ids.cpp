#include "storage/copied_ids.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <string>

namespace norvanta::storage {
namespace {

void copied_id_sql(sqlite3_context* context, int, sqlite3_value** arguments) {
  CopyKey key{};
  if (sqlite3_value_bytes(arguments[0]) != static_cast<int>(key.size())) {
    return sqlite3_result_error(context, "copied_id: the key must be 16 bytes", -1);
  }
  std::memcpy(key.data(), sqlite3_value_blob(arguments[0]), key.size());
  const auto kind = static_cast<int>(sqlite3_value_int64(arguments[1]));
  const std::string id = copied_id(key, kind, sqlite3_value_int64(arguments[2])).to_string();
  sqlite3_result_text(context, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
}

}  // namespace

CopyKey new_copy_key() {
  CopyKey key = Uuid::random_v4().bytes;  // bytes 6 to 9 keep their random bits
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (int i = 0; i < 6; ++i) key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(now >> (8 * (5 - i)));
  return key;
}

Uuid copied_id(const CopyKey& key, int kind, std::int64_t row) {
  Uuid id;
  std::memcpy(id.bytes.data(), key.data(), 10);
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | (key[6] & 0x0f));  // version 7
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (key[8] & 0x3f));  // the variant
  const auto tail = (static_cast<std::uint64_t>(kind & 0x0f) << 44) | (static_cast<std::uint64_t>(row) & ((1ull << 44) - 1));
  for (int i = 0; i < 6; ++i) id.bytes[static_cast<std::size_t>(10 + i)] = static_cast<std::uint8_t>(tail >> (8 * (5 - i)));
  return id;
}

int register_copied_id_function(sqlite3* db) {
  return sqlite3_create_function_v2(db, "copied_id", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, copied_id_sql,
                                    nullptr, nullptr, nullptr);
}

}  // namespace norvanta::storage
