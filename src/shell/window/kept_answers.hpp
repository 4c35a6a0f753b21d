#pragma once
// Long command answers, cut into pieces and kept for the embedded page to take one by one (see
// command_channel.hpp for why).
//
// Each piece is taken once; the answer goes with its last piece, or after `lifetime` when its page
// went away before taking them all. Main thread only (the expiry runs on the main context).

#include <glib.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvanta::shell {

// Answers whose text is this long or longer are kept; pieces are at most this long.
inline constexpr std::size_t kAnswerPieceSize = 512 * 1024;

// `text` cut into pieces of at most `piece_size` bytes that join to it. A cut never splits a UTF-8
// character (where the text is UTF-8), so that each piece is text of its own.
std::vector<std::string> cut_into_pieces(std::string_view text, std::size_t piece_size);

class KeptAnswers {
 public:
  explicit KeptAnswers(std::chrono::milliseconds lifetime = std::chrono::seconds(60)) : lifetime_(lifetime) {}
  ~KeptAnswers();
  KeptAnswers(const KeptAnswers&) = delete;
  KeptAnswers& operator=(const KeptAnswers&) = delete;

  // Keeps an answer's pieces and gives the id they are taken by.
  std::string keep(std::vector<std::string> pieces);
  // One piece, taken out; none for an unknown or expired id, an index out of range or a piece
  // already taken.
  std::optional<std::string> take(std::string_view id, std::size_t index);

 private:
  struct Kept {
    std::vector<std::optional<std::string>> pieces;
    std::size_t left = 0;  // pieces not yet taken
    guint expiry = 0;      // the timer that drops the answer
  };
  void drop(const std::string& id);

  std::chrono::milliseconds lifetime_;
  std::unordered_map<std::string, Kept> answers_;
};

// 256 random bits from the system, as hex: the channel's token and the ids of kept answers.
std::string random_hex_token();

}  // namespace norvanta::shell
