#include "core/uuid.hpp"

#include "core/hex.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <random>
#include <span>

namespace norvanta {
namespace {

std::optional<Uuid> parse_plain(std::string_view hex) {
  Uuid id;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_digit_value(hex[2 * i]);
    const int lo = hex_digit_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) hex.push_back(text[i]);
  }
  return parse_plain(hex);
}

// Random bytes from the system's generator, drawn a few KiB at a time by each thread. Every draw
// is a system call (the generator checks whether the process forked), about 10 µs on a virtual
// machine, which every proxied exchange paid on its thread when each id drew its own. The process
// never forks without replacing itself, so no two processes hand out the same bytes; each byte is
// handed out once and wiped from the pool.
class RandomPool {
 public:
  bool take(std::span<std::uint8_t> out) {
    if (out.size() > pool_.size()) return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
    if (pool_.size() - used_ < out.size()) {
      if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) return false;
      used_ = 0;
    }
    std::memcpy(out.data(), pool_.data() + used_, out.size());
    std::memset(pool_.data() + used_, 0, out.size());
    used_ += out.size();
    return true;
  }

 private:
  std::array<std::uint8_t, 4096> pool_{};
  std::size_t used_ = pool_.size();
};

}  // namespace

Uuid Uuid::random_v4() {
  Uuid id;
  thread_local RandomPool pool;
  if (!pool.take(id.bytes)) {
    thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(fallback());
  }
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32: return parse_plain(text);
    case 36: return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (text.substr(0, 9) != "urn:uuid:") return std::nullopt;
      return parse_hyphenated(text.substr(9));
    default: return std::nullopt;
  }
}

std::string Uuid::to_string() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 0xF]);
  }
  return out;
}

Uuid uuid_or_nil(std::string_view text) { return Uuid::parse(text).value_or(Uuid::nil()); }

}  // namespace norvanta
