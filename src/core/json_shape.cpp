#include "core/json_shape.hpp"

#include <fmt/format.h>

namespace norvanta {
namespace {

// "10000" as "10,000".
std::string with_digit_groups(std::size_t count) {
  const std::string digits = std::to_string(count);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string too_many_entries(std::string_view list) {
  const std::string limit = with_digit_groups(kMaxListEntries);
  return fmt::format("The list `{}` has more than {} entries; the limit is {}.", list, limit, limit);
}

}  // namespace norvanta
