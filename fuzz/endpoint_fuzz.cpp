// Service URLs: an accepted base gives a URL that is its own base (the
// endpoint is replaced, not appended), whose host is a domain, a dotted
// IPv4 address or a bracketed IPv6 address, and never a number in disguise.
#include <algorithm>

#include "core/base/endpoint.hpp"
#include "fuzz_check.hpp"

namespace {

// Empty text gives false. Callers rely on this: an empty label is not a number, and "10..0.1"
// fails as a dotted address at its empty part.
bool all_of(std::string_view s, std::string_view chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

// A label the URL rules read as a number: decimal, 0x-hexadecimal or octal.
bool numeric_label(std::string_view label) {
  // A bare "0x" counts as a number too, while "0xg" does not. Octal needs no case of its own,
  // since its digits pass the decimal test below.
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return label.size() == 2 || all_of(label.substr(2), "0123456789abcdefABCDEF");
  }
  return all_of(label, "0123456789");
}

bool dotted_quad(std::string_view host) {
  int parts = 0;
  for (;;) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    // Has to come before `std::stoi`: with one to three digits the value is at most 999, so the
    // conversion cannot throw.
    if (!all_of(part, "0123456789") || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// The emptiness check must stay first, because `front` needs a character. For a bracketed host
// only the closing bracket is checked.
void check_host(std::string_view host) {
  using kiv::fuzz::check;
  check(!host.empty(), "a host");
  if (host.front() == '[') {
    check(host.back() == ']', "an IPv6 host is bracketed");
    return;
  }
  for (unsigned char c : host) check(c > 0x20 && c < 0x7F, "the host is printable ASCII");
  std::string_view last = host;
  // One trailing dot is dropped only to find the last label. For "1.2.3.4." that label is "4", a
  // number, but `dotted_quad` gets the full host and fails, so such a host breaks the property.
  if (last.ends_with('.')) last.remove_suffix(1);
  last = last.substr(last.rfind('.') == std::string_view::npos ? 0 : last.rfind('.') + 1);
  if (numeric_label(last)) check(dotted_quad(host), "a host ending in a number is a dotted IPv4 address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  auto url = endpoint_url(fuzz::as_text(data, size), "models");
  if (!url) {
    fuzz::check(
        url.error() == kInvalidServiceUrl || url.error() == kServiceUrlExtras || url.error() == kServiceUrlNeedsHttps,
        "one of the three refusals");
    return 0;
  }
  const std::string_view u = *url;
  fuzz::check(u.starts_with("https://") || u.starts_with("http://"), "https, or http on this machine");
  fuzz::check(u.ends_with("/models"), "the endpoint ends the URL");
  fuzz::check(u.find_first_of("?#") == std::string_view::npos, "no query or fragment");
  const std::string_view rest = u.substr(u.find("//") + 2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  fuzz::check(authority.find('@') == std::string_view::npos, "no credentials");
  std::string_view host = authority;
  // The bracket case goes first because an IPv6 address has colons of its own: cutting "[::1]" at
  // its last colon would leave "[:". With a port, "[::1]:8080" gives "[::1]".
  if (authority.starts_with('[')) {
    host = authority.substr(0, authority.find(']') + 1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
  }
  check_host(host);
  // The port is already cut off here, so "localhost:8080" compares as "localhost".
  if (u.starts_with("http://")) {
    fuzz::check(host == "localhost" || host == "127.0.0.1" || host == "[::1]", "plain http only on this machine");
  }

  // Feeding the result back must not give a path ending in "/models/models".
  auto again = endpoint_url(u, "models");
  fuzz::check(again.has_value() && *again == u, "the URL is its own base");
  return 0;
}
