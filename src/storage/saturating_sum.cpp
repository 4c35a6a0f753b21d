#include "storage/saturating_sum.hpp"

#include <cstdint>
#include <limits>

namespace norvanta::storage {
namespace {

struct Tally {
  std::int64_t sum;
  bool any;
};

void add_value(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) == SQLITE_NULL) return;
  auto* tally = static_cast<Tally*>(sqlite3_aggregate_context(context, sizeof(Tally)));
  if (tally == nullptr) return sqlite3_result_error_nomem(context);
  const std::int64_t value = sqlite3_value_int64(values[0]);
  if (__builtin_add_overflow(tally->sum, value, &tally->sum))
    tally->sum = value > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  tally->any = true;
}

void give_sum(sqlite3_context* context) {
  const auto* tally = static_cast<Tally*>(sqlite3_aggregate_context(context, 0));
  if (tally == nullptr || !tally->any) return sqlite3_result_null(context);
  sqlite3_result_int64(context, tally->sum);
}

}  // namespace

int register_saturating_sum(sqlite3* db) {
  return sqlite3_create_function_v2(db, "saturating_sum", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, nullptr, add_value, give_sum, nullptr);
}

}  // namespace norvanta::storage
