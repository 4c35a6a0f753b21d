#pragma once
// Message bodies on their way through the proxy. The body is read as raw bytes in the framing the
// sender used (a Content-Length, chunked transfer coding, or until the connection closes) and is
// relayed in exactly that form; the capture keeps the body with the framing removed.
//
// A body no larger than the capture limit is read whole first (the rules see it before anything
// is relayed); a larger one is streamed to the receiver as it arrives and never held whole.

#include "engine/body_buffer_pool.hpp"
#include "proxy/buffered_stream.hpp"
#include "proxy/socket_splice.hpp"
#include "storage/traffic_model.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace norvanta::proxy {

// Bodies are read in pieces of up to 256 KiB, straight into the buffer that holds them.
inline constexpr std::size_t kBodyReadSize = 262144;

enum class BodyFraming { None, ContentLength, Chunked, UntilClose };

// Decodes chunked transfer coding as bytes arrive; tells where the message ends.
class ChunkedDecoder {
 public:
  // Consumes from `input` up to the end of the message; appends chunk data to `decoded` unless it
  // is null and counts it in decoded_size(). Returns the bytes consumed, or none on bad framing.
  std::optional<std::size_t> feed(std::string_view input, std::string* decoded);
  bool done() const { return state_ == State::Done; }
  // The bytes of chunk data still to come before the next framing line (0 outside chunk data).
  std::uint64_t data_left() const { return state_ == State::Data ? chunk_left_ : 0; }
  // Counts `n` bytes of chunk data that passed without being fed (at most data_left()).
  void skip_data(std::uint64_t n);
  std::uint64_t decoded_size() const { return decoded_size_; }

 private:
  enum class State { Size, Extension, SizeLineEnd, Data, DataCr, DataLf, TrailerStart, Trailer, TrailerEnd, Done };
  State state_ = State::Size;
  std::uint64_t chunk_left_ = 0;
  bool size_digits_ = false;
  std::uint64_t decoded_size_ = 0;
};

// "Body exceeds capture limit ({limit} bytes)."
std::string capture_limit_reason(std::uint64_t limit);

// LOADED, EMPTY, or UNAVAILABLE when over the limit.
storage::Body captured_body(std::string_view decoded, std::uint64_t decoded_size, std::uint64_t limit);

// Asks the system to back this buffer with huge pages where it can. Memory the process has not
// touched before costs a fault per page, which for a buffer of a few MiB is more than the copy into it.
void prefer_huge_pages(void* data, std::size_t size);

// The framing of a response to `method` with this status and these framing headers.
BodyFraming response_framing(std::string_view method, std::uint16_t status, bool chunked,
                             std::optional<std::uint64_t> content_length);

// A receiver that takes a body's bytes through an awaitable `write` of its own (a pace, say)
// instead of as a stream. The write reports its error and how many of the bytes it passed on.
template <class Sink>
concept BodyWriter = requires(Sink& sink, std::string_view bytes) {
  { sink.write(bytes) } -> std::same_as<boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>>>;
};

// Reads one body from `source`.
template <class Stream>
class BodyReader {
 public:
  // `buffers`, when given, lends the buffer of a large kept body and takes it back when the body is
  // not handed over (take_capture hands it over).
  BodyReader(BufferedStream<Stream>& source, BodyFraming framing, std::uint64_t content_length, std::uint64_t limit,
             engine::BodyBufferPool* buffers = nullptr)
      : source_(source), framing_(framing), left_(content_length), limit_(limit), buffers_(buffers) {
    if (framing_ == BodyFraming::None || (framing_ == BodyFraming::ContentLength && left_ == 0)) complete_ = true;
  }
  ~BodyReader() { drop_kept(); }
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Reads until the body is complete or more than `limit` bytes are held. `raw` holds the bytes
  // as received; `decoded` the body without framing (the same bytes unless chunked).
  // A sender that closes or resets its connection ends the body early (ended_early(), with the
  // read error in end_error()); what it sent before is kept. Only bad framing is an error here.
  boost::asio::awaitable<boost::system::error_code> read_held() {
    reserve_held();
    while (!complete_ && raw_.size() <= limit_) {
      if (auto error = co_await read_held_piece()) co_return error;
    }
    co_return boost::system::error_code{};
  }

