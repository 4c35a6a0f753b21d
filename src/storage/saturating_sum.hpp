#pragma once
// The SQL aggregate `saturating_sum(x)`: the sum of the integers of a column held within
// −2^63..2^63−1 instead of failing with "integer overflow" (SUM) or turning into a rounded real
// (TOTAL), so that sizes that add up past 2^63−1 read as 2^63−1, as one such size does. NULLs
// are left out; no value at all gives NULL, as SUM does. Registered on every connection.

#include <sqlite3.h>

namespace norvanta::storage {

int register_saturating_sum(sqlite3* db);

}  // namespace norvanta::storage
