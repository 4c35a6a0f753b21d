// Content decoding over zlib (gzip, deflate) and Brotli, each stage writing into one output that
// refuses to grow past the limit.

#include "core/content_decoding.hpp"

#include "core/text.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace norvanta {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Decoded = std::expected<Bytes, ContentDecodingError>;

constexpr std::size_t kChunk = 64 * 1024;

enum class Coding { Gzip, Deflate, Brotli, Unknown };

Coding coding_of(std::string_view name) {
  if (name == "gzip" || name == "x-gzip") return Coding::Gzip;
  if (name == "deflate") return Coding::Deflate;
  if (name == "br") return Coding::Brotli;
  return Coding::Unknown;
}

ContentDecodingError corrupt(std::string_view coding, std::string detail) {
  return {ContentDecodingErrorKind::CorruptData, std::string(coding), std::move(detail), 0};
}

ContentDecodingError truncated(std::string_view coding) {
  return {ContentDecodingErrorKind::TruncatedData, std::string(coding), {}, 0};
}

// The decoded bytes of one stage. It hands out room a chunk at a time, never more than one byte
// past the limit, so that a stage going past the limit is seen without holding more than that.
class BoundedOutput {
 public:
  explicit BoundedOutput(std::uint64_t limit) : limit_(limit) {}

  std::span<std::uint8_t> room() {
    const std::uint64_t left = limit_ - used_;
    const std::size_t size = left >= kChunk ? kChunk : static_cast<std::size_t>(left) + 1;
    bytes_.resize(used_ + size);
    return {bytes_.data() + used_, size};
  }
  void commit(std::size_t written) { used_ += written; }
  bool past_limit() const { return used_ > limit_; }
  ContentDecodingError too_large() const { return {ContentDecodingErrorKind::TooLarge, {}, {}, limit_}; }
  Bytes take() {
    bytes_.resize(used_);
    return std::move(bytes_);
  }

 private:
  std::uint64_t limit_;
  std::size_t used_ = 0;
  Bytes bytes_;
};

// RFC 1950's two header bytes: deflate method, a window of at most 32 KiB, and a check value.
bool has_zlib_header(std::span<const std::uint8_t> body) {
  return body.size() >= 2 && (body[0] & 0x0f) == 8 && (body[0] >> 4) <= 7 && ((body[0] << 8) | body[1]) % 31 == 0;
}

// One zlib inflation. `window_bits` picks the wrapper (gzip, zlib or raw); with `members`, input
// after the end of a stream is read as the next stream (gzip members).
Decoded inflate_body(std::span<const std::uint8_t> body, int window_bits, bool members, std::string_view coding,
                     std::uint64_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) return std::unexpected(corrupt(coding, "zlib could not start"));
  const std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&stream, &inflateEnd);
  BoundedOutput out(limit);
  std::span<const std::uint8_t> pending = body;
  for (;;) {
    if (stream.avail_in == 0 && !pending.empty()) {
      const std::size_t piece = std::min<std::size_t>(pending.size(), UINT_MAX);
      stream.next_in = const_cast<Bytef*>(pending.data());
      stream.avail_in = static_cast<uInt>(piece);
      pending = pending.subspan(piece);
    }
    const std::span<std::uint8_t> room = out.room();
    stream.next_out = room.data();
    stream.avail_out = static_cast<uInt>(room.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    out.commit(room.size() - stream.avail_out);
    if (out.past_limit()) return std::unexpected(out.too_large());
    if (result == Z_STREAM_END) {
      if (stream.avail_in == 0 && pending.empty()) return out.take();
      if (!members) return std::unexpected(corrupt(coding, "data after the end of the stream"));
      inflateReset(&stream);
      continue;
    }
    if (result == Z_OK) continue;
    if (result == Z_BUF_ERROR && stream.avail_in == 0 && pending.empty()) return std::unexpected(truncated(coding));
    if (result == Z_NEED_DICT) return std::unexpected(corrupt(coding, "the stream needs a preset dictionary"));
    return std::unexpected(corrupt(coding, stream.msg != nullptr ? stream.msg : "zlib error " + std::to_string(result)));
  }
}