  // Reads only what the source already holds in its buffer (no waiting), within the limit.
  boost::asio::awaitable<boost::system::error_code> read_buffered() {
    while (!complete_ && raw_.size() <= limit_ && source_.buffered_size() > 0) {
      if (auto error = co_await read_held_piece()) co_return error;
    }
    co_return boost::system::error_code{};
  }

  // After the caller has written raw() (what is held so far), writes the rest of the body as it
  // arrives, to a stream or a BodyWriter. Where both ends are plain TCP, what the capture keeps is
  // read straight into its buffer and written from there, and bytes past the capture limit go from
  // socket to socket inside the kernel; otherwise everything passes through one buffer. Returns the
  // error and whether it was a write error. What the sink did not take is not counted as part of
  // the body, nor kept: a receiver that stops taking it has the bytes it was given.
  template <class Sink>
  boost::asio::awaitable<std::pair<boost::system::error_code, bool>> stream_rest(Sink& sink) {
    start_keeping();
    streamed_ = true;
    std::string().swap(raw_);  // written by the caller; a held body may be as large as the limit
    while (!complete_) {
      if constexpr (kSpliceable<Sink>) {
        if (auto most = keepable_now()) {
          if (auto outcome = co_await relay_directly(sink, most, true)) co_return *outcome;
          continue;
        }
        if (auto most = spliceable_now()) {
          if (auto outcome = co_await relay_directly(sink, most, false)) co_return *outcome;
          continue;
        }
      }
      make_scratch();
      const Counted before = counted();
      auto [error, n] = co_await read_piece(scratch_.get(), scratch_size_);
      if (error) co_return std::pair{error, false};
      if (n == 0) continue;
      keep_piece(std::string_view(scratch_.get(), n));
      auto [write_error, written] = co_await write_piece(sink, std::string_view(scratch_.get(), n));
      if (write_error) {
        count_only(before, std::string_view(scratch_.get(), std::min(written, n)));
        co_return std::pair{write_error, true};
      }
    }
    co_return std::pair{boost::system::error_code{}, false};
  }

  // How splice_rest ended: as stream_rest ends, or at a sink that stalled, with the bytes read for
  // it and not written yet (counted as part of the body).
  struct SpliceRestEnd {
    boost::system::error_code error;
    bool write_failed = false;
    std::optional<std::string> unsent;  // set when the sink stalled

    static SpliceRestEnd ended(boost::system::error_code error, bool write_failed) {
      SpliceRestEnd end;
      end.error = error;
      end.write_failed = write_failed;
      return end;
    }
    static SpliceRestEnd stalled(std::string unsent) {
      SpliceRestEnd end;
      end.unsent = std::move(unsent);
      return end;
    }
  };

  // Like stream_rest from a socket to a socket: what the capture keeps passes through its buffer,
  // the rest inside the kernel, as long as the sink takes it; the call gives up on a sink that has
  // had no room for `patience`. The caller then writes `unsent` before whatever stream_rest relays
  // after it (and keeps, as stream_rest would have). Where no pipe is to be had for the bytes past
  // the capture limit it gives up at once.
  template <class Sink>
  boost::asio::awaitable<SpliceRestEnd> splice_rest(Sink& sink, std::chrono::steady_clock::duration patience) {
    static_assert(kSpliceable<Sink>, "only a socket is spliced to a socket");
    if (streamed_) co_return SpliceRestEnd::stalled(std::string());
    start_keeping();
    streamed_ = true;
    std::string().swap(raw_);  // written by the caller
    while (!complete_) {
      if (auto most = keepable_now()) {
        const auto kept_before = kept_.size();
        auto outcome = co_await relay_keeping(source_.stream(), sink, kept_, most, patience);
        auto end = account_direct(outcome, kept_.size() - kept_before);
        if (outcome.stalled) {
          const auto* unsent = reinterpret_cast<const char*>(kept_.data() + kept_.size() - outcome.in_pipe);
          co_return SpliceRestEnd::stalled(std::string(unsent, outcome.in_pipe));
        }
        if (end) co_return SpliceRestEnd::ended(end->first, end->second);
        continue;
      }
      if (auto most = spliceable_now()) {
        if (!pipe_) pipe_ = SplicePipe::open();
        if (!*pipe_) co_return SpliceRestEnd::stalled(std::string());
        drop_kept();  // past the capture limit the kept bytes are of no more use
        auto outcome = co_await (*pipe_)->move(source_.stream(), sink, most, patience);
        auto end = account_direct(outcome, outcome.moved + outcome.in_pipe);
        if (outcome.stalled) {
          auto unsent = (*pipe_)->take(outcome.in_pipe);
          if (!unsent) co_return SpliceRestEnd::ended(unsent.error(), false);
          co_return SpliceRestEnd::stalled(std::move(*unsent));
        }
        if (end) co_return SpliceRestEnd::ended(end->first, end->second);
        continue;
      }
      // Bytes the source already buffered, or chunk framing between the spliced chunk data.
      make_scratch();
      const Counted before = counted();
      auto [error, n] = co_await read_piece(scratch_.get(), scratch_size_);
      if (error) co_return SpliceRestEnd::ended(error, false);
      const std::string_view piece(scratch_.get(), n);
      keep_piece(piece);
      auto sent = co_await send_unless_stalled(sink, piece, patience);
      if (sent.stalled) co_return SpliceRestEnd::stalled(std::string(piece.substr(sent.moved)));
      if (sent.error) {
        count_only(before, piece.substr(0, sent.moved));
        co_return SpliceRestEnd::ended(sent.error, true);
      }
    }
    co_return SpliceRestEnd{};
  }

