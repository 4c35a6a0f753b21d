#include "proxy/upload_spool.hpp"

#include "proxy/buffered_stream.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvanta::proxy {

namespace asio = boost::asio;

namespace {

// How often a spool without room in the file looks whether other spools have given some back.
constexpr auto kRoomRecheck = std::chrono::milliseconds(250);

boost::system::error_code as_error_code(const std::error_code& error) {
  return {error.value(), boost::system::generic_category()};
}

// Runs `work` on the disk-work threads; the caller resumes on its own executor with the result.
// Not through co_spawn: its cancellation reaches the other thread late, after the work's own
// coroutine may be gone. Work under way is never cancelled; it is short. `work` is the caller's
// named object (g++ 12 destroys some temporaries of a co_await's expression twice).
template <class Work>
auto on_disk(const asio::thread_pool::executor_type& disk_work, Work& work)
    -> asio::awaitable<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  auto run_there = [&work, disk_work](auto handler) {
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::post(disk_work, [&work, handler = std::move(handler), home]() mutable {
      asio::post(home, [handler = std::move(handler), result = work()]() mutable { std::move(handler)(std::move(result)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(run_there, asio::use_awaitable);
}

}  // namespace

UploadSpool::UploadSpool(asio::any_io_executor connection, asio::thread_pool::executor_type disk_work,
                         std::filesystem::path directory, std::shared_ptr<SpoolRoom> room,
                         std::size_t memory_bound)
    : disk_work_(std::move(disk_work)), directory_(std::move(directory)), room_(std::move(room)),
      memory_bound_(memory_bound),
      piece_added_(connection), room_made_(connection) {}

asio::awaitable<void> UploadSpool::wait_for(asio::steady_timer& signal, asio::steady_timer::time_point until) {
  signal.expires_at(until);
  co_await signal.async_wait(use_nothrow);  // ends when woken (a cancellation of the wait), or at `until`
}

asio::awaitable<void> UploadSpool::push(std::string_view bytes) {
  if (bytes.empty()) co_return;
  while (true) {
    if (memory_has_room(bytes.size())) {
      pieces_.push_back(Piece{std::string(bytes)});
      in_memory_ += bytes.size();
      break;
    }
    auto until = asio::steady_timer::time_point::max();
    if (!file_failed_) {
      const auto appended = co_await append_to_file(bytes);  // not inside a condition: g++ 12 miscompiles that
      if (appended == Appended::Yes) break;
      if (appended == Appended::Failed) file_failed_ = true;
      // Other spools give room back without waking this one: it looks again after a while.
      if (appended == Appended::NoRoom) until = asio::steady_timer::clock_type::now() + kRoomRecheck;
    }
    co_await wait_for(room_made_, until);  // the client waits until the origin takes some
  }
  wake(piece_added_);
}

asio::awaitable<UploadSpool::Appended> UploadSpool::append_to_file(std::string_view bytes) {
  if (!file_) {
    auto open = [this] { return open_unnamed_file(directory_); };
    auto made = co_await on_disk(disk_work_, open);
    if (!made) co_return Appended::Failed;
    file_ = std::move(*made);
  }
  // A file emptied by the origin is written again from its start; the bytes are counted before
  // the write, so that no piece still to be read can be written over meanwhile.
  if (in_file_ == 0) file_end_ = 0;
  const auto offset = file_end_;
  file_end_ += bytes.size();
  in_file_ += bytes.size();
  auto write = [file = file_, room = room_, bytes, offset] {
    if (!room->take(bytes.size())) return Appended::NoRoom;
    if (write_all_at(file->get(), bytes, offset)) return Appended::Yes;
    room->give_back(bytes.size());
    return Appended::Failed;
  };
  const auto appended = co_await on_disk(disk_work_, write);
  if (appended == Appended::Yes) {
    pieces_.push_back(Piece{{}, offset, bytes.size()});
  } else {
    in_file_ -= bytes.size();
    file_end_ -= bytes.size();  // nothing was written after it meanwhile: one coroutine pushes
  }
  co_return appended;
}

void UploadSpool::finish() {
  finished_ = true;
  wake(piece_added_);
}

asio::awaitable<std::expected<std::string, boost::system::error_code>> UploadSpool::pop() {
  while (pieces_.empty()) {
    if (finished_) co_return std::string();
    co_await wait_for(piece_added_, asio::steady_timer::time_point::max());
  }
  Piece piece = std::move(pieces_.front());
  pieces_.pop_front();
  std::string bytes;
  if (piece.file_size == 0) {
    in_memory_ -= piece.bytes.size();
    bytes = std::move(piece.bytes);
  } else {
    // Read, the piece's blocks and its room go back at once.
    auto read_back = [file = file_, room = room_, &piece] {
      auto read = read_exactly_at(file->get(), piece.offset, piece.file_size);
      free_range(file->get(), piece.offset, piece.file_size);  // where the system cannot, the file keeps them until it goes
      room->give_back(piece.file_size);
      return read;
    };
    auto read = co_await on_disk(disk_work_, read_back);
    in_file_ -= piece.file_size;
    if (!read) co_return std::unexpected(as_error_code(read.error()));
    bytes = std::move(*read);
  }
  wake(room_made_);
  co_return bytes;
}

}  // namespace norvanta::proxy
