// Fuzz target: the request-head and response-head readers, fed the bytes up to the end of a head
// as the connection finds it. The first byte picks the reader.

#include "proxy/buffered_stream.hpp"
#include "proxy/http_head.hpp"
#include "proxy/request_target.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvanta::proxy;
  if (size == 0) return 0;
  const bool request = data[0] & 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto end = BufferedStream<boost::asio::ip::tcp::socket>::head_end(bytes);
  const std::string_view head = end == std::string_view::npos ? bytes : bytes.substr(0, end);
  if (request) {
    if (auto parsed = parse_request_head(head)) {
      (void)build_request_url(*parsed);
      (void)target_query_parameters(parsed->target);
    }
  } else {
    (void)parse_response_head(head);
  }
  return 0;
}
