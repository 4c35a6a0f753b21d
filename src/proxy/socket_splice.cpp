#include "proxy/socket_splice.hpp"

#include "proxy/buffered_stream.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <variant>

namespace norvanta::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int kPreferredPipeSize = 1 << 20;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
constexpr std::uint64_t kBytesBetweenTurns = 4ull << 20;
// A kept body's buffer grows by this much ahead of the reads; small enough to stay in the cache
// between its zero-filling and the read that overwrites it.
constexpr std::uint64_t kKeepStep = 256 * 1024;

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Splicing into a socket whose peer has gone raises SIGPIPE (a socket write can say MSG_NOSIGNAL,
// a splice cannot), which would end the program. The signal is held back on this thread for the
// one call and taken off it again, so the caller sees EPIPE like any other write error.
ssize_t splice_to_socket(int pipe_fd, int socket_fd, std::size_t length) {
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
  const auto n = ::splice(pipe_fd, nullptr, socket_fd, nullptr, length, kSpliceFlags);
  const int splice_errno = errno;
  if (n < 0 && splice_errno == EPIPE) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&sigpipe, nullptr, &no_wait) == SIGPIPE) {}
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = splice_errno;
  return n;
}

// Both sockets must not block inside a direct call: the loops below wait on the reactor instead.
boost::system::error_code make_non_blocking(tcp::socket& from, tcp::socket& to) {
  boost::system::error_code error;
  from.native_non_blocking(true, error);
  if (!error) to.native_non_blocking(true, error);
  return error;
}

void fail_write(SpliceOutcome& outcome, ssize_t written) {
  outcome.error = written == 0 ? boost::system::error_code(asio::error::broken_pipe) : last_error();
  outcome.write_failed = true;
}

// While both sides keep up, the loops never wait; after every kBytesBetweenTurns bytes they let
// the other connections of their thread run before they go on, as a read that completes at once
// would.
class Turns {
 public:
  asio::awaitable<void> take_if_due(std::uint64_t moved) {
    if (moved < next_) co_return;
    next_ = moved + kBytesBetweenTurns;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

 private:
  std::uint64_t next_ = kBytesBetweenTurns;
};

// Waits until the sink has room, for at most `patience`: an error, or none with `stalled` set when
// the patience ran out first.
asio::awaitable<boost::system::error_code> wait_for_room(tcp::socket& to, Patience patience, bool& stalled) {
  using namespace asio::experimental::awaitable_operators;
  if (!patience) co_return std::get<0>(co_await to.async_wait(tcp::socket::wait_write, use_nothrow));
  asio::steady_timer timer(co_await asio::this_coro::executor, *patience);
  auto first = co_await (to.async_wait(tcp::socket::wait_write, use_nothrow) || timer.async_wait(use_nothrow));
  auto error = std::visit([](const auto& result) { return std::get<0>(result); }, first);
  stalled = first.index() == 1 && !error;
  co_return error;
}

// Waits until the source has bytes (`source_turn`) or the sink has room. True when the wait failed
// (the outcome then carries its error) or the sink stalled (`stalled` in the outcome).
asio::awaitable<bool> wait_for_either(tcp::socket& from, tcp::socket& to, bool source_turn, SpliceOutcome& outcome,
                                      Patience patience = {}) {
  boost::system::error_code error;
  if (source_turn) std::tie(error) = co_await from.async_wait(tcp::socket::wait_read, use_nothrow);
  else error = co_await wait_for_room(to, patience, outcome.stalled);
  if (!error) co_return outcome.stalled;
  outcome.error = error;
  outcome.write_failed = !source_turn;
  co_return true;
}

}  // namespace

std::optional<SplicePipe> SplicePipe::open() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  // A larger pipe means fewer calls per megabyte; the system may refuse it (a per-user limit).
  int size = ::fcntl(ends[1], F_SETPIPE_SZ, kPreferredPipeSize);
  if (size < 0) size = ::fcntl(ends[1], F_GETPIPE_SZ);
  return SplicePipe(ends[0], ends[1], static_cast<std::size_t>(std::max(size, 4096)));
}

asio::awaitable<SpliceOutcome> SplicePipe::move(tcp::socket& from, tcp::socket& to, std::uint64_t most,
                                                Patience patience) {
  SpliceOutcome outcome;
  if (auto error = make_non_blocking(from, to)) {
    outcome.error = error;
    co_return outcome;
  }
  std::uint64_t read_total = 0;
  std::size_t in_pipe = 0;
  bool read_failed = false;  // what the pipe still holds goes out before the read error is reported
  Turns turns;
  while (true) {
    bool progressed = false;
    if (!outcome.source_ended && !read_failed && read_total < most && in_pipe < capacity_) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ - in_pipe, most - read_total));
      const auto n = ::splice(from.native_handle(), nullptr, write_end_->get(), nullptr, want, kSpliceFlags);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && !would_block()) {
        outcome.error = last_error();
        if (in_pipe == 0) co_return outcome;
        read_failed = true;
        continue;
      }
      if (n == 0) outcome.source_ended = true;
      if (n > 0) {
        in_pipe += static_cast<std::size_t>(n);
        read_total += static_cast<std::uint64_t>(n);
      }
      progressed = n >= 0;
    }
    if (in_pipe > 0) {
      const auto n = splice_to_socket(read_end_->get(), to.native_handle(), in_pipe);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (n < 0 && !would_block())) {
        fail_write(outcome, n);
        co_return outcome;
      }
      if (n > 0) {
        in_pipe -= static_cast<std::size_t>(n);
        outcome.moved += static_cast<std::uint64_t>(n);
        progressed = true;
      }
    }
    if (in_pipe == 0 && (outcome.source_ended || read_failed || read_total >= most)) co_return outcome;
    co_await turns.take_if_due(outcome.moved);
    if (progressed) continue;
    // Nothing moved: with an empty pipe the source has nothing yet; otherwise the sink is full
    // and reading more could not help (the pipe is full or the source has nothing either).
    if (co_await wait_for_either(from, to, in_pipe == 0 && !read_failed, outcome, patience)) {
      if (outcome.stalled) outcome.in_pipe = in_pipe;
      co_return outcome;
    }
  }
}

