#pragma once
// What a sanitised HAR export hides, and the hiding itself: every value filed under a credential
// name, wherever the document holds one (headers, cookies, the query and fragment of every URL,
// URL userinfo, form fields and JSON bodies). Everything around a hidden value stays byte for byte,
// so a sanitised URL, form or JSON text reads as the captured one with "[REDACTED]" in its places.

#include "har/har_model.hpp"

#include <string>
#include <string_view>

namespace norvanta::har {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// The credential name rule. The name is compared in any ASCII case with "-" and "_" left out; it
// names a credential when it then contains token, secret, password, passwd, pwd, session, auth,
// apikey, accesskey, privatekey, credential, signature or jwt (so accessKey, X-PrivateKey and
// AWSAccessKeyId do) or equals key, sig, sid or code. With "-" and "_" as one character, it also
// does when it ends in -key or -sid or begins with x-amz-. "keyword" and "monkey" do not.
bool is_credential_name(std::string_view name);

// A header whose value is hidden: Cookie, Set-Cookie and every credential name.
bool is_sensitive_header_name(std::string_view name);

// A query, fragment or form name, percent-decoded before the rule is applied.
bool is_sensitive_query_name(std::string_view name);

// The URL with its userinfo replaced ("user:pass@" -> "[REDACTED]@") and the value of every
// credential parameter of its query and of its fragment replaced. A fragment is read as
// parameters after its first "?", or whole when it has none ("#access_token=x&state=y").
std::string url_with_credentials_redacted(std::string_view url);

// application/x-www-form-urlencoded text with the values of credential fields replaced.
std::string form_with_credentials_redacted(std::string_view form);

// The entry with every value under a credential name replaced by kRedacted, in place: header
// values, every cookie value, the URLs (url, queryString, redirectURL, Location, Referer, :path), form
// post data and JSON bodies (request and response, at any depth). Other body text is left as is.
void sanitize_entry(HarEntry& entry);

}  // namespace norvanta::har
