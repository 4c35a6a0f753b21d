#include "core/json_text.hpp"

#include "core/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace norvanta {

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_string_content(out, text);
  out.push_back('"');
}

void append_json_string_content(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // JSON text is UTF-8: a byte that does not belong to a well-formed sequence becomes U+FFFD,
      // one per maximal invalid subpart, as the lossy reading of such bytes shows them.
      std::size_t invalid = 0;
      const std::size_t length = utf8_sequence_length(text, pos, invalid);
      if (length > 0) out.append(text.substr(pos, length));
      else out += "\xEF\xBF\xBD";
      pos += length > 0 ? length : invalid;
      continue;
    }
    ++pos;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(hex[byte >> 4]);
          out.push_back(hex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
}

namespace {

template <class J>
void append_value(std::string& out, const J& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded: out += "null"; break;
    case value_t::boolean: out += value.template get<bool>() ? "true" : "false"; break;
    case value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); break;
    case value_t::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); break;
    case value_t::number_float: out += real_to_json_text(value.template get<double>()); break;
    case value_t::string: append_json_string(out, value.template get_ref<const std::string&>()); break;
    case value_t::binary: out += "null"; break;
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, element);
      }
      out.push_back(']');
      break;
    }
    case value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, it.key());
        out.push_back(':');
        append_value(out, it.value());
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string to_json_text(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string to_json_text(const OrderedJson& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string real_to_json_text(double value) {
  if (!std::isfinite(value)) return "null";
  return shortest_real_text(value, RealExponent::WhenLong);
}

std::string shortest_real_text(double finite_value, RealExponent exponent_use) {
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), finite_value,
                                 std::chars_format::scientific);
  std::string scientific(buffer.data(), end);
  std::string out;
  std::size_t pos = 0;
  if (scientific[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const auto e = scientific.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i)
    if (scientific[i] != '.') digits.push_back(scientific[i]);
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // position of the decimal point after the first `point` digits
  const bool plain = exponent_use == RealExponent::Never || (-5 < point && point <= 16);
  if (plain && length <= point) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (plain && 0 < point) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (plain) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
  return out;
}

Json to_sorted_json(const OrderedJson& value) {
  // nlohmann converts between its specialisations member by member; std::map orders the keys.
  return Json(value);
}

}  // namespace norvanta
