#pragma once
// Signing keys made at test time with libsodium, minisign signatures in both
// algorithms, and manifest envelopes around a release.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/records.hpp"

namespace kiv::updater::testing {

class TestSigner {
 public:
  TestSigner();
  // The public key as the build carries it: Base64 line and a line break.
  std::string public_key_text() const;
  // A minisign signature file over `data`: pre-hashed ("ED"), or legacy
  // ("Ed") over the raw bytes.
  std::string sign(std::string_view data, std::string_view trusted_comment = "timestamp:0", bool legacy = false) const;
  std::array<std::uint8_t, 8> key_id;

 private:
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

// The envelope {"signed": Base64(release_json), "signature": Base64(signature)}.
std::string envelope(std::string_view release_json, std::string_view signature);

// A release whose fixed values fit this build; url, sha256 and size as given.
Release fitting_release(std::string url, std::string sha256, std::uint64_t size, std::string version = "0.2.7");
std::string release_json(const Release& release);

}  // namespace kiv::updater::testing
