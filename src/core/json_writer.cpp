// The streaming JSON writer: numbers, byte arrays, trees in either key order, and the sorted
// road's deferred members.

#include "core/json_writer.hpp"

#include "core/large_buffer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace norvanta {
namespace {

// "0,".."255," with the lengths of their digits: a byte array is written by copying four
// characters per byte and moving on by the digits and the comma, with no formatting per number.
struct ByteTexts {
  std::array<std::array<char, 4>, 256> digits{};
  std::array<std::uint8_t, 256> lengths{};
  ByteTexts() {
    for (unsigned value = 0; value < 256; ++value) {
      auto [end, ec] = std::to_chars(digits[value].data(), digits[value].data() + 3, value);
      (void)ec;
      *end = ',';
      lengths[value] = static_cast<std::uint8_t>(end - digits[value].data());
    }
  }
};

const ByteTexts& byte_texts() {
  static const ByteTexts texts;
  return texts;
}

// Room kept past a byte array for the rest of its result (the members after a body are short), so
// that the next character does not move the whole text to a larger buffer.
constexpr std::size_t kRoomAfterBytes = 64 * 1024;

template <class T>
void append_number(std::string& out, T value) {
  std::array<char, 24> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)ec;
  out.append(buffer.data(), end);
}

void write_tree(JsonWriter& writer, const OrderedJson& value);

void write_tree_object(JsonWriter& writer, const OrderedJson& value) {
  std::string& out = writer.text();
  const auto& members = value.get_ref<const OrderedJson::object_t&>();
  std::vector<const OrderedJson::object_t::value_type*> order;
  order.reserve(members.size());
  for (const auto& member : members) order.push_back(&member);
  if (writer.key_order() == KeyOrder::Sorted) {
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
  }
  out.push_back('{');
  bool first = true;
  for (const auto* member : order) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, member->first);
    out.push_back(':');
    write_tree(writer, member->second);
  }
  out.push_back('}');
}

void write_tree(JsonWriter& writer, const OrderedJson& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::boolean: writer.boolean(value.get<bool>()); break;
    case value_t::number_integer: writer.integer(value.get<std::int64_t>()); break;
    case value_t::number_unsigned: writer.unsigned_integer(value.get<std::uint64_t>()); break;
    case value_t::number_float: writer.real(value.get<double>()); break;
    case value_t::string: writer.string(value.get_ref<const std::string&>()); break;
    case value_t::array: writer.array(value, write_tree); break;
    case value_t::object: write_tree_object(writer, value); break;
    default: writer.null(); break;  // null, discarded and binary, as to_json_text writes them
  }
}

}  // namespace

void JsonWriter::integer(std::int64_t value) { append_number(out_, value); }

void JsonWriter::unsigned_integer(std::uint64_t value) { append_number(out_, value); }

void JsonWriter::byte_values(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    out_ += "[]";
    return;
  }
  const ByteTexts& texts = byte_texts();
  std::size_t length = 1 + bytes.size();  // '[', then one ',' or ']' after each number
  for (std::uint8_t byte : bytes) length += texts.lengths[byte];
  const std::size_t start = out_.size();
  reserve_large(out_, start + length + kRoomAfterBytes);
  // Each number is copied with its comma and one character to spare, overwritten by the next.
  out_.resize_and_overwrite(start + length + 3, [&](char* text, std::size_t) {
    char* next = text + start;
    *next++ = '[';
    for (std::uint8_t byte : bytes) {
      std::memcpy(next, texts.digits[byte].data(), 4);
      next += texts.lengths[byte] + 1;
    }
    next[-1] = ']';
    return start + length;
  });
}

void JsonWriter::tree(const OrderedJson& value) { write_tree(*this, value); }

void ObjectWriter::key(std::string_view key_text) {
  std::string& out = writer_.text();
  if (!first_) out.push_back(',');
  first_ = false;
  append_json_string(out, key_text);
  out.push_back(':');
}

void ObjectWriter::finish() {
  if (pending_.empty()) return;
  std::stable_sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) { return a.key < b.key; });
  for (auto& member : pending_) {
    key(member.key);
    member.write(writer_);
  }
  pending_.clear();
}

}  // namespace norvanta
