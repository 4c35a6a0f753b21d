#pragma once
// A permessage-deflate sender's compressor for tests: each message is deflated raw with the given
// window, flushed, and sent without the flush's final 00 00 ff ff, keeping the context from
// message to message unless told to start each one afresh.

#include <memory>
#include <string>
#include <string_view>

namespace norvanta::testing {

class MessageDeflater {
 public:
  // `window_bits` 9 to 15 (zlib's raw deflate takes no smaller window).
  explicit MessageDeflater(int window_bits = 15, bool no_context_takeover = false);
  ~MessageDeflater();
  MessageDeflater(const MessageDeflater&) = delete;
  MessageDeflater& operator=(const MessageDeflater&) = delete;

  // The compressed payload of one message.
  std::string compress(std::string_view message);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool no_context_takeover_;
};

}  // namespace norvanta::testing
