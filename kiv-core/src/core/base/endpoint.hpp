#pragma once
// Service base URLs: the one rule that turns a connection's base URL into the
// URL of an endpoint under it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace kiv {

inline constexpr std::string_view kInvalidServiceUrl = "请输入完整服务地址 / Invalid service URL";
inline constexpr std::string_view kServiceUrlExtras = "服务地址不能包含凭据、查询或片段";
inline constexpr std::string_view kServiceUrlNeedsHttps = "远程服务必须使用HTTPS；HTTP仅限本机";

// A parsed absolute URL. Only http and https URLs (and the other special
// schemes) are parsed in full; other schemes are only looked at for the parts
// whose presence changes an answer (credentials, query, fragment).
struct Url {
  std::string scheme;                 // lower case
  std::string host;                   // serialised: lower-case ASCII domain, dotted IPv4 or [IPv6]
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string path;                   // normalised, starts with "/"
  bool credentials = false;
  bool query = false;
  bool fragment = false;
};

// Parses `text` as an absolute URL after the WHATWG rules, refusing what a
// lenient parser would have to guess at (see endpoint_url below); nullopt
// when it is not one.
std::optional<Url> parse_url(std::string_view text);

// The full URL of `endpoint` (a relative path without a leading slash, such
// as "models" or "chat/completions") under the base URL `base` (white space
// around it is ignored). Fails with:
//  - kInvalidServiceUrl: not an absolute URL (also for input that a lenient
//    parser would have to guess at: backslashes, control characters, other
//    than two slashes after "http:"/"https:", percent signs in the host);
//  - kServiceUrlExtras: a user name, password, query or fragment (even an
//    empty "?" or "#", and an "@" with nothing before it);
//  - kServiceUrlNeedsHttps: any scheme but https, except http on localhost,
//    127.0.0.1 or [::1].
// The host is lower-cased and passed through IDNA (UTS #46), a default port
// is dropped, dot segments of the path are resolved. A trailing known
// endpoint of the path ("/audio/transcriptions", "/chat/completions",
// "/refine", "/models") is replaced; an empty path becomes "/v1".
Result<std::string> endpoint_url(std::string_view base, std::string_view endpoint);

}  // namespace kiv
