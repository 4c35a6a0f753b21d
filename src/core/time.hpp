#pragma once
// Points in time and their RFC 3339 texts.
//
// Times are UTC with nanosecond precision. The fraction is written only when the sub-second part
// is not zero, with 3, 6 or 9 digits (the fewest that are exact). JSON forms end in "Z"; database
// columns end in "+00:00".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now_utc();

// "2025-03-01T08:30:00.250Z"
std::string format_time_json(Timestamp t);
// "2025-03-01T08:30:00.250+00:00"
std::string format_time_column(Timestamp t);

// Reads RFC 3339 with any UTC offset; also takes a space or a lower-case "t" between date and time
// and the word "UTC" (any case) in place of the offset. The result is in UTC.
std::optional<Timestamp> parse_time(std::string_view text);

// A stored time: the text read as by `parse_time`, or the current time when it does not parse.
// Never fails, so one damaged row cannot hide the rest of a listing.
Timestamp parse_timestamp_or_now(std::string_view text);

// Milliseconds between two times as a real number (negative when `to` is before `from`).
double milliseconds_between(Timestamp from, Timestamp to);

}  // namespace norvanta
