#pragma once
// The relay of a request body larger than the capture holds: its held part and then the rest as
// the client sends it, with the reading from the client and the writing to the origin side by side
// and an UploadSpool between them. The client is read all along, even while the origin takes
// nothing, so its end (a close after the body, or in the middle of it) reaches the proxy behind
// its last bytes at once and the exchange can give up both connections.
//
// From a socket to a socket the relay starts without the spool: the body goes inside the kernel
// while the origin takes it, as fast as it did before there was a spool, and only an origin that
// has had no room for a moment hands the rest over to the spool, after the bytes it left unwritten.

#include "proxy/body.hpp"
#include "proxy/upload_spool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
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

// How long an origin may have no room for the body before the relay turns to the spool: a fast
// origin makes room again well within it, one that reads nothing does not.
inline constexpr auto kOriginStallPatience = std::chrono::milliseconds(20);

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

// Writes `head`, the body's held part `held` and the rest of the body, spliced, to `origin` while it
// keeps taking them. A result without `unsent` is the relay's end; one with it says that the origin
// stalled, and holds what was read for it and not written: relay_upload goes on from there.
inline boost::asio::awaitable<BodyReader<boost::asio::ip::tcp::socket>::SpliceRestEnd> splice_upload(
    BodyReader<boost::asio::ip::tcp::socket>& body, boost::asio::ip::tcp::socket& origin, std::string_view head,
    std::string_view held) {
  using End = BodyReader<boost::asio::ip::tcp::socket>::SpliceRestEnd;
  auto sent = co_await send_unless_stalled(origin, head, kOriginStallPatience);
  if (sent.stalled) co_return End::stalled(std::string(head.substr(sent.moved)).append(held));
  if (!sent.error) sent = co_await send_unless_stalled(origin, held, kOriginStallPatience);
  if (sent.stalled) co_return End::stalled(std::string(held.substr(sent.moved)));
  if (sent.error) co_return End::ended(sent.error, true);
  co_return co_await body.splice_rest(origin, kOriginStallPatience);
}

// Writes `head` and `held` (the body's held part, or what splice_upload left unwritten) through
// `write`, then the rest of the body as it arrives, until it is whole. `write(first, second)` writes
// both and gives the error.
template <class Stream, class Write>
boost::asio::awaitable<UploadRelayEnd> relay_upload(BodyReader<Stream>& body, UploadSpool& spool,
                                                    std::string_view head, std::string held, Write write) {
  namespace asio = boost::asio;
  using namespace upload_relay_detail;
  auto executor = co_await asio::this_coro::executor;
  auto ends_the_other = [](std::exception_ptr failure, const SideEnd& side) {
    return failure || side.over ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  };
  auto [order, read_failure, read_end, write_failure, write_end] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, read_into(body, spool), asio::deferred),
          asio::co_spawn(executor, write_from(spool, head, std::move(held), write), asio::deferred))
          .async_wait(ends_the_other, asio::use_awaitable);
  // The side that ended first says how; the other was only stopped.
  const bool reader_first = order[0] == 0;
  if (auto failure = reader_first ? read_failure : write_failure) std::rethrow_exception(failure);
  if (!reader_first || !read_end.over) co_return write_end.end;
  co_return read_end.end;
}

}  // namespace norvanta::proxy