  // After its sender has left (closed or reset its side) while the body was streamed, reads what it
  // sent before it left as far as the capture keeps it; the reads end at the sender's end.
  boost::asio::awaitable<void> read_left_behind() {
    start_keeping();
    streamed_ = true;
    std::string().swap(raw_);  // written by the caller
    make_scratch();
    while (!complete_ && !past_capture_limit()) {
      auto [error, n] = co_await read_piece(scratch_.get(), scratch_size_);
      if (error) co_return;
      keep_piece(std::string_view(scratch_.get(), n));
    }
  }

  // A receiver took only the first `written` bytes of raw() before it failed: the body is those
  // bytes from now on, as if no more had come.
  void keep_written(std::size_t written) {
    if (streamed_ || written >= raw_.size()) return;
    const Counted before{0, left_ + total_raw_, 0, 0, ChunkedDecoder{}, false};
    count_only(before, std::string_view(raw_).substr(0, written));
    raw_.resize(written);
  }

  // The last `unsent` of the bytes counted as relayed never left for the receiver (they still
  // waited in the proxy's own send queue when it went): the body is the bytes before them from now
  // on. A chunked body that was streamed loses as many of its decoded bytes, its framing being
  // unknown by then, so that it is never counted as more than what left.
  void forget_unsent(std::uint64_t unsent) {
    if (!streamed_) {
      keep_written(raw_.size() - static_cast<std::size_t>(std::min<std::uint64_t>(unsent, raw_.size())));
      return;
    }
    // Bytes past the capture limit were let go as they passed: what is left of them is gone too.
    capture_lost_ = capture_lost_ || past_capture_limit();
    const auto forgotten = std::min(unsent, total_raw_);
    total_raw_ -= forgotten;
    if (framing_ == BodyFraming::ContentLength) left_ += forgotten;
    if (framing_ == BodyFraming::Chunked) {
      decoded_unsent_ += std::min(forgotten, decoded_size());
      if (decoded_.size() > decoded_size()) decoded_.resize(static_cast<std::size_t>(decoded_size()));
    } else if (kept_.size() > total_raw_) {
      kept_.resize(static_cast<std::size_t>(total_raw_));
    }
  }

