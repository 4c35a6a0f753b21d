#pragma once
// The two JSON roads of the command results.
//
// `OrderedJson` keeps members in the order a record writes them (the desktop channel); `Json` keeps
// them sorted by key in ascending byte order (the browser bridge). Records are written once as
// templates over the JSON type and both orders fall out. `to_json_text` writes compact text with
// reals in their shortest round-trip form (a whole number keeps ".0") and non-finite reals as null.

#include <nlohmann/json.hpp>

#include <string>

namespace norvanta {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact JSON text of a value, in the member order the value holds.
std::string to_json_text(const Json& value);
std::string to_json_text(const OrderedJson& value);

// The shortest decimal text that reads back as the same double, always with a fraction or an
// exponent ("12.0", "0.25", "1e300", "1.5e-7"); "null" when the value is not finite.
std::string real_to_json_text(double value);

// The same value with every object's members sorted by key (bridge road).
Json to_sorted_json(const OrderedJson& value);

}  // namespace norvanta
