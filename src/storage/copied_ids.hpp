#pragma once
// The SQL function `copied_id(key, kind, row)`: the id a copied row gets, made from the row number
// of the row that the id names in the source (an event's row for the event and for every row that
// names the event), so that a copy written in steps needs no table mapping old ids to new ones,
// and a child row copied in a later step names its copied parent.
//
// The ids of one copy are ordered as the source's rows are: a copy's inserts into each id index
// land side by side at one place, instead of one random place (one page written) per row. Those
// scattered pages were most of a copy step's commit: about 10 pages for each copied event. The id
// is a version-7 UUID (RFC 9562), lower-case hyphenated text: the 48-bit time of the copy in
// milliseconds, 26 random bits of the copy, then `kind` (which table's rows, 4 bits) and the row
// number (44 bits). Within one copy distinct (kind, row) pairs give distinct ids; two copies made
// in the same millisecond differ in their random bits. Registered on every connection.

#include "core/uuid.hpp"

#include <array>
#include <cstdint>

struct sqlite3;

namespace norvanta::storage {

// The 16 bytes that make one copy's ids: its time and its random bits.
using CopyKey = std::array<std::uint8_t, 16>;

// A key for a copy begun now.
CopyKey new_copy_key();

// The id of the copied row of `kind` whose source row is `row`.
Uuid copied_id(const CopyKey& key, int kind, std::int64_t row);

int register_copied_id_function(sqlite3* db);

}  // namespace norvanta::storage
