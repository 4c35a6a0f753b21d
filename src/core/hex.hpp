#pragma once
// Hexadecimal digits in text: the value of one digit, and percent-decoding built on it.

#include <string>
#include <string_view>

namespace norvanta {

// 0..15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for anything else (also for a negative value such
// as an end-of-input marker).
constexpr int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%" followed by two hex digits becomes the byte they spell; any other "%" and every other
// byte stay as they are ("%4a%zz%4" gives "J%zz%4"). A "+" stays a "+".
std::string percent_decode(std::string_view text);

}  // namespace norvanta
