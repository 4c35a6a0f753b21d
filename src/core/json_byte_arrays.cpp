// The byte-array reading of a command call: nlohmann's parser with a callback that keeps the
// numbers of the container's array members in one byte vector instead of a value each.

#include "core/json_byte_arrays.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace norvanta {
namespace {

using Event = Json::parse_event_t;

// Depths as the parser's callback counts them: the top-level object's members at 1, the members
// of its member `container` at 2, the elements of their arrays at 3.
class ByteArrayReader {
 public:
  explicit ByteArrayReader(std::string_view container) : container_(container) {}

  bool notice(int depth, Event event, Json& parsed) {
    if (depth == 1 && event == Event::key) {
      in_container_ = parsed.get_ref<const std::string&>() == container_;
      container_is_object_ = false;
    } else if (depth == 1 && event == Event::object_start && in_container_) {
      container_is_object_ = true;
    } else if (depth == 2 && event == Event::array_start && in_container_ && container_is_object_) {
      collecting_ = true;
      mixed_ = false;
      bytes_.clear();
    } else if (collecting_ && depth == 3) {
      return element(event, parsed);
    } else if (collecting_ && depth == 2 && event == Event::array_end) {
      collecting_ = false;
      finish(parsed);
    }
    return true;
  }

 private:
  // Numbers 0..255 before any other element are kept aside (false drops them from the tree);
  // from the first other element on, everything is kept as usual.
  bool element(Event event, Json& parsed) {
    if (mixed_) return true;
    if (event == Event::value && parsed.is_number_unsigned() && parsed.get<std::uint64_t>() <= 255) {
      bytes_.push_back(static_cast<std::uint8_t>(parsed.get<std::uint64_t>()));
      return false;
    }
    mixed_ = true;
    return true;
  }

  void finish(Json& array) {
    if (bytes_.empty()) return;
    if (!mixed_) {
      array = Json::binary(std::exchange(bytes_, {}));
      return;
    }
    Json whole = Json::array();
    for (std::uint8_t byte : bytes_) whole.push_back(std::uint64_t{byte});
    for (auto& element : array) whole.push_back(std::move(element));
    array = std::move(whole);
  }

  std::string_view container_;
  bool in_container_ = false;
  bool container_is_object_ = false;
  bool collecting_ = false;
  bool mixed_ = false;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

Json parse_json_with_byte_arrays(std::string_view text, std::string_view container) {
  ByteArrayReader reader(container);
  return Json::parse(text.begin(), text.end(),
                     [&reader](int depth, Event event, Json& parsed) { return reader.notice(depth, event, parsed); },
                     /*allow_exceptions=*/false);
}

void unread_byte_arrays(Json& object, std::span<const std::string> keep) {
  if (!object.is_object()) return;
  for (auto& [key, value] : object.items()) {
    if (!value.is_binary() || std::find(keep.begin(), keep.end(), key) != keep.end()) continue;
    Json numbers = Json::array();
    for (std::uint8_t byte : value.get_binary()) numbers.push_back(std::uint64_t{byte});
    value = std::move(numbers);
  }
}

}  // namespace norvanta
