#pragma once
// The SQL function `copied_id(key, id)`: the id a copied row gets in place of `id`, the same for
// every row of one copy (`key`, 16 random bytes chosen per copy) that names it, so that a copy
// written in steps needs no table mapping old ids to new ones, and a child row copied in a later
// step names its copied parent. Within one key distinct ids give distinct copies (a keyed
// permutation of the 128 bits); the result is a version-4 UUID in lower-case hyphenated text, as
// random-looking as a fresh one to anyone without the key. A stored id that is not a UUID is
// hashed first. Registered on every connection.

#include "core/uuid.hpp"

#include <array>
#include <cstdint>
#include <string_view>

struct sqlite3;

namespace norvanta::storage {

using CopyKey = std::array<std::uint8_t, 16>;

// The copy of `id` under `key`.
Uuid copied_id(const CopyKey& key, std::string_view id);

int register_copied_id_function(sqlite3* db);

}  // namespace norvanta::storage
