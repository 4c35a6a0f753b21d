#include "proxy/body.hpp"

#include "proxy/http_head.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace norvanta::proxy {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::uint64_t kLargestChunk = std::uint64_t{1} << 60;

}  // namespace

std::optional<std::size_t> ChunkedDecoder::feed(std::string_view input, std::string* decoded) {
  std::size_t i = 0;
  while (i < input.size() && state_ != State::Done) {
    char c = input[i];
    switch (state_) {
      case State::Size: {
        if (int digit = hex_digit(c); digit >= 0) {
          if (chunk_left_ >= kLargestChunk) return std::nullopt;
          chunk_left_ = chunk_left_ * 16 + static_cast<std::uint64_t>(digit);
          size_digits_ = true;
          ++i;
          break;
        }
        if (!size_digits_) return std::nullopt;
        if (c == ';' || c == ' ' || c == '\t') state_ = State::Extension;
        else if (c == '\r') state_ = State::SizeLineEnd;
        else if (c == '\n') state_ = chunk_left_ == 0 ? State::TrailerStart : State::Data;
        else return std::nullopt;
        ++i;
        break;
      }
      case State::Extension:
        if (c == '\n') state_ = chunk_left_ == 0 ? State::TrailerStart : State::Data;
        ++i;
        break;
      case State::SizeLineEnd:
        if (c != '\n') return std::nullopt;
        state_ = chunk_left_ == 0 ? State::TrailerStart : State::Data;
        ++i;
        break;
      case State::Data: {
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, input.size() - i));
        if (decoded) decoded->append(input.substr(i, take));
        decoded_size_ += take;
        chunk_left_ -= take;
        i += take;
        if (chunk_left_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
        if (c == '\r') state_ = State::DataLf;
        else if (c == '\n') state_ = State::Size;
        else return std::nullopt;
        size_digits_ = false;
        ++i;
        break;
      case State::DataLf:
        if (c != '\n') return std::nullopt;
        state_ = State::Size;
        ++i;
        break;
      case State::TrailerStart:
        if (c == '\r') state_ = State::TrailerEnd;
        else if (c == '\n') state_ = State::Done;
        else state_ = State::Trailer;
        ++i;
        break;
      case State::Trailer:
        if (c == '\n') state_ = State::TrailerStart;
        ++i;
        break;
      case State::TrailerEnd:
        if (c != '\n') return std::nullopt;
        state_ = State::Done;
        ++i;
        break;
      case State::Done: break;
    }
  }
  return i;
}

void ChunkedDecoder::skip_data(std::uint64_t n) {
  n = std::min(n, data_left());
  chunk_left_ -= n;
  decoded_size_ += n;
  if (state_ == State::Data && chunk_left_ == 0) state_ = State::DataCr;
}

std::string capture_limit_reason(std::uint64_t limit) {
  return "Body exceeds capture limit (" + std::to_string(limit) + " bytes).";
}

storage::Body captured_body(std::string_view decoded, std::uint64_t decoded_size, std::uint64_t limit) {
  if (decoded_size > limit) return storage::Body::unavailable(capture_limit_reason(limit));
  if (decoded.empty()) return storage::Body::empty();
  return storage::Body::loaded(decoded);
}

void prefer_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2u << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const auto first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (start + size) & ~(kHugePage - 1);
  // Only a hint: where it is refused, the buffer simply keeps ordinary pages.
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

BodyFraming response_framing(std::string_view method, std::uint16_t status, bool chunked,
                             std::optional<std::uint64_t> content_length) {
  if (method == "HEAD" || status_has_no_body(status)) return BodyFraming::None;
  if (chunked) return BodyFraming::Chunked;
  if (content_length) return *content_length == 0 ? BodyFraming::None : BodyFraming::ContentLength;
  return BodyFraming::UntilClose;
}

}  // namespace norvanta::proxy
