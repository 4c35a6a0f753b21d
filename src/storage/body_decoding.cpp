// Decoding a stored message body for its viewers: the codings its headers name, undone under the
// capture limit; HAR-imported bodies that do not decode are left as they are.

#include "storage/body_decoding.hpp"

#include "core/content_decoding.hpp"
#include "core/text.hpp"

namespace norvanta::storage {

BodySource body_source_of(const std::optional<std::string>& process_source) {
  return process_source == kHarImportProcessSource ? BodySource::HarImport : BodySource::Captured;
}

std::string content_encoding_of(const std::vector<Header>& headers) {
  std::string joined;
  for (const auto& header : headers) {
    if (!equals_ignore_ascii_case(header.name, "content-encoding")) continue;
    if (!joined.empty()) joined += ", ";
    joined += trim_white_space(header.value);
  }
  return joined;
}

std::optional<BodyDecoding> decode_message_body(const Body& body, const std::vector<Header>& headers,
                                                BodySource source) {
  const auto* loaded = std::get_if<LoadedBody>(&body.value);
  if (loaded == nullptr) return std::nullopt;
  const std::vector<std::string> codings = content_codings(content_encoding_of(headers));
  if (codings.empty()) return std::nullopt;
  auto decoded = decode_content(loaded->bytes, codings, kBodyCaptureLimit);
  if (!decoded && source == BodySource::HarImport) return std::nullopt;
  BodyDecoding out{content_codings_label(codings), {}};
  if (decoded) out.decoded = std::move(*decoded);
  else out.decoded = std::unexpected(display_content_decoding_error(decoded.error()));
  return out;
}

}  // namespace norvanta::storage
