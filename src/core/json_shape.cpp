#include "core/json_shape.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

namespace norvanta {

std::string too_many_entries(std::string_view list) {
  const std::string limit = digit_grouped(kMaxListEntries);
  return fmt::format("The list `{}` has more than {} entries; the limit is {}.", list, limit, limit);
}

}  // namespace norvanta
