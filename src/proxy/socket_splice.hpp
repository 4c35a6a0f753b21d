#pragma once
// Moving bytes from one TCP socket to another with as little work as the capture allows: inside
// the kernel (splice through a pipe) for the part of a body that the capture does not keep, so
// those bytes never enter the proxy's memory; and for the part it keeps, read straight into the
// capture's buffer and written to the receiver from there, so keeping them costs no extra copy.
// Both loops call the sockets directly while they keep up and wait only when one side cannot.

#include "core/file_descriptor.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace norvanta::proxy {

struct SpliceOutcome {
  std::uint64_t moved = 0;   // bytes that reached the sink
  bool source_ended = false;  // the source reached its end of stream
  boost::system::error_code error;
  bool write_failed = false;  // the error was the sink's
};

// Moves up to `most` bytes from `from` to `to`, appending each to `kept` on the way: the bytes are
// read into `kept` and written from it. Stops like SplicePipe::move; `kept` gains exactly the bytes
// that reached the sink, however the call ends.
boost::asio::awaitable<SpliceOutcome> relay_keeping(boost::asio::ip::tcp::socket& from,
                                                    boost::asio::ip::tcp::socket& to, std::vector<std::uint8_t>& kept,
                                                    std::uint64_t most);

class SplicePipe {
 public:
  // A pipe of up to 1 MiB; none when the system has no descriptor to spare (the caller copies).
  static std::optional<SplicePipe> open();

  // Moves up to `most` bytes from `from` to `to`, waiting for either side as needed. It stops at
  // `most`, at the source's end of stream, or at the first error; everything read from the
  // source has reached the sink unless the outcome is a write error.
  boost::asio::awaitable<SpliceOutcome> move(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                                             std::uint64_t most);

 private:
  SplicePipe(int read_end, int write_end, std::size_t capacity)
      : read_end_(std::make_unique<FileDescriptor>(read_end)),
        write_end_(std::make_unique<FileDescriptor>(write_end)),
        capacity_(capacity) {}

  std::unique_ptr<FileDescriptor> read_end_;
  std::unique_ptr<FileDescriptor> write_end_;
  std::size_t capacity_;
};

}  // namespace norvanta::proxy
