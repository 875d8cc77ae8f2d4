/*
 * Parses a service's base URL strictly, brings it to one canonical spelling and appends an
 * endpoint path to it. endpoint_url trims the input and hands it to parse_url, which splits it
 * into scheme, authority and path. For special schemes the host goes through parse_host (IPv6, or
 * IDNA and then possibly IPv4) and the path through normalise_path. The checks for HTTPS and local
 * hosts come afterwards because they compare the canonical host, not the text the user typed.
 * Failure travels up as nullopt until endpoint_url turns it into a message. The only shared state
 * is the IDNA handle, which is opened once.
 */
#include "core/base/endpoint.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/utf8.hpp"

namespace kiv {

namespace {

// These helpers compare character ranges directly, so the result does not depend on the locale and
// bytes above 0x7F, negative where char is signed, are simply no match.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Expects a lower-case scheme; parse_url lowers it while reading. The answer decides whether host,
// port and path are checked and normalised or the host and path are taken as written.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// nullopt for "file" and unknown schemes. It compares unequal to any number, so a port written for
// such a scheme is not dropped as a default.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- hosts ----

// One IPv4 part: decimal, octal with a leading 0, hexadecimal after 0x.
// A number too large for any address stays a number (it makes the host an
// invalid address, not a domain): its value saturates at kIpv4Overflow.
constexpr std::uint64_t kIpv4Overflow = 0xFFFFFFFFull * 256 + 1;

// nullopt means "not a number", which is different from a number that is too large. "0x1F" gives
// 31, "017" gives 15, and "08" gives nullopt because 8 is not an octal digit.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The size checks leave a lone "0" to the decimal branch, where it is read as zero.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Only a bare "0x" gets here, and it counts as zero.
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : s) {
    int d;
    if (is_ascii_digit(c))
      d = c - '0';
    else if (radix == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (radix == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    if (d >= radix) return std::nullopt;
    // Saturating instead of returning keeps the loop checking the remaining characters, so
    // "0xFFFFFFFFFFFFg" is still not a number. The capped value times 16 fits easily in 64 bits,
    // so the product cannot overflow.
    n = std::min(n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d), kIpv4Overflow);
  }
  return n;
}

// Returns at least one part, even for an empty input, so callers may use back() freely. A trailing
// dot yields an empty last part. The parts are views into `s` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = s.find('.', start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored, so "1.2.3.4." is
// judged by "4".
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // This catches all-digit parts that ipv4_number refuses, such as "09". The host then fails as an
  // address instead of passing as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// Accepts one to four parts; the last one fills all the bytes that the others leave.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // For "127.1" there are two numbers, so `rest` is 3 and the last must be below 2^24. The address
  // becomes 1 + (127 << 24), which prints as 127.0.0.1. With a single number the limit is 2^32, so
  // the saturated value fails here too.
  const std::size_t rest = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * rest))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// Takes the text between the brackets and returns the address with brackets, in lower-case
// hexadecimal with leading zeros dropped.
std::optional<std::string> parse_ipv6(std::string_view inside) {
  // inet_pton needs a terminated string, which a view does not guarantee.
  std::string text(inside);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<std::uint16_t, 8> pieces{};
  // The bytes are in network order, so the first of each pair is the high half.
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  // Compress the first longest run of at least two zero pieces.
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1. If no run qualifies, best_start stays 8 and the output loop never meets
    // it.
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // After an ordinary piece its ':' is already written, so one more completes the "::"; at the
      // start both are needed.
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Initialising a local static runs once, even with several threads. If opening fails, the null
// pointer is kept and domain_to_ascii refuses every domain from then on.
const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  // The size limit also bounds the buffer below and keeps both sizes within int32_t.
  if (!idna || domain.size() > 4096) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  // A result too long for the buffer counts as a failure here as well, so a truncated name is not
  // returned.
  if (U_FAILURE(status)) return std::nullopt;
  // Hyphen placement and DNS lengths are not checked for URLs.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Problems with the name itself arrive in info.errors while `status` still reports success, so
  // both have to be checked.
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Applied to the IDNA output, since the mapping can turn other characters, such as full-width
// forms, into these ASCII ones. The underscore is not listed, so "my_host.internal" passes.
bool is_forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Returns the canonical host or nullopt. The bracket test comes first because an IPv6 literal must
// not reach the domain steps.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Percent-encoded hosts are refused rather than decoded.
  if (input.find('%') != std::string_view::npos) return std::nullopt;
  auto ascii = domain_to_ascii(input);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_char(c)) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths ----

bool equals_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (ascii_lower(s[i]) != lower[i]) return false;
  }
  return true;
}

// Dot segments also count when percent-encoded in either case, so "%2E%2e" climbs one level just
// as ".." does.
bool is_single_dot(std::string_view s) { return s == "." || equals_lower(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") || equals_lower(s, "%2e%2e");
}

// '%' is left alone, so existing escapes are not encoded twice. Work is done per byte: a space
// becomes "%20" and "模" becomes "%E6%A8%A1".
std::string encode_path_segment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
        c == '{' || c == '}') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Resolves dot segments before encoding the others. The last token adds a segment whatever it is,
