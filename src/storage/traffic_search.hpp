#pragma once
// The traffic list's search language: key:value words (host, domain, type, method, scheme,
// protocol, status, slow, size, error, bookmark, bookmarked) narrow the listing, every other word
// is free text matched as one phrase. Invalid values are dropped silently; it never fails.

#include "storage/traffic_query.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvanta::storage {

// Fills every filter field but body_text from the search text.
TrafficFilter parse_traffic_search(std::string_view text);

// "1.5kb" -> 1536, "1MB" -> 1048576, "10b" / "10" -> 10; kb, mb, gb are powers of 1024. The count is
// cut toward zero, negative or NaN gives 0, beyond 64 bits the largest value. None when invalid.
std::optional<std::uint64_t> parse_size_filter(std::string_view value);

}  // namespace norvanta::storage
