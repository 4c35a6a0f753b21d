#pragma once
// The failure of HAR export and import: a kind and its message. Commands show the message after
// "io error: ".

#include <string>

namespace norvanta::har {

struct HarError {
  enum class Kind {
    InvalidInput,  // the text is larger than the import accepts
    InvalidData,   // the text is not a HAR document
    WriteFailed,   // the document text could not be built
  };
  Kind kind = Kind::InvalidData;
  std::string message;  // such as "HAR file exceeds the 200 MB import limit"

  bool operator==(const HarError&) const = default;
};

}  // namespace norvanta::har
