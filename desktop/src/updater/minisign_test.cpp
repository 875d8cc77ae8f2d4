// Minisign signatures: made here with libsodium and by the minisign program
// itself; only pre-hashed signatures by the right key over the right bytes
// and trusted comment verify.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/test_dir.hpp"
#include "updater/minisign.hpp"
#include "updater/testing/test_signer.hpp"

namespace kiv::updater {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

bool verifies(const std::string& key_text, const std::string& signature_text, std::string_view data) {
  auto key = parse_minisign_public_key(key_text);
  auto signature = parse_minisign_signature(signature_text);
  // Both read: a refusal must come from the verification, not the reading.
  EXPECT_TRUE(key) << key.error();
  EXPECT_TRUE(signature) << signature.error();
  // EXPECT_TRUE does not stop the function, so this return keeps the lines below from
  // dereferencing a failed result. ASSERT_TRUE cannot be used in a function that returns bool.
  if (!key || !signature) return false;
  return verify_minisign(*key, *signature, bytes_of(data));
}

TEST(StrictBase64, PaddingRequiredNoStrayBitsNoSpace) {
  EXPECT_EQ(decode_base64("aGk="), bytes_of("hi"));
  EXPECT_EQ(decode_base64(""), bytes_of(""));
  // These two bytes need both "+" and "/", which tells the standard alphabet from the URL-safe
  // one.
  EXPECT_EQ(decode_base64("+/8="), (std::vector<std::uint8_t>{0xFB, 0xFF}));
  // In turn: padding missing, stray bits, a space, a line break, the URL-safe alphabet, too much
  // padding, a lone character, and data after the padding. In "aGl=" the "l" stands for 37, binary
  // 100101, whose last two bits belong to no byte and must be zero; "k" is 36.
  for (const char* bad : {"aGk", "aGl=", "aG k=", "aGk=\n", "-_8=", "aGk==", "a===", "aGk=aGk="}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
}

// Every byte outside the alphabet is refused, whatever the library does with
// it: a manifest or signature has exactly one encoding.
TEST(StrictBase64, OnlyTheAlphabetAndPadding) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL inside "aG\0=" as part of the text instead of its end. One literal
  // is split because the "8" would otherwise be read as another digit of the \xBF escape.
  for (std::string_view bad : {"+/8\x80"sv, "+/8\xFF"sv, "\xAF/8="sv,
                               "+\xC3\xBF"
                               "8="sv,
                               "aG\0="sv, "aGk\x7F"sv}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
}

TEST(MinisignFormat, ReadsFourLinesAndTheKnownAlgorithms) {
  testing::TestSigner signer;
  const std::string signature = signer.sign("data");
  ASSERT_TRUE(parse_minisign_signature(signature));
  std::string crlf;
  for (char c : signature) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(parse_minisign_signature(crlf));
  EXPECT_TRUE(parse_minisign_signature(signature.substr(0, signature.size() - 1)));  // no final line break
  std::string bad_line = signature;
  // The extra character lands at the start of the signature line and leaves both comment lines
  // intact, so the parser gets as far as decoding.
  bad_line.insert(bad_line.find('\n') + 1, "A");
  // The third case swaps the 9 letters of "untrusted" for "trusted", giving the first line the
  // prefix that belongs on the third.
  const std::pair<std::string, std::string> refused[] = {
      {signature + "\n", "not four lines"},  // a fifth line
      {"", "not four lines"},
      {"trusted" + signature.substr(9), "comment lines missing"},
      {bad_line, "signature lines invalid"},
  };
  for (const auto& [text, reason] : refused) {
    auto parsed = parse_minisign_signature(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), reason) << text;
  }
  // The third argument asks for a legacy signature. Here it only has to be readable; its refusal
  // is tested with the verification.
  auto legacy = parse_minisign_signature(signer.sign("data", "c", true));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->algorithm[1], 'd');

