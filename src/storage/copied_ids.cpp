#include "storage/copied_ids.hpp"

#include <sqlite3.h>

#include <cstring>
#include <string>

namespace norvanta::storage {
namespace {

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::uint64_t load(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

void store(std::uint64_t value, std::uint8_t* bytes) {
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<std::uint8_t>(value);
}

// 128 bits from a text that is not a UUID: two FNV-1a hashes, each mixed.
Uuid hashed(std::string_view text) {
  std::uint64_t a = 0xcbf29ce484222325ull;
  std::uint64_t b = 0x84222325cbf29ce4ull;
  for (unsigned char c : text) {
    a = (a ^ c) * 0x100000001b3ull;
    b = (b ^ c) * 0x100000001b3ull;
  }
  Uuid id;
  store(mix(a), id.bytes.data());
  store(mix(b), id.bytes.data() + 8);
  return id;
}

void copied_id_sql(sqlite3_context* context, int, sqlite3_value** arguments) {
  if (sqlite3_value_type(arguments[1]) == SQLITE_NULL) return sqlite3_result_null(context);
  CopyKey key{};
  if (sqlite3_value_bytes(arguments[0]) != static_cast<int>(key.size())) {
    return sqlite3_result_error(context, "copied_id: the key must be 16 bytes", -1);
  }
  std::memcpy(key.data(), sqlite3_value_blob(arguments[0]), key.size());
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments[1]));
  const std::string id = copied_id(key, std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(arguments[1])))).to_string();
  sqlite3_result_text(context, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
}

}  // namespace

Uuid copied_id(const CopyKey& key, std::string_view id) {
  const Uuid source = Uuid::parse(id).value_or(hashed(id));
  // Four Feistel rounds over the two halves: a permutation for each key.
  std::uint64_t left = load(source.bytes.data());
  std::uint64_t right = load(source.bytes.data() + 8);
  const std::uint64_t keys[] = {load(key.data()), load(key.data() + 8)};
  for (int round = 0; round < 4; ++round) {
    left ^= mix(right ^ keys[round % 2] ^ static_cast<std::uint64_t>(round));
    std::swap(left, right);
  }
  Uuid copy;
  store(left, copy.bytes.data());
  store(right, copy.bytes.data() + 8);
  copy.bytes[6] = static_cast<std::uint8_t>((copy.bytes[6] & 0x0f) | 0x40);
  copy.bytes[8] = static_cast<std::uint8_t>((copy.bytes[8] & 0x3f) | 0x80);
  return copy;
}

int register_copied_id_function(sqlite3* db) {
  return sqlite3_create_function_v2(db, "copied_id", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, copied_id_sql,
                                    nullptr, nullptr, nullptr);
}

}  // namespace norvanta::storage