std::expected<std::string, boost::system::error_code> SplicePipe::take(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t done = 0; done < size;) {
    const auto n = ::read(read_end_->get(), bytes.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(boost::system::error_code(asio::error::eof));
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

asio::awaitable<SpliceOutcome> send_unless_stalled(tcp::socket& to, std::string_view bytes,
                                                   std::chrono::steady_clock::duration patience) {
  SpliceOutcome outcome;
  if (auto error = make_non_blocking(to, to)) {
    outcome.error = error;
    co_return outcome;
  }
  while (outcome.moved < bytes.size()) {
    const auto n = ::send(to.native_handle(), bytes.data() + outcome.moved, bytes.size() - outcome.moved,
                          MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && !would_block())) {
      fail_write(outcome, n);
      co_return outcome;
    }
    if (n > 0) {
      outcome.moved += static_cast<std::uint64_t>(n);
      continue;
    }
    if (auto error = co_await wait_for_room(to, patience, outcome.stalled)) {
      outcome.error = error;
      outcome.write_failed = true;
    }
    if (outcome.error || outcome.stalled) co_return outcome;
  }
  co_return outcome;
}

asio::awaitable<SpliceOutcome> relay_keeping(tcp::socket& from, tcp::socket& to, std::vector<std::uint8_t>& kept,
                                             std::uint64_t most, Patience patience) {
  SpliceOutcome outcome;
  if (auto error = make_non_blocking(from, to)) {
    outcome.error = error;
    co_return outcome;
  }
  // kept[base, filled) is what this call read; its size runs up to one step ahead of `filled`, so
  // a read lands in place, and is cut back to `filled` before the call returns.
  const std::size_t base = kept.size();
  std::size_t filled = base;
  auto unsent = [&] { return filled - base - static_cast<std::size_t>(outcome.moved); };
  // Bytes read and never written (the sink failed, or the call was cancelled while it waited) are
  // not part of what passed: the kept bytes end with the last one the sink took.
  auto done = [&] {
    kept.resize(base + static_cast<std::size_t>(outcome.moved));
    return outcome;
  };
  // How a wait ended the call: with a patience, a sink that stalled or a cancellation leave what
  // was read and not written at the end of `kept`.
  auto ended_waiting = [&] {
    if (!patience || (!outcome.stalled && outcome.error != asio::error::operation_aborted)) return done();
    outcome.in_pipe = unsent();
    kept.resize(filled);
    return outcome;
  };
  // A cancelled coroutine's next wait throws, which would leave `kept` a step long and this call's
  // bytes uncounted: once cancelled, the call ends before its next wait, as during one.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  auto cancelled = [&] {
    if (cancellation.cancelled() == asio::cancellation_type::none) return false;
    outcome.error = asio::error::operation_aborted;
    outcome.write_failed = unsent() > 0;
    return true;
  };
  bool read_failed = false;  // what was read goes out before the read error is reported
  Turns turns;
  while (true) {
    bool progressed = false;
    const std::uint64_t read_total = filled - base;
    if (!outcome.source_ended && !read_failed && read_total < most) {
      if (kept.size() == filled) kept.resize(filled + static_cast<std::size_t>(std::min(kKeepStep, most - read_total)));
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kept.size() - filled, most - read_total));
      const auto n = ::recv(from.native_handle(), kept.data() + filled, want, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && !would_block()) {
        outcome.error = last_error();
        if (unsent() == 0) co_return done();
        read_failed = true;
        continue;
      }
      if (n == 0) outcome.source_ended = true;
      if (n > 0) filled += static_cast<std::size_t>(n);
      progressed = n >= 0;
    }
    if (unsent() > 0) {
      const auto n = ::send(to.native_handle(), kept.data() + filled - unsent(), unsent(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (n < 0 && !would_block())) {
        fail_write(outcome, n);
        co_return done();
      }
      if (n > 0) {
        outcome.moved += static_cast<std::uint64_t>(n);
        progressed = true;
      }
    }
    if (unsent() == 0 && (outcome.source_ended || read_failed || filled - base >= most)) co_return done();
    // Reads count too: a receiver that takes nothing must not keep the thread while the source
    // still delivers.
    if (cancelled()) co_return ended_waiting();
    co_await turns.take_if_due(filled - base + outcome.moved);
    if (progressed) continue;
    if (cancelled() || co_await wait_for_either(from, to, unsent() == 0 && !read_failed, outcome, patience)) {
      co_return ended_waiting();
    }
  }
}

}  // namespace norvanta::proxy
