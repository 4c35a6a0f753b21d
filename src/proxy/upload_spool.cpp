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
                         std::filesystem::path directory, std::size_t memory_bound)
    : disk_work_(std::move(disk_work)), directory_(std::move(directory)), memory_bound_(memory_bound),
      piece_added_(connection), room_made_(connection) {}

asio::awaitable<void> UploadSpool::wait_for(asio::steady_timer& signal) {
  signal.expires_at(asio::steady_timer::time_point::max());
  co_await signal.async_wait(use_nothrow);  // ends when woken (a cancellation of the wait)
}

asio::awaitable<void> UploadSpool::push(std::string_view bytes) {
  if (bytes.empty()) co_return;
  while (true) {
    if (memory_has_room(bytes.size())) {
      pieces_.push_back(Piece{std::string(bytes)});
      in_memory_ += bytes.size();
      break;
    }
    if (!file_failed_) {
      const bool appended = co_await append_to_file(bytes);  // not inside a condition: g++ 12 miscompiles that
      if (appended) break;
    }
    co_await wait_for(room_made_);  // memory only: the client waits until the origin takes some
  }
  wake(piece_added_);
}

asio::awaitable<bool> UploadSpool::append_to_file(std::string_view bytes) {
  if (!file_) {
    auto open = [this] { return open_unnamed_file(directory_); };
    auto made = co_await on_disk(disk_work_, open);
    if (!made) {
      file_failed_ = true;
      co_return false;
    }
    file_ = std::move(*made);
  }
  // A file emptied by the origin is written again from its start; the bytes are counted before
  // the write, so that no piece still to be read can be written over meanwhile.
  if (in_file_ == 0) file_end_ = 0;
  const auto offset = file_end_;
  file_end_ += bytes.size();
  in_file_ += bytes.size();
  auto write = [file = file_, bytes, offset] { return write_all_at(file->get(), bytes, offset); };
  auto written = co_await on_disk(disk_work_, write);
  if (!written) {
    in_file_ -= bytes.size();
    file_failed_ = true;
    co_return false;
  }
  pieces_.push_back(Piece{{}, offset, bytes.size()});
  co_return true;
}

void UploadSpool::finish() {
  finished_ = true;
  wake(piece_added_);
}

asio::awaitable<std::expected<std::string, boost::system::error_code>> UploadSpool::pop() {
  while (pieces_.empty()) {
    if (finished_) co_return std::string();
    co_await wait_for(piece_added_);
  }
  Piece piece = std::move(pieces_.front());
  pieces_.pop_front();
  std::string bytes;
  if (piece.file_size == 0) {
    in_memory_ -= piece.bytes.size();
    bytes = std::move(piece.bytes);
  } else {
    auto read_back = [file = file_, &piece] { return read_exactly_at(file->get(), piece.offset, piece.file_size); };
    auto read = co_await on_disk(disk_work_, read_back);
    in_file_ -= piece.file_size;
    if (!read) co_return std::unexpected(as_error_code(read.error()));
    bytes = std::move(*read);
  }
  wake(room_made_);
  co_return bytes;
}

}  // namespace norvanta::proxy
