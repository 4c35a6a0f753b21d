#pragma once
// The decoded view of a stored message body whose headers name a content coding (gzip, deflate,
// br or a stack of them): what the viewers and the HAR export show in place of the bytes on the
// wire. The stored body itself is never changed.

#include "storage/traffic_model.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::storage {

// Where a stored body comes from. A HAR file holds bodies already decoded (HAR 1.2 says so) while
// keeping the Content-Encoding header, so an imported body is shown decoded only when it really
// decodes (files of older exports hold the coded bytes), and is never reported as failing.
enum class BodySource { Captured, HarImport };

BodySource body_source_of(const std::optional<std::string>& process_source);

struct BodyDecoding {
  std::string encoding;                      // the codings as the header names them, "gzip, br"
  std::expected<Bytes, std::string> decoded;  // the body with them undone, or why it could not be
};

// A stored body with the decoded view its viewers show.
struct ShownBody {
  Body body;
  std::optional<BodyDecoding> decoding;
};

// The Content-Encoding values of `headers` (any letter case), trimmed and joined with ", ".
std::string content_encoding_of(const std::vector<Header>& headers);

// Nothing when the body is not LOADED, when the headers name no coding, or when a HAR-imported body
// does not decode.
std::optional<BodyDecoding> decode_message_body(const Body& body, const std::vector<Header>& headers,
                                                BodySource source = BodySource::Captured);

}  // namespace norvanta::storage
