/*
 * Reads Minisign public keys and signatures and checks them against data held in memory, with
 * libsodium doing the Base64, hashing and Ed25519 work. The two parsers check only the shape of
 * the text and copy it into fixed-size fields; whether a signature holds is decided by
 * verify_minisign alone. A caller parses both texts first and then passes the results on with the
 * data. Decoding and verifying both go through sodium_ready, and a library that fails to start
 * counts as undecodable or unverified.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>

namespace kiv::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init answers 1 when the library was already initialised, so anything from 0 up is
// success. The static runs it once, also when threads call together.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Three bytes for each full group of four characters, and three more for a remainder: "aGk="
  // gets room for 6 and uses 2.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot use and still reports
  // success, so the pointer must be compared with the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string encode_base64(const std::uint8_t* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto bytes = decode_base64(text);
  // The size test runs before the bytes are indexed and keeps the copies below in range: 2 + 8 +
  // 32 = 42.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail("invalid public key");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Text that ends in a line break leaves the loop through its condition instead, so one final
    // break adds no empty fifth line, while a second one does.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (lines.size() != 4) return fail("not four lines");
  if (!lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail("comment lines missing");
  }
  auto sig = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail("signature lines invalid");
  const bool hashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!hashed && !legacy) return fail("unknown signature algorithm");
  MinisignSignature out;
  std::memcpy(out.algorithm.data(), sig->data(), 2);
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

bool verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                     const std::vector<std::uint8_t>& data) {
  if (!sodium_ready()) return false;
  if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D') return false;
  if (signature.key_id != key.key_id) return false;
  // The output length is a parameter of BLAKE2b, so a shorter digest would be a different hash,
  // not a prefix; the assertion holds it at 512 bits.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  if (crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0) != 0) return false;
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
    return false;
  }
  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // so a comment cannot be moved to another signature.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) ==
         0;
}

}  // namespace kiv::updater
