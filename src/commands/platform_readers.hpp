#pragma once
// Argument readers of the system-proxy and browser commands. They refuse, as argument errors
// before anything runs, what must never reach a system tool or a browser: a proxy host that is
// not a host name or IP literal, port 0, a URL that is not an absolute http or https URL, a
// browser name other than "CHROME" or "EDGE".

#include "commands/arg_readers.hpp"
#include "platform/browsers.hpp"

#include <cstdint>
#include <string>

namespace norvanta::commands {

// A host name (letters, digits and "-" in dot-separated labels of 1 to 63 characters, neither
// beginning nor ending with "-", at most 253 characters) or an IPv4 or IPv6 literal.
struct ProxyHostArg {
  std::string text;
};
// A port from 1 to 65535.
struct ProxyPortArg {
  std::uint16_t value = 0;
};
// An absolute http or https URL; `text` is the argument exactly as received.
struct BrowserUrlArg {
  std::string text;
};

bool is_proxy_host(std::string_view text);
bool is_absolute_http_url(std::string_view text);

}  // namespace norvanta::commands

namespace norvanta::commands::args {

// "CHROME" or "EDGE", as a text or as the single key of an object whose value is null.
template <>
struct Reader<platform::Browser> {
  static ReadResult<platform::Browser> read(const Json& value);
  static JsonShape shape();
};
template <>
struct Reader<ProxyHostArg> {
  static ReadResult<ProxyHostArg> read(const Json& value);
  static JsonShape shape() { return reader_shape<ProxyHostArg>(JsonShape::Kind::String); }
};
template <>
struct Reader<ProxyPortArg> {
  static ReadResult<ProxyPortArg> read(const Json& value);
  static JsonShape shape() { return reader_shape<ProxyPortArg>(JsonShape::Kind::Unsigned, 0xFFFF); }
};
template <>
struct Reader<BrowserUrlArg> {
  static ReadResult<BrowserUrlArg> read(const Json& value);
  static JsonShape shape() { return reader_shape<BrowserUrlArg>(JsonShape::Kind::String); }
};

}  // namespace norvanta::commands::args
