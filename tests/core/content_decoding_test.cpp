// Content decoding: each coding, stacks of them, broken and cut streams, unknown codings, and
// decompression bombs stopped at the limit. Fixtures are made here with zlib and the Brotli encoder.

#include "core/content_decoding.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace norvanta {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kLimit = 1024 * 1024;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// zlib's deflate with the given window bits: 16 + 15 gzip, 15 zlib, -15 raw.
Bytes deflate_with(const Bytes& plain, int window_bits) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&stream, plain.size()) + 32);
  stream.next_in = const_cast<Bytef*>(plain.data());
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

Bytes gzip(const Bytes& plain) { return deflate_with(plain, 16 + MAX_WBITS); }
Bytes zlib_deflate(const Bytes& plain) { return deflate_with(plain, MAX_WBITS); }
Bytes raw_deflate(const Bytes& plain) { return deflate_with(plain, -MAX_WBITS); }

Bytes brotli(const Bytes& plain) {
  Bytes out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(), plain.data(), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes without_last(Bytes bytes, std::size_t count) {
  bytes.resize(bytes.size() - count);
  return bytes;
}

std::expected<Bytes, ContentDecodingError> decode(const Bytes& body, std::string_view content_encoding,
                                                  std::uint64_t limit = kLimit) {
  return decode_content(body, content_codings(content_encoding), limit);
}

const std::string kJson = R"({"greeting":"hello","items":[1,2,3],"note":"compressed on the wire"})";

TEST(ContentCodings, ListsTheAppliedCodingsInOrderLowerCasedWithoutIdentity) {
  const struct {
    std::string value;
    std::vector<std::string> codings;
  } cases[] = {
      {"", {}},
      {"identity", {}},
      {"gzip", {"gzip"}},
      {" GZip ,, identity, BR ", {"gzip", "br"}},
      {"deflate,gzip", {"deflate", "gzip"}},
      {"x-gzip", {"x-gzip"}},
      {"zstd", {"zstd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(content_codings(c.value), c.codings) << c.value;
  EXPECT_EQ(content_codings_label({"gzip", "br"}), "gzip, br");
}

TEST(DecodeContent, UndoesEachCodingAndEveryStackLastAppliedFirst) {
  const Bytes plain = bytes_of(kJson);
  const struct {
    std::string name;
    Bytes body;
    std::string content_encoding;
  } cases[] = {
      {"gzip", gzip(plain), "gzip"},
      {"x-gzip", gzip(plain), "X-Gzip"},
      {"deflate in its zlib form", zlib_deflate(plain), "deflate"},
      {"deflate sent raw", raw_deflate(plain), "deflate"},
      {"br", brotli(plain), "br"},
      {"gzip then br", brotli(gzip(plain)), "gzip, br"},
      {"br then deflate then gzip", gzip(zlib_deflate(brotli(plain))), "br, deflate, identity, gzip"},
      {"two gzip members", joined(gzip(bytes_of(kJson.substr(0, 20))), gzip(bytes_of(kJson.substr(20)))), "gzip"},
      {"nothing named", plain, "identity"},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.body, c.content_encoding);
    ASSERT_TRUE(decoded) << c.name << ": " << display_content_decoding_error(decoded.error());
    EXPECT_EQ(text_of(*decoded), kJson) << c.name;
  }
}

TEST(DecodeContent, AnEmptyBodyStaysEmpty) {
  auto decoded = decode({}, "gzip, br");
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
}

TEST(DecodeContent, RefusesBrokenCutAndUnknownStreamsWithTheReason) {
  const Bytes plain = bytes_of(kJson);
  Bytes bad_crc = gzip(plain);
  bad_crc[bad_crc.size() - 6] ^= 0xff;  // the CRC-32 in the trailer
  const struct {
    std::string name;
    Bytes body;
    std::string content_encoding;
    std::string reason;
  } cases[] = {
      {"gzip with a wrong check value", bad_crc, "gzip", "Invalid gzip data: incorrect data check."},
      {"not gzip at all", plain, "gzip", "Invalid gzip data: incorrect header check."},
      {"cut gzip", without_last(gzip(plain), 10), "gzip", "Truncated gzip data: the stream ends before its end."},
      {"cut br", without_last(brotli(plain), 3), "br", "Truncated br data: the stream ends before its end."},
      {"br given text", plain, "br", "Invalid br data: "},  // then the Brotli decoder's own words
      {"deflate followed by more", joined(zlib_deflate(plain), bytes_of("xx")), "deflate",
       "Invalid deflate data: data after the end of the stream."},
      {"br followed by more", joined(brotli(plain), bytes_of("xx")), "br",
       "Invalid br data: data after the end of the stream."},
      {"the inner stage broken", brotli(plain), "gzip, br", "Invalid gzip data: incorrect header check."},
      {"an unknown coding", gzip(plain), "zstd", "Unsupported content coding \"zstd\"."},
      {"an unknown coding under a known one", gzip(plain), "compress, gzip", "Unsupported content coding \"compress\"."},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.body, c.content_encoding);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_TRUE(display_content_decoding_error(decoded.error()).starts_with(c.reason))
        << c.name << ": " << display_content_decoding_error(decoded.error());
  }
}

TEST(DecodeContent, StopsABombAtTheLimitAndAcceptsExactlyTheLimit) {
  const Bytes zeros(8 * kLimit, 0);  // 8 MiB that compress to a few kilobytes
  const Bytes gzip_bomb = gzip(zeros);
  const Bytes nested_bomb = brotli(gzip_bomb);
  ASSERT_LT(gzip_bomb.size(), 64 * 1024u);
  const std::string reason = "Decoded body exceeds capture limit (1048576 bytes).";
  for (const auto& [body, content_encoding] :
       {std::pair{gzip_bomb, "gzip"}, {brotli(zeros), "br"}, {raw_deflate(zeros), "deflate"}, {nested_bomb, "gzip, br"}}) {
    auto decoded = decode(body, content_encoding);
    ASSERT_FALSE(decoded) << content_encoding;
    EXPECT_EQ(display_content_decoding_error(decoded.error()), reason) << content_encoding;
  }

  const Bytes exact(kLimit, 'a');
  for (const std::string coding : {"gzip", "br"}) {
    const Bytes body = coding == "gzip" ? gzip(exact) : brotli(exact);
    auto at_limit = decode(body, coding, kLimit);
    ASSERT_TRUE(at_limit) << coding;
    EXPECT_EQ(at_limit->size(), kLimit);
    EXPECT_FALSE(decode(body, coding, kLimit - 1)) << coding;
  }
}

}  // namespace
}  // namespace norvanta
