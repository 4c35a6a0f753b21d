#pragma once
// UUIDs: random version-4 generation, the four accepted text forms, lower-case hyphenated output.

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid nil() { return {}; }
  static Uuid random_v4();
  // 32 hex digits; hyphenated 8-4-4-4-12; that form in braces; "urn:uuid:" + hyphenated.
  // Hex digits of either case.
  static std::optional<Uuid> parse(std::string_view text);

  bool is_nil() const { return *this == Uuid{}; }
  // Lower-case hyphenated, 36 characters.
  std::string to_string() const;

  bool operator==(const Uuid&) const = default;
  // Byte order (unsigned), written out so that every standard library the code is built with
  // (the fuzz builds use clang's) can compare ids.
  std::strong_ordering operator<=>(const Uuid& other) const {
    return std::memcmp(bytes.data(), other.bytes.data(), bytes.size()) <=> 0;
  }
};

// Parses a stored id, falling back to the nil UUID when the text is not a UUID.
Uuid uuid_or_nil(std::string_view text);

}  // namespace norvanta

template <>
struct std::hash<norvanta::Uuid> {
  std::size_t operator()(const norvanta::Uuid& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes) h = h * 131 + b;
    return h;
  }
};
