#pragma once
// The relay of a request body larger than the capture holds: its held part (none when the body was
// announced that large: it goes on from its first byte) and then the rest as the client sends it,
// with the reading from the client and the writing to the origin side by side and an UploadSpool
// between them. The client is read all along, even while the origin takes nothing, so its end (a
// close after the body, or in the middle of it) reaches the proxy behind its last bytes at once and
// the exchange can give up both connections.
//
// From a socket to a socket the relay starts without the spool: the body goes inside the kernel
// while the origin takes it, as fast as it did before there was a spool, and only an origin that
// has had no room for a moment hands the rest over to the spool, after the bytes it left unwritten.
//
// An origin that takes none of the body for a while (60 s, as common reverse proxies' send timeout;
// what leaves the proxy's socket counts, not the proxy's writes completing) ends the relay.
//
// A spool whose room is used up stops reading its client: the spool holds its memory bound, the
// client's socket its buffers. A client that leaves meanwhile is seen by the exchange's watch on
// its socket when its system says so (a reset, or a close that reaches the proxy); a close behind
// bytes its own socket still holds is read once there is room again, and an origin that takes
// nothing meanwhile ends the relay at the stall limit. The client is sent nothing it did not ask
// for (clients fail on interim answers they did not ask for).

#include "platform/socket_send_queue.hpp"
#include "proxy/body.hpp"
#include "proxy/upload_spool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace norvanta::proxy {

// How the relay of an upload ended.
struct UploadRelayEnd {
  boost::system::error_code error;
  bool client_side = false;  // the error (or the body's early end) was the client's, not the origin's
  bool origin_stalled = false;  // the origin took none of the body for the stall limit
};

// Whether the relay is writing to the origin, and when the origin last took a byte of it. A write
// that completes says so only late: the system wakes a writer once a good part of its send buffer
// is free, so an origin that reads a little at a time can take bytes for minutes while a write
// waits. The socket's unsent bytes falling between two looks says it too: they leave only as the
// origin makes room for them.
class OriginProgress {
 public:
  using Clock = std::chrono::steady_clock;
  // `origin_socket`: the connection to the origin, looked at.
  explicit OriginProgress(int origin_socket) : origin_socket_(origin_socket) {}
  void writing() {
    writing_ = true;
    took();
    waiting_ = platform::unsent_bytes(origin_socket_);
  }
  void took() { last_taken_ = Clock::now(); }
  void idle() { writing_ = false; }
  // Looks at the socket: fewer unsent bytes than at the last look means the origin took some.
  void look() {
    const auto waiting = platform::unsent_bytes(origin_socket_);
    if (waiting && waiting_ && *waiting < *waiting_) took();
    waiting_ = waiting;
  }
  // When the origin will have taken nothing for `limit`, if nothing changes meanwhile.
  Clock::time_point stalled_at(Clock::duration limit) const {
    return (writing_ ? last_taken_ : Clock::now()) + limit;
  }
  bool stalled_for(Clock::duration limit) const { return writing_ && Clock::now() - last_taken_ >= limit; }

 private:
  int origin_socket_;
  bool writing_ = false;
  Clock::time_point last_taken_;
  std::optional<std::uint64_t> waiting_;  // at the last look
};

// A completion condition for the writes to the origin: all at once (transfer_all_at_once), each byte
// the origin takes marked in `progress`.
struct MarksOriginProgress {
  OriginProgress& progress;
  std::size_t seen = 0;
  std::size_t operator()(const boost::system::error_code& error, std::size_t transferred) {
    if (transferred > seen) {
      seen = transferred;
      progress.took();
    }
    return transfer_all_at_once(error, transferred);
  }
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
boost::asio::awaitable<SideEnd> write_from(UploadSpool& spool, std::string_view head, std::string held, Write& write,
                                           OriginProgress& progress) {
  auto write_marked = [&](std::string_view first, std::string_view second) -> boost::asio::awaitable<boost::system::error_code> {
    progress.writing();
    auto error = co_await write(first, second, MarksOriginProgress{progress});
    progress.idle();
    co_return error;
  };
  if (auto error = co_await write_marked(head, held)) co_return SideEnd{{error, false}, true};
  std::string().swap(held);
  while (true) {
    auto piece = co_await spool.pop();
    if (!piece) co_return SideEnd{{piece.error(), false}, true};
    if (piece->empty()) co_return SideEnd{{}, true};
    if (auto error = co_await write_marked(*piece, std::string_view())) co_return SideEnd{{error, false}, true};
  }
}

// Ends once the origin has taken nothing for `limit` while being written to; never otherwise (it
// is cancelled when the relay ends). The origin's socket is looked at an eighth of the limit apart
// (a second at most), and once more before the limit is said to have passed.
inline boost::asio::awaitable<SideEnd> until_origin_stalls(OriginProgress& progress,
                                                           std::chrono::steady_clock::duration limit) {
  const auto look_apart = std::clamp<std::chrono::steady_clock::duration>(limit / 8, std::chrono::milliseconds(1),
                                                                          std::chrono::seconds(1));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    progress.look();
    if (progress.stalled_for(limit)) break;
    timer.expires_at(std::min(progress.stalled_at(limit), std::chrono::steady_clock::now() + look_apart));
    auto [cancelled] = co_await timer.async_wait(use_nothrow);
    if (cancelled) co_return SideEnd{};
  }
  co_return SideEnd{{boost::asio::error::timed_out, false, true}, true};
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
// `write`, then the rest of the body as it arrives, until it is whole or the origin has taken none
// of it for `stall_limit` (`progress` looks at its socket). `write(first, second, condition)`
// writes both with that completion condition and gives the error.
template <class Stream, class Write>
boost::asio::awaitable<UploadRelayEnd> relay_upload(BodyReader<Stream>& body, UploadSpool& spool,
                                                    std::string_view head, std::string held, Write write,
                                                    OriginProgress& progress,
                                                    std::chrono::steady_clock::duration stall_limit) {
  namespace asio = boost::asio;
  using namespace upload_relay_detail;
  auto executor = co_await asio::this_coro::executor;
  auto ends_the_others = [](std::exception_ptr failure, const SideEnd& side) {
    return failure || side.over ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  };
  auto [order, read_failure, read_end, write_failure, write_end, stall_failure, stall_end] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, read_into(body, spool), asio::deferred),
          asio::co_spawn(executor, write_from(spool, head, std::move(held), write, progress), asio::deferred),
          asio::co_spawn(executor, until_origin_stalls(progress, stall_limit), asio::deferred))
          .async_wait(ends_the_others, asio::use_awaitable);
  // The first side that ended the relay says how; the others were only stopped.
  const std::exception_ptr failures[] = {read_failure, write_failure, stall_failure};
  const SideEnd* ends[] = {&read_end, &write_end, &stall_end};
  for (auto side : order) {
    if (failures[side]) std::rethrow_exception(failures[side]);
    if (ends[side]->over) co_return ends[side]->end;
  }
  co_return write_end.end;
}

}  // namespace norvanta::proxy