// Brotli names its errors "PADDING_1"; the viewer shows "padding 1".
std::string brotli_error_words(BrotliDecoderErrorCode code) {
  std::string words = to_unicode_lower(BrotliDecoderErrorString(code));
  std::ranges::replace(words, '_', ' ');
  return words;
}

Decoded unbrotli_body(std::span<const std::uint8_t> body, std::string_view coding, std::uint64_t limit) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::unexpected(corrupt(coding, "the Brotli decoder could not start"));
  BoundedOutput out(limit);
  std::size_t available_in = body.size();
  const std::uint8_t* next_in = body.data();
  for (;;) {
    const std::span<std::uint8_t> room = out.room();
    std::size_t available_out = room.size();
    std::uint8_t* next_out = room.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.commit(room.size() - available_out);
    if (out.past_limit()) return std::unexpected(out.too_large());
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::unexpected(corrupt(coding, "data after the end of the stream"));
        return out.take();
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return std::unexpected(truncated(coding));
      case BROTLI_DECODER_RESULT_ERROR:
        break;
    }
    return std::unexpected(corrupt(coding, brotli_error_words(BrotliDecoderGetErrorCode(decoder.get()))));
  }
}

Decoded decode_stage(std::span<const std::uint8_t> body, std::string_view coding, std::uint64_t limit) {
  if (body.empty()) return Bytes{};
  switch (coding_of(coding)) {
    case Coding::Gzip:
      return inflate_body(body, 16 + MAX_WBITS, true, coding, limit);
    case Coding::Deflate:
      return inflate_body(body, has_zlib_header(body) ? MAX_WBITS : -MAX_WBITS, false, coding, limit);
    case Coding::Brotli:
      return unbrotli_body(body, coding, limit);
    case Coding::Unknown:
      break;
  }
  return std::unexpected(ContentDecodingError{ContentDecodingErrorKind::UnsupportedCoding, std::string(coding), {}, 0});
}

}  // namespace

std::string display_content_decoding_error(const ContentDecodingError& error) {
  switch (error.kind) {
    case ContentDecodingErrorKind::UnsupportedCoding:
      return "Unsupported content coding \"" + error.coding + "\".";
    case ContentDecodingErrorKind::CorruptData:
      return "Invalid " + error.coding + " data: " + error.detail + ".";
    case ContentDecodingErrorKind::TruncatedData:
      return "Truncated " + error.coding + " data: the stream ends before its end.";
    case ContentDecodingErrorKind::TooLarge:
      return "Decoded body exceeds capture limit (" + std::to_string(error.limit) + " bytes).";
  }
  return {};
}

std::vector<std::string> content_codings(std::string_view content_encoding) {
  std::vector<std::string> codings;
  std::size_t start = 0;
  while (start <= content_encoding.size()) {
    const std::size_t comma = std::min(content_encoding.find(',', start), content_encoding.size());
    const std::string member = to_unicode_lower(trim_white_space(content_encoding.substr(start, comma - start)));
    if (!member.empty() && member != "identity") codings.push_back(member);
    start = comma + 1;
  }
  return codings;
}

std::string content_codings_label(const std::vector<std::string>& codings) { return join_text(codings, ", "); }

std::expected<std::vector<std::uint8_t>, ContentDecodingError> decode_content(std::span<const std::uint8_t> body,
                                                                              const std::vector<std::string>& codings,
                                                                              std::uint64_t limit) {
  // An unknown coding anywhere leaves the body as it is: no stage is undone on a guess.
  for (const std::string& coding : codings) {
    if (coding_of(coding) == Coding::Unknown) {
      return std::unexpected(ContentDecodingError{ContentDecodingErrorKind::UnsupportedCoding, coding, {}, 0});
    }
  }
  Bytes current;
  std::span<const std::uint8_t> input = body;
  for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
    auto decoded = decode_stage(input, *coding, limit);
    if (!decoded) return decoded;
    current = std::move(*decoded);
    input = current;
  }
  if (codings.empty()) current.assign(body.begin(), body.end());
  return current;
}

}  // namespace norvanta