// unless the path has already been left, so the result begins with '/'. "/a/../v1/./" leaves the
// segments "v1" and "", giving "/v1/".
std::string normalise_path(std::string_view path) {
  if (path.empty()) path = "/";
  std::vector<std::string> segments;
  std::size_t start = 1;
  for (;;) {
    const std::size_t p = path.find('/', start);
    const bool last = p == std::string_view::npos;
    const std::string_view token = path.substr(start, last ? std::string_view::npos : p - start);
    if (is_double_dot(token)) {
      // A ".." at the root has nothing to remove and is ignored.
      if (!segments.empty()) segments.pop_back();
      // The empty segment keeps the trailing slash: "/a/.." becomes "/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(token)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode_path_segment(token));
    }
    if (last) break;
    start = p + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

// ---- the URL ----

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  for (unsigned char c : text) {
    // Tabs and line breaks inside, backslashes and other control characters
    // would each need guessing; refuse them.
    if (c < 0x20 || c == 0x7F || c == '\\') return std::nullopt;
  }
  Url url;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme += ascii_lower(c);
  }
  std::string_view rest = text.substr(colon + 1);
  const bool web = url.scheme == "http" || url.scheme == "https";

  std::string_view after_authority = rest;
  if (rest.starts_with("//")) {
    if (web && rest.size() > 2 && rest[2] == '/') return std::nullopt;  // "https:///host"
    rest.remove_prefix(2);
    // The authority ends here before '@' is searched for, so an '@' in the path does not count as
    // credentials.
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    after_authority = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The last '@' separates the credentials, so earlier ones belong to them. "@host" also sets
    // the flag, though nothing precedes the '@'.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.credentials = true;
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    // Bracketed hosts are split first because the colons inside an IPv6 address would otherwise be
    // taken for the port separator.
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      const std::string_view tail = authority.substr(close + 1);
      if (!tail.empty()) {
        if (tail[0] != ':') return std::nullopt;
        has_port = true;
        port = tail.substr(1);
      }
    } else if (const std::size_t c = authority.find(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      has_port = true;
      port = authority.substr(c + 1);
    }
    if (is_special(url.scheme)) {
      if (host.empty()) {
        // Only "file" may lack a host, and then it may have neither credentials nor a port.
        if (url.scheme != "file" || url.credentials || has_port) return std::nullopt;
      } else {
        auto parsed = parse_host(host);
        if (!parsed) return std::nullopt;
        url.host = std::move(*parsed);
      }
      // "host:" with nothing after the colon is accepted as having no port.
      if (has_port && !port.empty()) {
        if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        std::uint32_t n = 0;
        for (char c : port) {
          n = n * 10 + static_cast<std::uint32_t>(c - '0');
          // Checking after each digit keeps `n` from overflowing on long input, while leading
          // zeros stay harmless: "00443" is 443.
          if (n > 65535) return std::nullopt;
        }
        if (default_port(url.scheme) != n) url.port = static_cast<std::uint16_t>(n);
      }
    } else {
      url.host = std::string(host);
    }
  } else if (web) {
    return std::nullopt;  // "https:host" and "https:/host" are not taken as URLs
  }

  const std::size_t path_end = after_authority.find_first_of("?#");
  if (path_end != std::string_view::npos) {
    const std::size_t hash = after_authority.find('#');
    // The first '#' starts the fragment, so a '?' behind it is not a query: "/v1#a?b" has a
    // fragment only.
    url.fragment = hash != std::string_view::npos;
    url.query = after_authority[path_end] == '?';
  }
  const std::string_view path = after_authority.substr(0, path_end);
  url.path = is_special(url.scheme) ? normalise_path(path) : std::string(path);
  return url;
}

Result<std::string> endpoint_url(std::string_view base, std::string_view endpoint) {
  auto url = parse_url(utf8::trim(base));
  if (!url) return fail(std::string(kInvalidServiceUrl));
  if (url->credentials || url->query || url->fragment) return fail(std::string(kServiceUrlExtras));
  const bool local = url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]" || url->host == "::1";
  if (!(url->scheme == "https" || (url->scheme == "http" && local))) {
    return fail(std::string(kServiceUrlNeedsHttps));
  }

  // A view into `url`, which has to stay alive and unchanged until new_path has copied it.
  std::string_view path = url->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  // Remembered before a suffix is removed. "/models" also ends up empty, but its author chose the
  // root, so it yields "/chat/completions" without "/v1".
  const bool empty_before = path.empty();
  // At most one suffix is removed, and case matters: "/v1/models/models" keeps its first
  // "/models", and "/v1/Models" is left whole.
  for (std::string_view suffix : {"/audio/transcriptions", "/chat/completions", "/refine", "/models"}) {
    if (path.ends_with(suffix)) {
      path.remove_suffix(suffix.size());
      break;
    }
  }
  std::string new_path = (path.empty() && empty_before) ? std::string("/v1") : std::string(path);
  new_path += '/';
  new_path += endpoint;

  std::string out = url->scheme + "://" + url->host;
  // Present only when it differs from the scheme's default, so ":443" on https disappears.
  if (url->port) out += fmt::format(":{}", *url->port);
  out += new_path;
  return out;
}

}  // namespace kiv
