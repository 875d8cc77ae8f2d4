/*
 * Judges a release in two stages: first its described fields and download address, then the
 * downloaded bytes themselves. check_release_compatibility parses the version, build number and
 * URL, stops at the first rule that fails and returns that rule's message. verify_installer needs
 * the bytes in memory and compares length, SHA-256 and ELF header in that order, so header fields
 * are read only from bytes that match the release. The functions keep no state between calls.
 */
#include "updater/release_rules.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "core/base/utf8.hpp"
#include "updater/update_messages.hpp"
#include "updater/version_rules.hpp"

namespace kiv::updater {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads b[at] and b[at + 1] without a bounds check, so the caller must make sure both exist. Low
// byte first: 0x3E, 0x00 gives 62.
std::uint16_t u16_le(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

Status fail_with(std::string_view message) { return fail(std::string(message)); }

}  // namespace

bool is_update_host(const Url& url, std::string_view host) {
  return url.scheme == "https" && url.host == host && (!url.port || *url.port == 443) && !url.credentials &&
         !url.query && !url.fragment;
}

Status check_release_compatibility(const Release& release, std::string_view host) {
  // Parsed ahead of the other rules, so "0.3" reports an invalid version rather than an
  // incompatible release. The parsed parts are used again below, where a pre-release or build
  // suffix makes the release unfit.
  auto version = parse_semantic_version(release.version);
  if (!version) return fail_with(msg::kInvalidReleaseVersion);

  bool hex = release.sha256.size() == 64;
  for (char c : release.sha256) hex = hex && is_hex_digit(c);
  const bool fits = release.schema == 1 && release.bundle == "app.zenmar.windows" && release.architecture == "x86_64" &&
                    release.installer == "nsis" && release.minimum_windows == "10.0.17763" && release.size >= 1 &&
                    release.size <= kMaxInstallerSize && hex && release.notes.size() <= 8000 &&
                    release.version.size() <= 100 && release.build.size() <= 40 && version->pre_release.empty() &&
                    version->build.empty();
  if (!fits) return fail_with(msg::kIncompatible);

  // Runs after the 40-byte limit above, so an overlong build counts as incompatible and only a
  // short malformed one returns the parser's own error.
  if (auto b = parse_build_number(release.build); !b) return fail(b.error());

  auto url = parse_url(release.url);
  if (!url) return fail_with(msg::kInvalidUpdateUrl);

  // The raw text must start with this prefix in addition to the checks on the parsed URL. An
  // explicit ":443" or an upper-case host can satisfy is_update_host but fails here, while
  // "/downloads/windows/../Kiv.exe" passes the prefix and is left to the check on the parsed path.
  const std::string prefix = "https://" + std::string(host) + std::string(kDownloadFolder);
  const bool source_ok = release.url.size() <= 2048 && is_update_host(*url, host) && release.url.starts_with(prefix) &&
                         url->path.starts_with(kDownloadFolder) && url->path.ends_with(".exe") &&
                         url->path.find('%') == std::string::npos && url->path.find('\\') == std::string::npos;
  if (!source_ok) return fail_with(msg::kInvalidDownloadSource);
  return {};
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // An empty string signals that hashing failed; a successful call gives 32 bytes, hence 64
  // digits.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

Status verify_installer(std::span<const std::uint8_t> bytes, const Release& release) {
  if (bytes.size() > kMaxInstallerSize || bytes.size() != release.size) {
    return fail_with(msg::kInstallerVerificationFailed);
  }
  std::string expected = release.sha256;
  for (char& c : expected) c = lower(c);
  const std::string actual = sha256_hex(bytes);
  // The empty check keeps a failed hash from matching a release whose digest text is empty.
  if (actual.empty() || actual != expected) return fail_with(msg::kInstallerVerificationFailed);

  // The ELF64 header is 64 bytes.
  if (bytes.size() < 64) return fail_with(msg::kInvalidInstallerHeader);
  constexpr std::uint8_t kElfClass64 = 2, kLittleEndian = 1;
  constexpr std::uint16_t kExecutable = 2, kSharedObject = 3, kMachineX86_64 = 62;
  const bool elf = bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F' &&
                   bytes[4] == kElfClass64 && bytes[5] == kLittleEndian;
  // Offsets 16 and 18 hold the ELF type and machine; the 64-byte check above makes both reads
  // valid.
  const std::uint16_t type = elf ? u16_le(bytes, 16) : 0;
  if (!elf || (type != kExecutable && type != kSharedObject) || u16_le(bytes, 18) != kMachineX86_64) {
    return fail_with(msg::kUnsupportedInstaller);
  }
  return {};
}

}  // namespace kiv::updater
