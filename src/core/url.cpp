#include "core/url.hpp"

#include <array>

#include "core/text.hpp"
#include "core/url_host.hpp"

namespace norvanta {

using url_detail::append_percent_encoded;
using url_detail::EncodeSet;
using url_detail::parse_host;
using url_detail::percent_encode;

namespace {

constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c); }

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignore_ascii_case(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
         equals_ignore_ascii_case(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
std::string preprocess(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

}  // namespace

std::string_view url_error_text(UrlError error) {
  switch (error) {
    case UrlError::EmptyHost: return "empty host";
    case UrlError::InvalidPort: return "invalid port number";
    case UrlError::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter: return "invalid domain character";
    case UrlError::InvalidDomainName: return "invalid international domain name";
    case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlError::RelativeUrlWithOpaqueBase: return "relative URL with a cannot-be-a-base base";
  }
  return "invalid URL";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string form_urlencode_bytes(std::string_view bytes) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The state machine of the URL rules, one method per state. Each state looks at the byte under
// `pointer_` (kEof past the end) and may step the pointer back to hand the byte to the next state.
// Non-ASCII bytes never steer the machine, so it can walk UTF-8 bytes instead of code points.
class UrlParser {
 public:
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::expected<Url, UrlError> run() {
    for (;; ++pointer_) {
      const int c = pointer_ < static_cast<std::ptrdiff_t>(input_.size())
                        ? static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)])
                        : kEof;
      if (auto failed = step(c)) return std::unexpected(*failed);
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    }
    url_.serialise();
    return std::move(url_);
  }

 private:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash,
    FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  using Step = std::optional<UrlError>;

  Step step(int c) {
    switch (state_) {
      case State::SchemeStart: return scheme_start(c);
      case State::Scheme: return scheme(c);
      case State::NoScheme: return no_scheme(c);
      case State::SpecialRelativeOrAuthority: return special_relative_or_authority(c);
      case State::PathOrAuthority: return path_or_authority(c);
      case State::Relative: return relative(c);
      case State::RelativeSlash: return relative_slash(c);
      case State::SpecialAuthoritySlashes: return special_authority_slashes(c);
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes(c);
      case State::Authority: return authority(c);
      case State::Host: return host(c);
      case State::Port: return port(c);
      case State::File: return file(c);
      case State::FileSlash: return file_slash(c);
      case State::FileHost: return file_host(c);
      case State::PathStart: return path_start(c);
      case State::Path: return path(c);
      case State::OpaquePath: return opaque_path(c);
      case State::Query: return query(c);
      case State::Fragment: return fragment(c);
    }
    return std::nullopt;
  }

  // The input after the current byte.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  // The input from the current byte on.
  std::string_view rest() const {
    const auto here = static_cast<std::size_t>(pointer_);
    return here <= input_.size() ? std::string_view(input_).substr(here) : std::string_view();
  }

  bool special() const { return is_special_; }
  bool is_slash(int c) const { return c == '/' || (special() && c == '\\'); }
  bool ends_authority(int c) const { return c == kEof || is_slash(c) || c == '?' || c == '#'; }

  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    is_special_ = is_special_scheme(url_.scheme_);
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  void shorten_path() {
    auto& segments = url_.segments_;
    // A file URL never climbs above its drive letter: "file:///C:/.." stays "file:///C:/".
    if (url_.scheme_ == "file" && segments.size() == 1 && is_normalized_windows_drive_letter(segments[0]))
      return;
    if (!segments.empty()) segments.pop_back();
  }

  void start_query() {
    url_.query_ = std::string();
    state_ = State::Query;
  }
  void start_fragment() {
    url_.fragment_ = std::string();
    state_ = State::Fragment;
  }

  Step scheme_start(int c) {
    if (is_ascii_alpha(c)) {
      buffer_.push_back(to_lower(c));
      state_ = State::Scheme;
    } else {
      state_ = State::NoScheme;
      --pointer_;
    }
    return std::nullopt;
  }

  Step scheme(int c) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_.push_back(to_lower(c));
      return std::nullopt;
    }
    if (c != ':') {
      buffer_.clear();
      state_ = State::NoScheme;
      pointer_ = -1;
      return std::nullopt;
    }
    set_scheme(std::move(buffer_));
    buffer_.clear();
    if (url_.scheme_ == "file") {
      state_ = State::File;
    } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
      state_ = State::SpecialRelativeOrAuthority;
    } else if (special()) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::PathOrAuthority;
      ++pointer_;
    } else {
      url_.opaque_path_ = true;
      state_ = State::OpaquePath;
    }
    return std::nullopt;
  }

  Step no_scheme(int c) {
    if (base_ == nullptr) return UrlError::RelativeUrlWithoutBase;
    if (base_->opaque_path_ && c != '#') return UrlError::RelativeUrlWithOpaqueBase;
    if (base_->opaque_path_) {
      set_scheme(base_->scheme_);
      url_.opaque_path_ = true;
      url_.pathname_ = base_->pathname_;
      url_.query_ = base_->query_;
      start_fragment();
    } else {
      state_ = base_->scheme_ == "file" ? State::File : State::Relative;
      --pointer_;
    }
    return std::nullopt;
  }

  Step special_relative_or_authority(int c) {
    if (c == '/' && remaining().starts_with('/')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++pointer_;
    } else {
      state_ = State::Relative;
      --pointer_;
    }
    return std::nullopt;
  }

  Step path_or_authority(int c) {
    if (c == '/') {
      state_ = State::Authority;
    } else {
      state_ = State::Path;
      --pointer_;
    }
    return std::nullopt;
  }

  Step relative(int c) {
    set_scheme(base_->scheme_);
    if (is_slash(c)) {
      state_ = State::RelativeSlash;
      return std::nullopt;
    }
    copy_authority_from_base();
    url_.segments_ = base_->segments_;
    url_.query_ = base_->query_;
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      url_.query_.reset();
      shorten_path();
      state_ = State::Path;
      --pointer_;
    }
    return std::nullopt;
  }

  Step relative_slash(int c) {
    if (special() && (c == '/' || c == '\\')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
      state_ = State::Authority;
    } else {
      copy_authority_from_base();
      state_ = State::Path;
      --pointer_;
    }
    return std::nullopt;
  }

  Step special_authority_slashes(int c) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
    if (c == '/' && remaining().starts_with('/')) {
      ++pointer_;
    } else {
      --pointer_;
    }
    return std::nullopt;
  }

  Step special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') {
      state_ = State::Authority;
      --pointer_;
    }
    return std::nullopt;
  }

  Step authority(int c) {
    if (c == '@') {
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (unsigned char b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        auto& credential = password_token_seen_ ? url_.password_ : url_.username_;
        append_percent_encoded(credential, b, EncodeSet::Userinfo);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return UrlError::EmptyHost;
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
    return std::nullopt;
  }

  Step host(int c) {
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return UrlError::EmptyHost;
      if (auto failed = take_host()) return failed;
      state_ = State::Port;
    } else if (ends_authority(c)) {
      --pointer_;
      if (special() && buffer_.empty()) return UrlError::EmptyHost;
      if (auto failed = take_host()) return failed;
      state_ = State::PathStart;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_.push_back(static_cast<char>(c));
    }
    return std::nullopt;
  }

  Step take_host() {
    auto parsed = parse_host(buffer_, !special());
    if (!parsed) return parsed.error();
    url_.host_ = std::move(*parsed);
    buffer_.clear();
    return std::nullopt;
  }

  Step port(int c) {
    if (is_ascii_digit(c)) {
      buffer_.push_back(static_cast<char>(c));
      return std::nullopt;
    }
    if (!ends_authority(c)) return UrlError::InvalidPort;
    if (!buffer_.empty()) {
      std::uint32_t value = 0;
      for (char digit : buffer_) {
        value = value * 10 + static_cast<std::uint32_t>(digit - '0');
        if (value > 65535) return UrlError::InvalidPort;
      }
      const auto port = static_cast<std::uint16_t>(value);
      if (default_port(url_.scheme_) == port) {
        url_.port_.reset();
      } else {
        url_.port_ = port;
      }
      buffer_.clear();
    }
    state_ = State::PathStart;
    --pointer_;
    return std::nullopt;
  }

  Step file(int c) {
    set_scheme("file");
    url_.host_ = std::string();
    if (c == '/' || c == '\\') {
      state_ = State::FileSlash;
      return std::nullopt;
    }
    if (base_ != nullptr && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      url_.segments_ = base_->segments_;
      url_.query_ = base_->query_;
      if (c == '?') {
        start_query();
      } else if (c == '#') {
        start_fragment();
      } else if (c != kEof) {
        url_.query_.reset();
        if (!starts_with_windows_drive_letter(rest())) {
          shorten_path();
        } else {
          url_.segments_.clear();
        }
        state_ = State::Path;
        --pointer_;
      }
      return std::nullopt;
    }
    state_ = State::Path;
    --pointer_;
    return std::nullopt;
  }

  Step file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::FileHost;
      return std::nullopt;
    }
    if (base_ != nullptr && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      if (!starts_with_windows_drive_letter(rest()) && !base_->segments_.empty() &&
          is_normalized_windows_drive_letter(base_->segments_[0]))
        url_.segments_.push_back(base_->segments_[0]);
    }
    state_ = State::Path;
    --pointer_;
    return std::nullopt;
  }

  Step file_host(int c) {
    if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
      buffer_.push_back(static_cast<char>(c));
      return std::nullopt;
    }
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/x" names a drive, not a host: the buffer becomes the first path segment.
      state_ = State::Path;
    } else if (buffer_.empty()) {
      url_.host_ = std::string();
      state_ = State::PathStart;
    } else {
      auto parsed = parse_host(buffer_, false);
      if (!parsed) return parsed.error();
      url_.host_ = *parsed == "localhost" ? std::string() : std::move(*parsed);
      buffer_.clear();
      state_ = State::PathStart;
    }
    return std::nullopt;
  }

  Step path_start(int c) {
    if (special()) {
      state_ = State::Path;
      if (c != '/' && c != '\\') --pointer_;
    } else if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      state_ = State::Path;
      if (c != '/') --pointer_;
    }
    return std::nullopt;
  }

  Step path(int c) {
    if (!(c == kEof || is_slash(c) || c == '?' || c == '#')) {
      append_percent_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
      return std::nullopt;
    }
    auto& segments = url_.segments_;
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      if (!is_slash(c)) segments.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!is_slash(c)) segments.emplace_back();
    } else {
      if (url_.scheme_ == "file" && segments.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
      segments.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (c == '?') start_query();
    if (c == '#') start_fragment();
    return std::nullopt;
  }

  Step opaque_path(int c) {
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c == ' ') {
      // A space right before "?" or "#" would be lost as trailing space of the path; keep it visible.
      const auto next = remaining();
      url_.pathname_ += next.starts_with('?') || next.starts_with('#') ? "%20" : " ";
    } else if (c != kEof) {
      append_percent_encoded(url_.pathname_, static_cast<unsigned char>(c), EncodeSet::C0Control);
    }
    return std::nullopt;
  }

  Step query(int c) {
    if (c == '#' || c == kEof) {
      *url_.query_ += percent_encode(buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
      buffer_.clear();
      if (c == '#') start_fragment();
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
    return std::nullopt;
  }

  Step fragment(int c) {
    if (c != kEof)
      append_percent_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
    return std::nullopt;
  }

  std::string input_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  std::ptrdiff_t pointer_ = 0;
  std::string buffer_;
  bool is_special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base) {
  return UrlParser(preprocess(input), base).run();
}

// ---- Url --------------------------------------------------------------------------------------

void Url::serialise() {
  if (!opaque_path_) {
    pathname_.clear();
    for (const auto& segment : segments_) {
      pathname_ += '/';
      pathname_ += segment;
    }
  }
  href_ = scheme_ + ":";
  if (host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += '@';
    }
    href_ += host_and_port();
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without a host, a path starting with "//" would read back as an authority.
    href_ += "/.";
  }
  href_ += pathname_;
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

std::string Url::host_and_port() const {
  std::string out(host());
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    const auto inner = parse_url(pathname_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!is_special() || scheme_ == "file") return "null";
  return scheme_ + "://" + host_and_port();
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
  } else {
    std::string bytes;
    for (char c : *query)
      if (c != '\t' && c != '\n' && c != '\r') bytes.push_back(c);
    query_ = percent_encode(bytes, is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  serialise();
}

std::string url_path(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::string(url);
  return parsed->pathname();
}

}  // namespace norvanta