  bool complete() const { return complete_; }
  // Whether the whole body is held in raw() (complete and never streamed).
  bool held_whole() const { return complete_ && !streamed_; }
  // The peer closed or reset its connection before the body's end (what came is kept and was
  // relayed as it arrived); for a reset, the read error.
  bool ended_early() const { return ended_early_; }
  const boost::system::error_code& end_error() const { return end_error_; }
  // The bytes of a Content-Length body not read yet.
  std::uint64_t left() const { return framing_ == BodyFraming::ContentLength ? left_ : 0; }
  const std::string& raw() const { return raw_; }
  // Hands raw() over to a caller that writes it while the rest is streamed.
  std::string take_raw() { return std::exchange(raw_, {}); }
  std::string_view decoded() const {
    if (framing_ == BodyFraming::Chunked) return decoded_;
    if (streamed_) return {reinterpret_cast<const char*>(kept_.data()), kept_.size()};
    return raw_;
  }
  std::uint64_t decoded_size() const {
    return framing_ == BodyFraming::Chunked ? chunked_.decoded_size() - decoded_unsent_ : total_raw_;
  }
  std::uint64_t raw_size() const { return total_raw_; }

  // What the capture keeps of this body: the bytes without framing, UNAVAILABLE over the limit.
  storage::Body capture() const {
    if (decoded_size() > limit_ || capture_lost_) return storage::Body::unavailable(capture_limit_reason(limit_));
    return captured_body(decoded(), decoded_size(), limit_);
  }

  // The same as capture(), but a streamed body hands its kept bytes over instead of copying them
  // (up to the capture limit, 10 MiB by default); decoded() is empty afterwards.
  storage::Body take_capture() {
    if (!streamed_ || framing_ == BodyFraming::Chunked || decoded_size() > limit_ || capture_lost_ || kept_.empty()) {
      return capture();
    }
    return storage::Body::loaded(std::exchange(kept_, {}));
  }

 private:
  template <class Sink>
  static constexpr bool kSpliceable = std::is_same_v<Stream, boost::asio::ip::tcp::socket> &&
                                      std::is_same_v<std::remove_cvref_t<Sink>, boost::asio::ip::tcp::socket>;
  // Smaller pieces of a chunk are not worth the calls that splicing them takes.
  static constexpr std::uint64_t kSmallestSplice = 65536;

  template <class Sink>
  static boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write_piece(Sink& sink,
                                                                                               std::string_view bytes) {
    if constexpr (BodyWriter<Sink>) {
      co_return co_await sink.write(bytes);
    } else {
      auto [error, written] =
          co_await boost::asio::async_write(sink, boost::asio::buffer(bytes), transfer_all_at_once, use_nothrow);
      co_return std::pair{error, written};
    }
  }

  // The body's accounting before a piece was read, so that a piece the sink took only in part
  // counts only that part.
  struct Counted {
    std::uint64_t total_raw;
    std::uint64_t left;
    std::size_t kept;
    std::size_t decoded;
    ChunkedDecoder chunked;
    bool complete;
  };
  Counted counted() const { return {total_raw_, left_, kept_.size(), decoded_.size(), chunked_, complete_}; }

  // Counts, from `before`, only `taken` (the front of the piece read since).
  void count_only(const Counted& before, std::string_view taken) {
    total_raw_ = before.total_raw + taken.size();
    left_ = before.left - std::min<std::uint64_t>(before.left, taken.size());
    complete_ = before.complete;
    if (kept_.size() > before.kept) kept_.resize(before.kept + std::min(taken.size(), kept_.size() - before.kept));
    if (framing_ == BodyFraming::Chunked) {
      chunked_ = before.chunked;
      decoded_.resize(std::min(decoded_.size(), before.decoded));
      (void)chunked_.feed(taken, keep_decoded() ? &decoded_ : nullptr);
    }
  }

  // A read error other than a cancellation ends the body early, as the end of the stream does.
  bool ends_body(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return false;
    ended_early_ = true;
    complete_ = true;
    end_error_ = error;
    return true;
  }

  bool keep_decoded() const { return framing_ == BodyFraming::Chunked && chunked_.decoded_size() <= limit_; }
  bool past_capture_limit() const { return decoded_size() > limit_; }

  // Lets go of the kept bytes (the body went past the capture limit, or was never handed over).
  void drop_kept() {
    if (buffers_) buffers_->give_back(std::exchange(kept_, {}));
    else storage::Bytes().swap(kept_);
  }

