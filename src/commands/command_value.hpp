#pragma once
// A command's result before it becomes text: a value tree, a writer that streams a result carrying
// bodies straight into the answer's text (see core/json_writer.hpp), or text already written. The
// first two give the road's key order: declared on the desktop channel, sorted on the bridge.

#include "core/json_text.hpp"
#include "core/json_writer.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace norvanta::commands {

class CommandValue {
 public:
  using Writer = std::move_only_function<void(JsonWriter&)>;

  CommandValue() = default;  // null
  CommandValue(OrderedJson tree) : tree_(std::move(tree)) {}  // NOLINT: results convert implicitly

  // A result whose JSON text is already written (a long string built in pieces).
  static CommandValue written(std::string json_text) {
    CommandValue value;
    value.text_ = std::move(json_text);
    return value;
  }

  // `write` owns what it writes (move the record in) and runs once, when the answer is written.
  static CommandValue streamed(Writer write) {
    CommandValue value;
    value.writer_ = std::move(write);
    return value;
  }

  // The answer's text; a streamed value is written out once (a second call gives "null").
  std::string text(KeyOrder order) {
    if (text_) return std::exchange(text_, std::nullopt).value();
    std::string out;
    JsonWriter writer(out, order);
    if (writer_) std::exchange(writer_, nullptr)(writer);
    else writer.tree(tree_);
    return out;
  }

 private:
  OrderedJson tree_;
  Writer writer_;
  std::optional<std::string> text_;
};

}  // namespace norvanta::commands
