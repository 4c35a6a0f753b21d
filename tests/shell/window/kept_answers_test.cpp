// Long answers kept for the page: how they are cut, and that each piece is taken once and the
// answer goes with its last piece or its lifetime.

#include "shell/window/kept_answers.hpp"

#include "support/web_view_page.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace norvanta::shell {
namespace {

using namespace std::chrono_literals;
using Pieces = std::vector<std::string>;

TEST(CutIntoPieces, JoinsToTheTextWithoutSplittingACharacter) {
  const struct {
    const char* name;
    std::string text;
    std::size_t piece_size;
    Pieces pieces;
  } cases[] = {
      {"empty", "", 4, {}},
      {"whole pieces", "abcdefgh", 4, {"abcd", "efgh"}},
      {"a short last piece", "abcdefghi", 4, {"abcd", "efgh", "i"}},
      // "€" is three bytes, the cut at 4 would fall after its second.
      {"a three-byte character at the cut", "ab\u20accd", 4, {"ab", "\u20acc", "d"}},
      // "😀" is four bytes, the cut at 5 would fall after its second.
      {"a four-byte character at the cut", "abc\U0001F600d", 5, {"abc", "\U0001F600d"}},
      {"a character ending at the cut", "abc\u00e9d", 5, {"abc\u00e9", "d"}},
      // Not UTF-8 (continuation bytes only): cut at the size, never stuck.
      {"bytes that are not UTF-8", "\x80\x80\x80\x80\x80", 2, {"\x80\x80", "\x80\x80", "\x80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_into_pieces(c.text, c.piece_size), c.pieces);
  }
}

TEST(KeptAnswers, GivesEachPieceOnceAndDropsTheAnswerWithItsLastPiece) {
  KeptAnswers kept;
  const std::string first = kept.keep({"[1,", "2]"});
  const std::string second = kept.keep({"{}"});
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), 64u);

  EXPECT_EQ(kept.take(first, 1), "2]");
  EXPECT_EQ(kept.take(first, 1), std::nullopt) << "a piece is taken once";
  EXPECT_EQ(kept.take(first, 2), std::nullopt) << "past the last piece";
  EXPECT_EQ(kept.take(second.substr(1), 0), std::nullopt) << "not an id";
  EXPECT_EQ(kept.take(first, 0), "[1,");
  EXPECT_EQ(kept.take(first, 0), std::nullopt) << "the answer went with its last piece";
  EXPECT_EQ(kept.take(second, 0), "{}") << "another answer is kept apart";
}

TEST(KeptAnswers, DropsAnAnswerWhosePiecesAreNotAllTakenWithinItsLifetime) {
  KeptAnswers kept(50ms);
  const std::string id = kept.keep({"[1,", "2]"});
  EXPECT_EQ(kept.take(id, 0), "[1,");
  const auto waited_until = std::chrono::steady_clock::now() + 200ms;
  testing::spin_until([&] { return std::chrono::steady_clock::now() > waited_until; });
  EXPECT_EQ(kept.take(id, 1), std::nullopt);
}

}  // namespace
}  // namespace norvanta::shell
