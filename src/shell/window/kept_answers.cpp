#include "shell/window/kept_answers.hpp"

#include "core/utf8.hpp"

#include <fmt/format.h>

#include <sys/random.h>

#include <array>
#include <memory>

namespace norvanta::shell {
namespace {

struct Expiry {
  KeptAnswers* owner;
  std::string id;
};

}  // namespace

std::vector<std::string> cut_into_pieces(std::string_view text, std::size_t piece_size) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start + piece_size;
    if (end < text.size()) {
      const std::size_t boundary = utf8_boundary_before(text, end);
      if (boundary > start) end = boundary;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

std::string random_hex_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  std::string token;
  for (unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

KeptAnswers::~KeptAnswers() {
  for (const auto& [id, kept] : answers_) g_source_remove(kept.expiry);
}

std::string KeptAnswers::keep(std::vector<std::string> pieces) {
  std::string id = random_hex_token();
  Kept kept;
  kept.left = pieces.size();
  kept.pieces.assign(std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  kept.expiry = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(lifetime_.count()),
      [](gpointer data) -> gboolean {
        const auto* expiry = static_cast<Expiry*>(data);
        expiry->owner->drop(expiry->id);
        return G_SOURCE_REMOVE;
      },
      std::make_unique<Expiry>(Expiry{this, id}).release(),
      [](gpointer data) { std::unique_ptr<Expiry>(static_cast<Expiry*>(data)); });
  answers_.emplace(id, std::move(kept));
  return id;
}

std::optional<std::string> KeptAnswers::take(std::string_view id, std::size_t index) {
  const auto it = answers_.find(std::string(id));
  if (it == answers_.end() || index >= it->second.pieces.size() || !it->second.pieces[index]) return std::nullopt;
  Kept& kept = it->second;
  std::optional<std::string> piece;
  piece.swap(kept.pieces[index]);
  if (--kept.left == 0) {
    g_source_remove(kept.expiry);
    answers_.erase(it);
  }
  return piece;
}

// Called by the answer's own timer, which ends with this call.
void KeptAnswers::drop(const std::string& id) { answers_.erase(id); }

}  // namespace norvanta::shell
