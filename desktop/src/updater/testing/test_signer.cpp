/*
 * Produces signed update data for tests. A TestSigner makes a fresh Ed25519 key pair and key id,
 * then writes both the public key text and signatures in minisign layout. The free functions build
 * a fitting release, turn it into JSON and wrap that text with a signature. The same JSON string
 * must go to sign and to envelope, because the signature covers its exact bytes.
 */
#include "updater/testing/test_signer.hpp"

#include <sodium.h>

#include <vector>

#include "core/base/json.hpp"
#include "updater/minisign.hpp"

namespace kiv::updater::testing {

namespace {

std::string base64(const std::vector<std::uint8_t>& bytes) { return encode_base64(bytes.data(), bytes.size()); }

}  // namespace

TestSigner::TestSigner() {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure and several signers can exist in one process.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id.data(), key_id.size());
}

std::string TestSigner::public_key_text() const {
  // Two algorithm letters, 8 bytes of key id and 32 of key make 42 bytes, or 56 Base64 characters.
  std::vector<std::uint8_t> bytes{'E', 'd'};
  bytes.insert(bytes.end(), key_id.begin(), key_id.end());
  bytes.insert(bytes.end(), public_key_.begin(), public_key_.end());
  return base64(bytes) + "\n";
}

std::string TestSigner::sign(std::string_view data, std::string_view trusted_comment, bool legacy) const {
  std::vector<std::uint8_t> message(data.begin(), data.end());
  // The pre-hashed form signs the 64-byte BLAKE2b digest instead of the data; the letters written
  // below must agree with this choice.
  if (!legacy) {
    std::vector<std::uint8_t> digest(crypto_generichash_BYTES_MAX);
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    message = std::move(digest);
  }
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key_.data());
  std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(legacy ? 'd' : 'D')};
  line.insert(line.end(), key_id.begin(), key_id.end());
  line.insert(line.end(), signature.begin(), signature.end());
  // The second signature covers the first one followed by the comment text without its "trusted
  // comment: " label, so changing either invalidates it.
  std::vector<std::uint8_t> global(signature.begin(), signature.end());
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> global_signature{};
  crypto_sign_detached(global_signature.data(), nullptr, global.data(), global.size(), secret_key_.data());
  return "untrusted comment: signature from a test key\n" + base64(line) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         base64(std::vector<std::uint8_t>(global_signature.begin(), global_signature.end())) + "\n";
}

std::string envelope(std::string_view release_json, std::string_view signature) {
  json::Ordered o = json::Ordered::object();
  o["signed"] = encode_base64(reinterpret_cast<const std::uint8_t*>(release_json.data()), release_json.size());
  o["signature"] = encode_base64(reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size());
  return json::write(o);
}

// The fixed values mirror those in check_release_compatibility, so a change there has to be made
// here too.
Release fitting_release(std::string url, std::string sha256, std::uint64_t size, std::string version) {
  Release r;
  r.schema = 1;
  r.version = std::move(version);
  r.build = "20261101.1";
  r.notes = "Fixes";
  r.url = std::move(url);
  r.sha256 = std::move(sha256);
  r.size = size;
  r.minimum_windows = "10.0.17763";
  r.architecture = "x86_64";
  r.bundle = "app.zenmar.windows";
  r.installer = "nsis";
  return r;
}

// Writes the same eleven fields that fitting_release fills in.
std::string release_json(const Release& r) {
  json::Ordered o = json::Ordered::object();
  o["schema"] = r.schema;
  o["version"] = r.version;
  o["build"] = r.build;
  o["notes"] = r.notes;
  o["url"] = r.url;
  o["sha256"] = r.sha256;
  o["size"] = r.size;
  o["minimum_windows"] = r.minimum_windows;
  o["architecture"] = r.architecture;
  o["bundle"] = r.bundle;
  o["installer"] = r.installer;
  return json::write(o);
}

}  // namespace kiv::updater::testing