  EXPECT_TRUE(parse_minisign_public_key(signer.public_key_text()));
  EXPECT_TRUE(parse_minisign_public_key("RWQM4q/iuY3PlM4Rx443J8+eXCwYJ032+czqZyJIsELVXm1bwW8gcblm\n"));
  // A key of the right length whose algorithm tag is not "Ed".
  auto key_bytes = decode_base64("RWQM4q/iuY3PlM4Rx443J8+eXCwYJ032+czqZyJIsELVXm1bwW8gcblm");
  ASSERT_TRUE(key_bytes);
  std::vector<std::string> wrong_tags;
  // "ED" and "Ee" differ from "Ed" in the second byte and "Fd" in the first, so both comparisons
  // are exercised. "ED" is a valid tag for a signature but not for a key.
  for (const char* tag : {"ED", "Ee", "Fd"}) {
    auto changed = *key_bytes;
    changed[0] = static_cast<std::uint8_t>(tag[0]);
    changed[1] = static_cast<std::uint8_t>(tag[1]);
    wrong_tags.push_back(encode_base64(changed.data(), changed.size()));
  }
  // The first text lacks the last of the 56 characters that encode 42 bytes. The empty one decodes
  // without error, to no bytes, and is refused for its size.
  for (const std::string& bad : {std::string("RWQM4q/iuY3PlM4Rx443J8+eXCwYJ032+czqZyJIsELVXm1bwW8gcbl\n"),
                                 std::string(), wrong_tags[0], wrong_tags[1], wrong_tags[2]}) {
    auto parsed = parse_minisign_public_key(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), "invalid public key");
  }
}

TEST(MinisignVerification, OnlyTheSignedBytesCommentAndKeyPass) {
  testing::TestSigner signer, other;
  const std::string key = signer.public_key_text();
  const std::string signature = signer.sign("release bytes", "timestamp:1");
  EXPECT_TRUE(verifies(key, signature, "release bytes"));
  EXPECT_FALSE(verifies(key, signature, "release bytez"));
  EXPECT_FALSE(verifies(other.public_key_text(), signature, "release bytes"));
  EXPECT_FALSE(verifies(key, signer.sign("release bytes", "timestamp:1", true), "release bytes"));

  // A changed trusted comment breaks the global signature.
  std::string comment_changed = signature;
  // The data signature still holds after this change, so only the check of the global signature
  // can refuse it.
  comment_changed.replace(comment_changed.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_FALSE(verifies(key, comment_changed, "release bytes"));

  // The same key under another id is not this key.
  auto parsed_key = parse_minisign_public_key(key);
  auto parsed = parse_minisign_signature(signature);
  ASSERT_TRUE(parsed_key && parsed);
  // Neither Ed25519 signature covers the key id, so both would still verify; the comparison of the
  // ids alone must refuse this.
  parsed->key_id[0] ^= 1;
  EXPECT_FALSE(verify_minisign(*parsed_key, *parsed, bytes_of("release bytes")));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Needs the minisign program on the PATH; a command that fails ends the test at its ASSERT_EQ.
TEST(MinisignVerification, SignaturesOfTheMinisignProgram) {
  const auto dir = kiv::testing::fresh_test_dir();
  // Quotes a path for the shell that std::system starts, so that spaces do not split it.
  const auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  const auto pub = dir / "key.pub", sec = dir / "key.sec", data = dir / "release.json";
  // The temporary stream closes at the end of this statement, so the content is on file before
  // minisign reads it.
  std::ofstream(data) << R"({"schema":1})";
  // -W creates the key without a password, which keeps the program from stopping at a prompt.
  ASSERT_EQ(std::system(("minisign -G -W -p " + q(pub) + " -s " + q(sec) + " > /dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("minisign -S -s " + q(sec) + " -m " + q(data) + " -x " + q(dir / "hashed.sig") +
                         " -t 'release 0.2.7' > /dev/null")
                            .c_str()),
            0);
  // -l asks for the legacy format, which signs the raw data instead of its hash.
  ASSERT_EQ(
      std::system(
          ("minisign -S -l -s " + q(sec) + " -m " + q(data) + " -x " + q(dir / "legacy.sig") + " > /dev/null").c_str()),
      0);
  const std::string key_file = read_file(pub);
  const std::string key_line = key_file.substr(key_file.find('\n') + 1);  // the Base64 line and its break
  // 42 bytes make 56 Base64 characters, and the line break is the 57th.
  ASSERT_EQ(key_line.size(), 57u);

  EXPECT_TRUE(verifies(key_line, read_file(dir / "hashed.sig"), R"({"schema":1})"));
  EXPECT_FALSE(verifies(key_line, read_file(dir / "hashed.sig"), R"({"schema":2})"));
  // The data and key are right, and the text must parse, so the refusal comes from the algorithm
  // alone.
  EXPECT_FALSE(verifies(key_line, read_file(dir / "legacy.sig"), R"({"schema":1})"));
  testing::TestSigner other;
  EXPECT_FALSE(verifies(other.public_key_text(), read_file(dir / "hashed.sig"), R"({"schema":1})"));
}

}  // namespace
}  // namespace kiv::updater
