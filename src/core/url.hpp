#pragma once
// URLs as browsers read them (the WHATWG URL rules): the special schemes http, https, ws, wss, ftp
// and file get an authority, a normalised path and a default port; every other scheme keeps an
// opaque path or an opaque host. Every caller that reads a URL from traffic, rules or the composer
// goes through parse_url, so that they all agree on what a URL means.
//
// Input is UTF-8. Outside the host, bytes that may not stand in a URL (non-ASCII ones included,
// even ill-formed UTF-8) are percent-encoded; the host is mapped to ASCII (IDNA, UTS #46), and an
// ill-formed or disallowed host fails the parse.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta {

enum class UrlError {
  EmptyHost,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  InvalidDomainName,
  RelativeUrlWithoutBase,
  RelativeUrlWithOpaqueBase,
};

// Short lower-case descriptions: "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "invalid international domain name",
// "relative URL without a base", "relative URL with a cannot-be-a-base base".
std::string_view url_error_text(UrlError error);

// A parsed URL. Only parse_url makes a meaningful one; a default-constructed Url is an empty
// placeholder (href "").
class Url {
 public:
  // The whole serialisation: "https://user@example.com:8443/a/b?q#f".
  const std::string& href() const { return href_; }

  // Lower-case scheme without the colon: "https".
  const std::string& scheme() const { return scheme_; }
  // The scheme with its colon: "https:".
  std::string protocol() const { return scheme_ + ":"; }
  // http, https, ws, wss, ftp or file.
  bool is_special() const;

  // Percent-encoded credentials, empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  // Whether there is a host at all ("mailto:x" has none; "file:///x" has the empty host).
  bool has_host() const { return host_.has_value(); }
  // The serialised host without port, empty when there is none: "example.com", "xn--bcher-kva.de",
  // "192.168.0.1", "[::1]" (IPv6 keeps its brackets).
  std::string_view host() const { return host_ ? std::string_view(*host_) : std::string_view(); }
  // The port when it is given and is not the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // port(), else the scheme's default port, else none.
  std::optional<std::uint16_t> port_or_default() const;
  // host() followed by ":" and the port when port() has one (a browser's `host`).
  std::string host_and_port() const;

  // The serialised path: "/a/b", "/" for an http URL without path, the whole opaque path of
  // "mailto:x" ("x"), empty for "sc://h".
  const std::string& pathname() const { return pathname_; }
  // A URL such as "mailto:x" or "data:,x" whose path is not a list of segments.
  bool has_opaque_path() const { return opaque_path_; }

  // The query without "?", none when the URL has no "?"; "http://h/?" has the empty query.
  std::optional<std::string_view> query() const;
  // "?" and the query, empty when the query is absent or empty (a browser's `search`).
  std::string search() const;
  // The fragment without "#", none when the URL has no "#".
  std::optional<std::string_view> fragment() const;
  // "#" and the fragment, empty when the fragment is absent or empty (a browser's `hash`).
  std::string hash() const;

  // "https://example.com:8443" for the special schemes but file; the origin of the inner URL for
  // "blob:" URLs of http and https; "null" otherwise.
  std::string origin() const;

  // Replaces the query (none removes it together with its "?"). The text is percent-encoded as the
  // parser would encode a query; tabs and line breaks are dropped.
  void set_query(std::optional<std::string_view> query);

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class UrlParser;
  void serialise();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> segments_;  // when the path is not opaque
  std::string pathname_;               // serialised path (the opaque path itself when opaque)
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// Parses `input`, resolved against `base` when given ("../x" against "http://h/a/b" gives
// "http://h/x"). Leading and trailing C0 controls and spaces are ignored, and so are tabs and line
// breaks anywhere.
std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);

// The path of a URL text for grouping traffic by endpoint: the serialised path of the parsed URL
// (no query or fragment, dot segments resolved, "/" for an http URL without one), or the whole
// text unchanged when it is not an absolute URL (a relative reference, an empty text, garbage).
std::string url_path(std::string_view url);

// 80 for http and ws, 443 for https and wss, 21 for ftp; none for any other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The application/x-www-form-urlencoded byte serializer: ASCII letters, digits, "*", "-", ".", "_"
// stay, a space becomes "+", every other byte becomes "%" and two upper-case hex digits.
std::string form_urlencode_bytes(std::string_view bytes);

}  // namespace norvanta
