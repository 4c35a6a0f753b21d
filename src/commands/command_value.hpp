#pragma once
// A command's result before it becomes text: a value tree, a writer that streams a result carrying
// bodies straight into the answer's text (see core/json_writer.hpp), text already written, or a
// source that gives the text a piece at a time on demand (a whole HAR document), so that a road
// that can send pieces need neither hold the whole text nor keep a thread while its reader is
// slow. The first two give the road's key order: declared on the desktop channel, sorted on the
// bridge.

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

// The next piece of an answer's text, none once it is complete, or the failure that ended it (which
// may come after pieces went out).
using NextPiece = std::expected<std::optional<std::string>, CommandError>;
using PieceSource = std::move_only_function<NextPiece()>;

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

  // `next` owns what it reads and is called until it gives none or fails; its text does not
  // depend on the road's key order.
  static CommandValue in_pieces(PieceSource next) {
    CommandValue value;
    value.pieces_ = std::move(next);
    return value;
  }

  bool is_in_pieces() const { return static_cast<bool>(pieces_); }

  // The source of a value given in pieces, for a road that sends them as they come (taken once).
  PieceSource take_pieces() { return std::exchange(pieces_, nullptr); }

  // The answer's whole text; a streamed value is written out once (a second call gives "null").
  std::expected<std::string, CommandError> text(KeyOrder order) {
    if (text_) return std::exchange(text_, std::nullopt).value();
    std::string out;
    if (pieces_) {
      PieceSource next = take_pieces();
      while (true) {
        auto piece = next();
        if (!piece) return std::unexpected(std::move(piece.error()));
        if (!*piece) return out;
        out += **piece;
      }
    }
    JsonWriter writer(out, order);
    if (writer_) std::exchange(writer_, nullptr)(writer);
    else writer.tree(tree_);
    return out;
  }

 private:
  OrderedJson tree_;
  Writer writer_;
  PieceSource pieces_;
  std::optional<std::string> text_;
};

}  // namespace norvanta::commands
