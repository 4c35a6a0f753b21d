#pragma once
// Writing a HAR document as JSON text: every record as an object with its keys in field order,
// absent optional fields left out (never null), `cache` as {}, texts with only the quotation mark,
// the backslash and control characters escaped, floats in their shortest form that reads back the
// same and always with a fraction or an exponent (-1.0, 250.0, 0.25; a value that is not finite is
// null). An absent `blocked`, `dns`, `connect` or `ssl` timing is written as -1.0.
//
// Layout: each member and element on a line of its own, indented two spaces per level, ": "
// after a key, empty objects and arrays as {} and [] on their key's line, lines ending in a line
// feed and the text ending with the closing brace, without a final line break.

#include "har/har_model.hpp"

#include <memory>
#include <string>

namespace norvanta::har {

// The same document written an entry at a time, so that a long session never needs all its
// entries at once: the constructor writes the head up to the entries, `add` one entry, `finish`
// the close. The caller may take away what `out` holds between calls (the layout keeps its own
// place).
class HarDocumentWriter {
 public:
  HarDocumentWriter(std::string& out, const std::string& version, const HarCreator& creator);
  ~HarDocumentWriter();
  void add(const HarEntry& entry);
  void finish();

 private:
  struct Layout;
  std::unique_ptr<Layout> layout_;
};

// Appends the document to `out`. Writing into memory does not fail.
void har_file_to_json(const HarFile& file, std::string& out);

}  // namespace norvanta::har
