#pragma once
// The two JSON roads of the command results.
//
// `OrderedJson` keeps members in the order a record writes them (the desktop channel); `Json` keeps
// them sorted by key in ascending byte order (the browser bridge). Records are written once as
// templates over the JSON type and both orders fall out. `to_json_text` writes compact text with
// reals in their shortest round-trip form (a whole number keeps ".0") and non-finite reals as null.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace norvanta {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Appends `text` as a JSON string: the quotation mark, the backslash and U+0000..U+001F escaped (\b
// \t \n \f \r by letter, the rest as \u00xx), well-formed UTF-8 kept, each ill-formed part U+FFFD.
void append_json_string(std::string& out, std::string_view text);
// The same escaping unquoted, for a long string written in pieces cut at UTF-8 sequence boundaries.
void append_json_string_content(std::string& out, std::string_view text);

// Compact JSON text of a value, in the member order the value holds.
std::string to_json_text(const Json& value);
std::string to_json_text(const OrderedJson& value);

// The shortest decimal text that reads back as the same double, always with a fraction or an
// exponent ("12.0", "0.25", "1e300", "1.5e-7"); "null" when the value is not finite.
std::string real_to_json_text(double value);

// Whether the shortest real text may switch to an exponent.
enum class RealExponent {
  // As JSON writes reals: an exponent when the point sits beyond 16 digits or more than four zeros
  // follow it ("1e16", "1.5e-7").
  WhenLong,
  // Plain decimal padded with zeros ("18446744073709552000.0", "0.00000015").
  Never,
};
// The shortest digits that read back as the same finite double, always with a fraction or an
// exponent: a whole number keeps ".0". `real_to_json_text` is this with `RealExponent::WhenLong`.
std::string shortest_real_text(double finite_value, RealExponent exponent);

// The same value with every object's members sorted by key (bridge road).
Json to_sorted_json(const OrderedJson& value);

}  // namespace norvanta
