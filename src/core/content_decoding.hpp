#pragma once
// Undoing HTTP content codings: the codings a Content-Encoding value names (gzip, deflate, br and
// stacks of them such as "gzip, br"), and the bytes they were applied to, decoded under a size
// bound so that a small body that inflates without end (a decompression bomb) stops at the bound.
//
// Viewers show bodies decoded; the stored bytes are never changed.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta {

enum class ContentDecodingErrorKind {
  UnsupportedCoding,  // "Unsupported content coding \"{coding}\"."
  CorruptData,        // "Invalid {coding} data: {detail}."
  TruncatedData,      // "Truncated {coding} data: the stream ends before its end."
  TooLarge,           // "Decoded body exceeds capture limit ({limit} bytes)."
};

struct ContentDecodingError {
  ContentDecodingErrorKind kind = ContentDecodingErrorKind::CorruptData;
  std::string coding;      // the coding that failed, as named in the header
  std::string detail;      // the decompressor's own words (CorruptData)
  std::uint64_t limit = 0;  // TooLarge

  bool operator==(const ContentDecodingError&) const = default;
};

std::string display_content_decoding_error(const ContentDecodingError& error);

// The codings of a Content-Encoding field value (several header lines joined with commas), in the
// order the sender applied them, lower-cased; "identity" and empty members are left out.
std::vector<std::string> content_codings(std::string_view content_encoding);

// The codings joined as a header writes them ("gzip, br").
std::string content_codings_label(const std::vector<std::string>& codings);

// The body with every coding undone, the last applied first. "x-gzip" reads as gzip; "deflate"
// accepts the zlib form HTTP asks for and the raw form some servers send. Concatenated gzip members
// decode as one body. Every stage's output is bounded by `limit` bytes (exactly `limit` is
// accepted). An empty body stays empty: servers name a coding on empty responses too.
std::expected<std::vector<std::uint8_t>, ContentDecodingError> decode_content(
    std::span<const std::uint8_t> body, const std::vector<std::string>& codings, std::uint64_t limit);

}  // namespace norvanta
