#pragma once
// The queue between the reading of a request body from its client and its writing to the origin,
// for an origin that takes the body more slowly than the client sends it, or not at all: up to a
// bound in memory, the rest in a file without a name, given back in the order it came. With it the
// client is read all along, so that its end is seen even while the origin takes nothing.
//
// The file is made, written and read on the disk-work threads; the connection's thread only awaits
// them. The file's bytes take room from the SpoolRoom that all spools share, and give it back (and
// their disk blocks) as they are read. Where the room is used up, or no file can be made or written
// (a full disk, say), the queue takes no more than its memory bound and the client waits for room,
// as it would without the queue. Everything runs on one connection's strand: one coroutine pushes,
// one pops. The file goes with the spool.

#include "core/file_descriptor.hpp"
#include "proxy/spool_room.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace norvanta::proxy {

// What a spool holds in memory before it writes to its file.
inline constexpr std::size_t kSpoolMemoryBound = 4 << 20;

class UploadSpool {
 public:
  UploadSpool(boost::asio::any_io_executor connection, boost::asio::thread_pool::executor_type disk_work,
              std::filesystem::path directory, std::shared_ptr<SpoolRoom> room,
              std::size_t memory_bound = kSpoolMemoryBound);
  ~UploadSpool() { room_->give_back(in_file_); }
  UploadSpool(const UploadSpool&) = delete;
  UploadSpool& operator=(const UploadSpool&) = delete;

  // Takes a copy of `bytes` at the back: into memory while that holds less than its bound, else
  // into the file while the shared room allows; waits only when neither has room.
  boost::asio::awaitable<void> push(std::string_view bytes);
  // Nothing more comes: pop() gives an empty piece once the queue is empty.
  void finish();
  // The front piece, waiting for one; empty once finished and drained. The error is the file's.
  boost::asio::awaitable<std::expected<std::string, boost::system::error_code>> pop();

  // The bytes held now, and those of them in the file.
  std::uint64_t size() const { return in_memory_ + in_file_; }
  std::uint64_t size_in_file() const { return in_file_; }

 private:
  struct Piece {
    std::string bytes;          // in memory; empty when in the file
    std::uint64_t offset = 0;   // in the file
    std::size_t file_size = 0;  // in the file; 0 when in memory
  };

  bool memory_has_room(std::size_t size) const { return in_memory_ == 0 || in_memory_ + size <= memory_bound_; }
  enum class Appended { Yes, NoRoom, Failed };
  // Writes to the end of the file (made at the first call) when the shared room allows.
  boost::asio::awaitable<Appended> append_to_file(std::string_view bytes);
  // Wakes the coroutine waiting on `signal`, if any.
  static void wake(boost::asio::steady_timer& signal) { signal.cancel(); }
  static boost::asio::awaitable<void> wait_for(boost::asio::steady_timer& signal,
                                               boost::asio::steady_timer::time_point until);

  boost::asio::thread_pool::executor_type disk_work_;
  std::filesystem::path directory_;
  std::shared_ptr<SpoolRoom> room_;  // taken for in_file_
  std::size_t memory_bound_;
  std::deque<Piece> pieces_;
  std::uint64_t in_memory_ = 0;
  std::uint64_t in_file_ = 0;
  std::uint64_t file_end_ = 0;   // where the next write to the file goes
  bool file_failed_ = false;     // no file could be made or written: memory only from then on
  bool finished_ = false;
  std::shared_ptr<FileDescriptor> file_;  // shared with the disk work under way
  boost::asio::steady_timer piece_added_;  // wakes pop()
  boost::asio::steady_timer room_made_;    // wakes push()
};

}  // namespace norvanta::proxy
