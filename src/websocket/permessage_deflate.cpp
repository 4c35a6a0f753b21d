#include "websocket/permessage_deflate.hpp"

#include "core/http_token.hpp"

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <optional>

namespace norvanta::websocket {

namespace {

using boost::beast::iequals;

constexpr std::string_view kExtensionName = "permessage-deflate";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Splits at `separator` where it is not inside a quoted string.
std::vector<std::string_view> split_outside_quotes(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (quoted && text[i] == '\\') ++i;
    else if (text[i] == '"') quoted = !quoted;
    else if (!quoted && text[i] == separator) {
      parts.push_back(trimmed(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  parts.push_back(trimmed(text.substr(std::min(start, text.size()))));
  return parts;
}

// A parameter value: a token, or a quoted string with its escapes undone.
std::optional<std::string> parameter_value(std::string_view text) {
  if (is_http_token(text)) return std::string(text);
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// 8 to 15, in plain decimal digits.
std::optional<int> window_bits(std::string_view text) {
  if (text.empty() || text.size() > 2 || text.front() == '0') return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 8 || value > 15) return std::nullopt;
  return value;
}

// The parameters after "permessage-deflate" in a server's response; each may appear once, and
// the window sizes need a value.
std::optional<DeflateAgreement> deflate_parameters(std::span<const std::string_view> parameters) {
  DeflateAgreement agreement;
  std::vector<std::string> seen;
  for (auto parameter : parameters) {
    const auto equals = parameter.find('=');
    const auto name = trimmed(parameter.substr(0, equals));
    std::optional<std::string> value;
    if (equals != std::string_view::npos) {
      value = parameter_value(trimmed(parameter.substr(equals + 1)));
      if (!value) return std::nullopt;
    }
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) return std::nullopt;
    seen.push_back(lower);
    // The server's parameters describe what it sends, the client's what the client sends.
    auto& sender = lower.starts_with("server_") ? agreement.server_to_client : agreement.client_to_server;
    if (lower == "server_no_context_takeover" || lower == "client_no_context_takeover") {
      if (value) return std::nullopt;
      sender.no_context_takeover = true;
    } else if (lower == "server_max_window_bits" || lower == "client_max_window_bits") {
      auto bits = value ? window_bits(*value) : std::nullopt;
      if (!bits) return std::nullopt;
      sender.window_bits = *bits;
    } else {
      return std::nullopt;
    }
  }
  return agreement;
}

// The message tail a sender leaves off after its flush (RFC 7692 §7.2.2).
constexpr std::array<std::uint8_t, 4> kMessageTail{0x00, 0x00, 0xff, 0xff};

// zlib refuses no window of 8 to 15 for raw inflation, but some builds inflate a window of 8 as 9;
// a larger window than the sender's never changes the result.
constexpr int kSmallestInflateWindow = 9;

}  // namespace

std::expected<DeflateAgreement, std::string> negotiated_compression(
    const std::vector<storage::Header>& response_headers) {
  std::string joined;
  for (const auto& header : response_headers) {
    if (!iequals(header.name, "sec-websocket-extensions")) continue;
    if (!trimmed(header.value).empty()) joined += (joined.empty() ? "" : ", ") + std::string(trimmed(header.value));
  }
  if (joined.empty()) return std::unexpected(std::string("the handshake agreed on no compression"));
  auto extensions = split_outside_quotes(joined, ',');
  auto parts = split_outside_quotes(extensions.front(), ';');
  if (extensions.size() > 1 || !iequals(parts.front(), kExtensionName)) {
    return std::unexpected(fmt::format("the handshake agreed on an extension the proxy does not know: {}", joined));
  }
  auto agreement = deflate_parameters(std::span(parts).subspan(1));
  if (!agreement) {
    return std::unexpected(fmt::format("the handshake's permessage-deflate parameters are not valid: {}", joined));
  }
  return *agreement;
}

std::string inflate_failure_text(std::string_view detail) {
  return fmt::format("The message could not be inflated ({}); it is recorded compressed, as sent.", detail);
}

// A raw inflate stream. zlib's state points back at the z_stream, so it stays where it was made.
struct DirectionInflater::Stream {
  z_stream z{};
  bool ready = false;

  explicit Stream(int window_bits) { ready = inflateInit2(&z, -window_bits) == Z_OK; }
  ~Stream() {
    if (ready) inflateEnd(&z);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

DirectionInflater::DirectionInflater(std::expected<DeflateParameters, std::string> agreed, std::uint64_t limit)
    : limit_(limit) {
  if (!agreed) {
    unusable_ = std::move(agreed.error());
    return;
  }
  parameters_ = *agreed;
  auto stream = std::make_unique<Stream>(std::max(parameters_.window_bits, kSmallestInflateWindow));
  if (stream->ready) stream_ = std::move(stream);
  else unusable_ = "the inflater could not start";
}

DirectionInflater::~DirectionInflater() = default;
DirectionInflater::DirectionInflater(DirectionInflater&&) noexcept = default;
DirectionInflater& DirectionInflater::operator=(DirectionInflater&&) noexcept = default;

void DirectionInflater::take_output(std::span<const std::uint8_t> out) {
  message_.size += out.size();
  if (message_.over_limit) return;
  if (message_.size > limit_) {
    message_.over_limit = true;
    Bytes().swap(message_.bytes);
    return;
  }
  message_.bytes.insert(message_.bytes.end(), out.begin(), out.end());
}

void DirectionInflater::add(std::span<const std::uint8_t> compressed) {
  feed(compressed);
  std::size_t unlimited = std::numeric_limits<std::size_t>::max();
  while (!inflate_some(unlimited)) {}
}

void DirectionInflater::feed(std::span<const std::uint8_t> compressed) {
  if (!stream_ || context_lost_ || final_block_ || !failure_.empty() || compressed.empty()) return;
  // zlib takes its input as non-const but never writes to it.
  stream_->z.next_in = const_cast<Bytef*>(compressed.data());
  stream_->z.avail_in = static_cast<uInt>(compressed.size());
  fed_ = true;
}

bool DirectionInflater::inflate_some(std::size_t& budget) {
  if (!fed_) return true;
  auto& z = stream_->z;
  std::array<std::uint8_t, 65536> chunk;
  const auto stop = [&] {
    fed_ = false;
    z.avail_in = 0;
    return true;
  };
  while (true) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    const int result = inflate(&z, Z_SYNC_FLUSH);
    const std::size_t out = chunk.size() - z.avail_out;
    take_output(std::span(chunk).first(out));
    budget -= std::min(budget, out);
    if (result == Z_STREAM_END) {
      // A final block ends the message and the sender's stream: the next message starts a new one.
      final_block_ = true;
      return stop();
    }
    if (result == Z_BUF_ERROR || (result == Z_OK && z.avail_in == 0 && z.avail_out != 0)) return stop();
    if (result != Z_OK) {
      failure_ = fmt::format("invalid deflate data: {}", z.msg != nullptr ? z.msg : fmt::format("zlib error {}", result));
      return stop();
    }
    if (budget == 0) return false;
  }
}

std::expected<InflatedMessage, std::string> DirectionInflater::finish() {
  if (!stream_) return std::unexpected(inflate_failure_text(unusable_));
  if (context_lost_) {
    end_message();
    return std::unexpected(inflate_failure_text(
        "an earlier message in this direction could not be inflated, and this one builds on it"));
  }
  add(kMessageTail);
  // A whole message ends with its flush, an empty stored block, after which zlib waits for the
  // next block's header; or with a final block.
  constexpr int kAtBlockBoundary = 128;
  if (failure_.empty() && !final_block_ && (stream_->z.data_type & kAtBlockBoundary) == 0) {
    failure_ = "the compressed data ends inside a block";
  }
  if (!failure_.empty()) {
    auto reason = inflate_failure_text(failure_);
    if (!parameters_.no_context_takeover) context_lost_ = true;
    end_message();
    return std::unexpected(std::move(reason));
  }
  auto message = std::move(message_);
  end_message();
  return message;
}

void DirectionInflater::give_up() {
  if (!stream_) return;
  fed_ = false;
  stream_->z.avail_in = 0;
  if (!parameters_.no_context_takeover) context_lost_ = true;
  final_block_ = true;  // the stream starts over with the next message
  end_message();
}

void DirectionInflater::end_message() {
  message_ = InflatedMessage{};
  failure_.clear();
  if ((parameters_.no_context_takeover || final_block_) && stream_) inflateReset(&stream_->z);
  final_block_ = false;
}

}  // namespace norvanta::websocket
