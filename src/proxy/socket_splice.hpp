#pragma once
// Moving bytes from one TCP socket to another with as little work as the capture allows: inside
// the kernel (splice through a pipe) for the part of a body that the capture does not keep, so
// those bytes never enter the proxy's memory; and for the part it keeps, read straight into the
// capture's buffer and written to the receiver from there, so keeping them costs no extra copy.
// Both loops call the sockets directly while they keep up and wait only when one side cannot.
// Given a patience, the splice and send_unless_stalled give up on a sink that has no room for
// that long, so that the caller can set the bytes aside instead of waiting on with them.

#include "core/file_descriptor.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::proxy {

struct SpliceOutcome {
  std::uint64_t moved = 0;   // bytes that reached the sink
  bool source_ended = false;  // the source reached its end of stream
  boost::system::error_code error;
  bool write_failed = false;  // the error was the sink's
  bool stalled = false;       // the sink had no room for the patience given
  // Read from the source and not written yet (only when stalled): still in the pipe, or at the end
  // of the kept bytes.
  std::size_t in_pipe = 0;
};

using Patience = std::optional<std::chrono::steady_clock::duration>;

// Writes `bytes` to `to` as SplicePipe::move would, waiting for room at most `patience` at a time;
// `moved` is what was written.
boost::asio::awaitable<SpliceOutcome> send_unless_stalled(boost::asio::ip::tcp::socket& to, std::string_view bytes,
                                                          std::chrono::steady_clock::duration patience);

// Moves up to `most` bytes from `from` to `to`, appending each to `kept` on the way: the bytes are
// read into `kept` and written from it. Stops like SplicePipe::move; `kept` gains exactly the bytes
// that reached the sink, however the call ends. With a patience what is kept is what was read
// instead: the bytes read for a sink that stalled, or when the call was cancelled, and not written
// stay at its end (`in_pipe` of them).
boost::asio::awaitable<SpliceOutcome> relay_keeping(boost::asio::ip::tcp::socket& from,
                                                    boost::asio::ip::tcp::socket& to, std::vector<std::uint8_t>& kept,
                                                    std::uint64_t most, Patience patience = {});

class SplicePipe {
 public:
  // A pipe of up to 1 MiB; none when the system has no descriptor to spare (the caller copies).
  static std::optional<SplicePipe> open();

  // Moves up to `most` bytes from `from` to `to`, waiting for either side as needed. It stops at
  // `most`, at the source's end of stream, or at the first error; everything read from the
  // source has reached the sink unless the outcome is a write error. With a patience it also
  // stops when the sink has had no room for that long; the bytes read for it stay in the pipe.
  boost::asio::awaitable<SpliceOutcome> move(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                                             std::uint64_t most, Patience patience = {});

  // Takes the `size` bytes a stalled move() left in the pipe out of it.
  std::expected<std::string, boost::system::error_code> take(std::size_t size);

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
