// Fuzz target: the chunked-transfer decoder, fed the input in two pieces split where the first
// byte says, so that state carried across reads is exercised too.

#include "proxy/body.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using norvanta::proxy::ChunkedDecoder;
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  ChunkedDecoder decoder;
  std::string decoded;
  std::size_t consumed = 0;
  for (auto piece : {bytes.substr(0, split), bytes.substr(split)}) {
    if (decoder.done()) break;
    auto used = decoder.feed(piece, &decoded);
    if (!used) return 0;
    if (*used > piece.size()) __builtin_trap();  // never claims more than it was given
    consumed += *used;
  }
  if (decoded.size() != decoder.decoded_size() || decoded.size() > consumed) __builtin_trap();
  return 0;
}
