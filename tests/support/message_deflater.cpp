#include "support/message_deflater.hpp"

#include <zlib.h>

#include <array>
#include <stdexcept>

namespace norvanta::testing {

// zlib's state points back at the z_stream, so it stays where it was made.
struct MessageDeflater::Stream {
  z_stream z{};
  explicit Stream(int window_bits) {
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("zlib refused the deflate parameters");
    }
  }
  ~Stream() { deflateEnd(&z); }
};

MessageDeflater::MessageDeflater(int window_bits, bool no_context_takeover)
    : stream_(std::make_unique<Stream>(window_bits)), no_context_takeover_(no_context_takeover) {}

MessageDeflater::~MessageDeflater() = default;

std::string MessageDeflater::compress(std::string_view message) {
  // zlib flushes nothing without new input; an empty message is sent as an empty stored block's
  // first byte, the rest of the block being the tail the sender leaves off.
  if (message.empty()) return std::string(1, '\0');
  auto& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
  z.avail_in = static_cast<uInt>(message.size());
  std::string out;
  std::array<char, 65536> chunk;
  do {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    if (deflate(&z, Z_SYNC_FLUSH) == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    out.append(chunk.data(), chunk.size() - z.avail_out);
  } while (z.avail_out == 0);
  if (!out.ends_with(std::string_view("\x00\x00\xff\xff", 4))) throw std::runtime_error("no flush at the end");
  out.resize(out.size() - 4);
  if (no_context_takeover_) deflateReset(&z);
  return out;
}

}  // namespace norvanta::testing
