#pragma once
// A command's result before it becomes text: a value tree, a writer that streams a result carrying
// bodies straight into the answer's text (see core/json_writer.hpp), text already written, or a
// writer that gives the text in pieces as it goes (a whole HAR document), so that a road that can
// send pieces need not hold the whole text. The first two give the road's key order: declared on
// the desktop channel, sorted on the bridge.

#include "commands/command_error.hpp"
#include "core/json_text.hpp"
#include "core/json_writer.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace norvanta::commands {

// Receives the answer's text piece by piece, in order.
using TextPieces = std::function<void(std::string_view)>;

class CommandValue {
 public:
  using Writer = std::move_only_function<void(JsonWriter&)>;
  // Gives the whole text to its argument in pieces; may fail part-way, after pieces went out.
  using PieceWriter = std::move_only_function<std::expected<void, CommandError>(const TextPieces&)>;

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

  // `write` owns what it reads and runs once, when the answer is written; its text does not
  // depend on the road's key order.
  static CommandValue in_pieces(PieceWriter write) {
    CommandValue value;
    value.pieces_ = std::move(write);
    return value;
  }

  bool is_in_pieces() const { return static_cast<bool>(pieces_); }

  // The pieces of a value written in pieces, given to `out` as they are written (runs once).
  std::expected<void, CommandError> write_pieces(const TextPieces& out) { return std::exchange(pieces_, nullptr)(out); }

  // The answer's whole text; a streamed value is written out once (a second call gives "null").
  std::expected<std::string, CommandError> text(KeyOrder order) {
    if (text_) return std::exchange(text_, std::nullopt).value();
    std::string out;
    if (pieces_) {
      auto written = write_pieces([&out](std::string_view piece) { out += piece; });
      if (!written) return std::unexpected(std::move(written.error()));
      return out;
    }
    JsonWriter writer(out, order);
    if (writer_) std::exchange(writer_, nullptr)(writer);
    else writer.tree(tree_);
    return out;
  }

 private:
  OrderedJson tree_;
  Writer writer_;
  PieceWriter pieces_;
  std::optional<std::string> text_;
};

}  // namespace norvanta::commands
