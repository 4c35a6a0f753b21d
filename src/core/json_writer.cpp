// The streaming JSON writer: numbers, byte arrays, trees in either key order, and the sorted
// road's deferred members.

#include "core/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace norvanta {
namespace {

// "0".."255" with their lengths, so a byte array is written without formatting each number.
struct ByteTexts {
  std::array<std::array<char, 3>, 256> digits{};
  std::array<std::uint8_t, 256> lengths{};
  ByteTexts() {
    for (unsigned value = 0; value < 256; ++value) {
      auto [end, ec] = std::to_chars(digits[value].data(), digits[value].data() + 3, value);
      (void)ec;
      lengths[value] = static_cast<std::uint8_t>(end - digits[value].data());
    }
  }
};

const ByteTexts& byte_texts() {
  static const ByteTexts texts;
  return texts;
}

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
  const ByteTexts& texts = byte_texts();
  std::size_t length = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
  for (std::uint8_t byte : bytes) length += texts.lengths[byte];
  out_.reserve(out_.size() + length);
  out_.push_back('[');
  bool first = true;
  for (std::uint8_t byte : bytes) {
    if (!first) out_.push_back(',');
    first = false;
    out_.append(texts.digits[byte].data(), texts.lengths[byte]);
  }
  out_.push_back(']');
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
