#pragma once
// The Minisign signature format, read and checked here: Ed25519 signatures
// over the BLAKE2b-512 hash of the data ("ED"), and the global signature
// that binds the trusted comment. Legacy signatures over the raw data ("Ed")
// are read but never verify.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace kiv::updater {

// Standard Base64 (RFC 4648, "+" and "/", "=" padding required, no white
// space, no stray bits); nullopt for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);
std::string encode_base64(const std::uint8_t* data, std::size_t size);

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};  // "ED" or "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key's Base64 line: 42 bytes, algorithm "Ed", key id, Ed25519 key. One
// trailing line break is trimmed.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Four lines: "untrusted comment: ...", the signature, "trusted comment: ...",
// the global signature; lines end in "\n" (an "\r" before it is dropped),
// the last one may end without.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// True only for a pre-hashed signature by this key whose data and global
// signatures both verify.
bool verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                     const std::vector<std::uint8_t>& data);

}  // namespace kiv::updater
