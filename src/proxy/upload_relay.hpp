#pragma once
// The relay of a request body larger than the capture holds: its held part and then the rest as
// the client sends it, with the reading from the client and the writing to the origin side by side
// and an UploadSpool between them. The client is read all along, even while the origin takes
// nothing, so its end (a close after the body, or in the middle of it) reaches the proxy behind
// its last bytes at once and the exchange can give up both connections.

#include "proxy/body.hpp"
#include "proxy/upload_spool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace norvanta::proxy {

// How the relay of an upload ended.
struct UploadRelayEnd {
  boost::system::error_code error;
  bool client_side = false;  // the error (or the body's early end) was the client's, not the origin's
};

namespace upload_relay_detail {

// One side's end; `over` ends the other side too.
struct SideEnd {
  UploadRelayEnd end;
  bool over = false;
};

// The body's bytes as the reader hands them over: the spool takes them all.
struct SpoolWriter {
  UploadSpool& spool;
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write(std::string_view bytes) {
    co_await spool.push(bytes);
    co_return std::pair{boost::system::error_code{}, bytes.size()};
  }
};

template <class Stream>
boost::asio::awaitable<SideEnd> read_into(BodyReader<Stream>& body, UploadSpool& spool) {
  SpoolWriter writer{spool};
  auto [error, write_failed] = co_await body.stream_rest(writer);
  spool.finish();
  // A body that ended early can never be whole: what the spool still holds is not sent.
  co_return SideEnd{{error, true}, error || body.ended_early()};
}

template <class Write>
boost::asio::awaitable<SideEnd> write_from(UploadSpool& spool, std::string_view head, std::string held, Write& write) {
  if (auto error = co_await write(head, held)) co_return SideEnd{{error, false}, true};
  std::string().swap(held);
  while (true) {
    auto piece = co_await spool.pop();
    if (!piece) co_return SideEnd{{piece.error(), false}, true};
    if (piece->empty()) co_return SideEnd{{}, true};
    if (auto error = co_await write(*piece, std::string_view())) co_return SideEnd{{error, false}, true};
  }
}

}  // namespace upload_relay_detail

// Writes `head` and the body's held part (taken from `body`) through `write`, then the rest of the
// body as it arrives, until it is whole. `write(first, second)` writes both and gives the error.
template <class Stream, class Write>
boost::asio::awaitable<UploadRelayEnd> relay_upload(BodyReader<Stream>& body, UploadSpool& spool,
                                                    std::string_view head, Write write) {
  namespace asio = boost::asio;
  using namespace upload_relay_detail;
  auto executor = co_await asio::this_coro::executor;
  auto ends_the_other = [](std::exception_ptr failure, const SideEnd& side) {
    return failure || side.over ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  };
  auto [order, read_failure, read_end, write_failure, write_end] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, read_into(body, spool), asio::deferred),
          asio::co_spawn(executor, write_from(spool, head, body.take_raw(), write), asio::deferred))
          .async_wait(ends_the_other, asio::use_awaitable);
  // The side that ended first says how; the other was only stopped.
  const bool reader_first = order[0] == 0;
  if (auto failure = reader_first ? read_failure : write_failure) std::rethrow_exception(failure);
  if (!reader_first || !read_end.over) co_return write_end.end;
  co_return read_end.end;
}

}  // namespace norvanta::proxy