  void append_kept(std::string_view bytes) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
    kept_.insert(kept_.end(), first, first + bytes.size());
  }

  // As streaming starts, a body that is not chunked and may still fit the capture gets the buffer
  // that keeps it while it passes, with what is held so far.
  void start_keeping() {
    if (streamed_ || framing_ == BodyFraming::Chunked || total_raw_ > limit_) return;
    const auto size = static_cast<std::size_t>(std::min(left_ + raw_.size(), limit_));
    if (buffers_) kept_ = buffers_->take(size);
    else kept_.reserve(size);
    prefer_huge_pages(kept_.data(), kept_.capacity());
    append_kept(raw_);
  }

  // What fits the capture limit is kept for the capture while it passes (a piece just read and
  // counted).
  void keep_piece(std::string_view piece) {
    if (framing_ == BodyFraming::Chunked) return;
    if (total_raw_ <= limit_) append_kept(piece);
    else drop_kept();
  }

  // How many bytes may go straight from socket to socket now, or 0: only past the capture limit,
  // with nothing left in the source's buffer, and for chunked bodies within one chunk's data.
  std::uint64_t spliceable_now() const {
    if (!past_capture_limit() || source_.buffered_size() > 0 || (pipe_ && !*pipe_)) return 0;
    switch (framing_) {
      case BodyFraming::ContentLength: return left_;
      case BodyFraming::UntilClose: return std::numeric_limits<std::uint64_t>::max();
      case BodyFraming::Chunked: {
        auto data = chunked_.data_left();
        return data >= kSmallestSplice ? data : 0;
      }
      case BodyFraming::None: break;
    }
    return 0;
  }

  // How many bytes may go from socket to socket through the capture's buffer now, or 0: what the
  // capture still keeps of a body that is not chunked, with nothing left in the source's buffer.
  std::uint64_t keepable_now() const {
    if (past_capture_limit() || source_.buffered_size() > 0) return 0;
    const auto room = limit_ - total_raw_;
    switch (framing_) {
      case BodyFraming::ContentLength: return std::min(left_, room);
      case BodyFraming::UntilClose: return room;
      case BodyFraming::Chunked:
      case BodyFraming::None: break;
    }
    return 0;
  }

  // Moves up to `most` bytes straight through, kept on the way or spliced past the capture; a
  // result ends stream_rest with it, none goes on.
  template <class Sink>
  boost::asio::awaitable<std::optional<std::pair<boost::system::error_code, bool>>> relay_directly(Sink& sink,
                                                                                                  std::uint64_t most,
                                                                                                  bool keep) {
    SpliceOutcome outcome;
    std::uint64_t read = 0;
    if (keep) {
      const auto kept_before = kept_.size();
      outcome = co_await relay_keeping(source_.stream(), sink, kept_, most);
      read = kept_.size() - kept_before;
    } else {
      if (!pipe_) pipe_ = SplicePipe::open();
      if (!*pipe_) co_return std::nullopt;  // spliceable_now() says no from now on: the bytes are copied
      outcome = co_await (*pipe_)->move(source_.stream(), sink, most);
      read = outcome.moved;
    }
    co_return account_direct(outcome, read);
  }

  // Counts the `read` bytes a direct relay took from the source and reads its outcome: a result
  // ends the streaming with it, none goes on.
  std::optional<std::pair<boost::system::error_code, bool>> account_direct(const SpliceOutcome& outcome,
                                                                          std::uint64_t read) {
    total_raw_ += read;
    if (framing_ == BodyFraming::ContentLength) left_ -= read;
    if (framing_ == BodyFraming::Chunked) chunked_.skip_data(read);
    if (outcome.error && !outcome.write_failed && ends_body(outcome.error)) return std::nullopt;
    if (outcome.error) return std::pair{outcome.error, outcome.write_failed};
    if (framing_ == BodyFraming::ContentLength && left_ == 0) complete_ = true;
    if (outcome.source_ended) {
      ended_early_ = framing_ != BodyFraming::UntilClose;
      complete_ = true;
    }
    return std::nullopt;
  }

  void make_scratch() {
    if (scratch_) return;
    // A body known to be short gets a buffer of its size, not one of the largest read.
    std::uint64_t size = kBodyReadSize;
    if (framing_ == BodyFraming::ContentLength) size = std::min(left_, size);
    scratch_size_ = static_cast<std::size_t>(size);
    scratch_ = std::make_unique_for_overwrite<char[]>(scratch_size_);
  }

  // A large announced body is held in one buffer of the size it reaches (the limit and one read
  // at most), backed by huge pages where the system allows: grown by doubling, it would touch
  // about twice that in memory the process has not used before, at a page fault per page.
  void reserve_held() {
    if (framing_ != BodyFraming::ContentLength || !raw_.empty()) return;
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left_, limit_ + kBodyReadSize));
    if (size < engine::BodyBufferPool::kSmallestPooled || raw_.capacity() >= size) return;
    raw_.reserve(size);
    prefer_huge_pages(raw_.data(), raw_.capacity());
  }

  // Reads one piece onto the end of raw_ (and the chunk data into decoded_ while it fits).
  boost::asio::awaitable<boost::system::error_code> read_held_piece() {
    auto old_size = raw_.size();
    const auto want = held_piece_size();
    // The new bytes are read over, so they need no zero-filling first.
    raw_.resize_and_overwrite(old_size + want, [](char*, std::size_t size) { return size; });
    auto [error, n] = co_await read_piece(raw_.data() + old_size, want);
    raw_.resize(old_size + n);
    co_return error;
  }

  // No more room than the next read can fill: a small body, or one that already sits in the
  // source's buffer, must not cost a large allocation (which the allocator maps and unmaps anew for
  // every exchange).
  std::size_t held_piece_size() const {
    std::uint64_t want = kBodyReadSize;
    if (framing_ == BodyFraming::ContentLength) want = std::min(want, left_);
    if (auto buffered = source_.buffered_size(); buffered > 0) want = std::min<std::uint64_t>(want, buffered);
    return static_cast<std::size_t>(std::max<std::uint64_t>(want, 1));
  }

  // Reads one piece into `out` and accounts for it; the size is what belongs to the body (0 at
  // its end). The chunk data goes into decoded_ while it fits the limit.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_piece(char* out, std::size_t capacity) {
    std::size_t want = capacity;
    if (framing_ == BodyFraming::ContentLength) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left_));
    auto [error, n] = co_await source_.read_some(boost::asio::buffer(out, want));
    if (n == 0) {
      if (error == boost::asio::error::eof) {
        // The sender closed: the natural end of a close-delimited body, an early end otherwise.
        ended_early_ = framing_ != BodyFraming::UntilClose;
        complete_ = true;
        co_return std::pair{boost::system::error_code{}, std::size_t{0}};
      }
      // A reset keeps what came before it, as a close does.
      if (ends_body(error)) co_return std::pair{boost::system::error_code{}, std::size_t{0}};
      co_return std::pair{error, std::size_t{0}};
    }
    if (framing_ == BodyFraming::Chunked) {
      auto used = chunked_.feed(std::string_view(out, n), keep_decoded() ? &decoded_ : nullptr);
      if (!used) co_return std::pair{boost::system::error_code(boost::asio::error::invalid_argument), std::size_t{0}};
      if (!keep_decoded()) std::string().swap(decoded_);
      // Bytes after the end of the message belong to nobody: the upstream connection is not reused.
      n = *used;
      if (chunked_.done()) complete_ = true;
    } else if (framing_ == BodyFraming::ContentLength) {
      left_ -= n;
      if (left_ == 0) complete_ = true;
    }
    total_raw_ += n;
    co_return std::pair{boost::system::error_code{}, n};
  }

  BufferedStream<Stream>& source_;
  BodyFraming framing_;
  std::uint64_t left_;
  std::uint64_t limit_;
  bool complete_ = false;
  bool ended_early_ = false;
  boost::system::error_code end_error_;
  bool streamed_ = false;
  std::string raw_;
  std::string decoded_;
  storage::Bytes kept_;  // non-chunked bodies that were streamed: the bytes, while within the limit
  engine::BodyBufferPool* buffers_;
  std::uint64_t total_raw_ = 0;
  ChunkedDecoder chunked_;
  std::uint64_t decoded_unsent_ = 0;  // decoded bytes of a streamed chunked body that never left
  bool capture_lost_ = false;         // the body went past the capture limit before forget_unsent
  std::unique_ptr<char[]> scratch_;             // the streaming phase's one read buffer
  std::size_t scratch_size_ = 0;
  std::optional<std::optional<SplicePipe>> pipe_;  // opened at the first splice; inner none: no pipe to be had
};

}  // namespace norvanta::proxy
