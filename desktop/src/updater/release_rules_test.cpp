// The release's fixed values and download address, and the installer bytes.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "updater/release_rules.hpp"
#include "updater/testing/test_signer.hpp"
#include "updater/testing/update_fixture.hpp"
#include "updater/update_messages.hpp"

namespace kiv::updater {
namespace {

constexpr std::string_view kHost = "updates.test";
// Meets the rule of 64 hexadecimal digits without being computed from any bytes, which is enough
// for the compatibility tests because they never hash anything.
const std::string kDigest(64, 'a');

// The baseline that passes every compatibility rule. Tests copy it and change what they need, so
// if it stops fitting, the "as published" case fails first.
Release good_release() {
  return testing::fitting_release("https://updates.test/downloads/windows/Kiv-0.2.7.exe", kDigest, 100);
}

// Exercises the rule on parsed URLs alone, without the raw prefix comparison that
// check_release_compatibility adds.
TEST(UpdateHost, OnlyHttpsOnTheUpdateHostWithoutExtras) {
  struct Case {
    const char* url;
    bool trusted;
  };
  // A bare "?" or "#" must be refused just like a filled one, so the parser has to keep an empty
  // query or fragment distinct from an absent one. "updates.test.evil" shows that the host is
  // compared whole and not as a prefix.
  const Case cases[] = {
      {"https://updates.test/windows/stable.json", true},
      {"https://updates.test:443/windows/stable.json", true},
      {"https://UPDATES.test/x", true},  // the parsed host; the raw-text rule catches the spelling
      {"http://updates.test/x", false},
      {"https://updates.test:8443/x", false},
      {"https://user@updates.test/x", false},
      {"https://user:pw@updates.test/x", false},
      {"https://updates.test/x?", false},
      {"https://updates.test/x?a=1", false},
      {"https://updates.test/x#", false},
      {"https://updates.test.evil/x", false},
      {"https://evil.test/x", false},
      {"https://127.0.0.1/x", false},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    // Each URL has to parse, since a parse failure would otherwise pass for a refusal by the host
    // rule.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_update_host(*url, kHost), c.trusted) << c.url;
  }
}

// Each case changes one field of a fitting release, so the message it gets can be traced to a
// single rule. The expected texts are written out in full, which means that rewording a message
// breaks this test.
TEST(ReleaseCompatibility, EachRuleInItsOrder) {
  struct Case {
    const char* what;
    std::function<void(Release&)> change;
    std::string_view message;  // empty: fits
  };
  // Several cases sit right at a limit. The long URL is 39 bytes of prefix, 2006 letters and
  // ".exe", 2049 in total and one over the limit. The 41-byte build is refused for its length
  // before it is parsed, whereas "20261024" is short enough and fails in the build parser. The
  // name with a space has no percent sign in the raw text, so its refusal depends on how the
  // parsed path represents the space.
  const Case cases[] = {
      {"as published", [](Release&) {}, {}},
      {"upper-case digest", [](Release& r) { r.sha256 = std::string(64, 'A'); }, {}},
      {"largest size", [](Release& r) { r.size = kMaxInstallerSize; }, {}},
      {"explicit port 443", [](Release& r) { r.url = "https://updates.test:443/downloads/windows/a.exe"; },
       "更新下载来源无效 / Invalid update download source"},
      {"version not semantic", [](Release& r) { r.version = "0.3"; }, "Invalid release version"},
      {"pre-release", [](Release& r) { r.version = "0.3.0-beta.1"; },
       "更新不适用于此应用 / Update is incompatible with this app"},
      {"build metadata", [](Release& r) { r.version = "0.3.0+7"; },
       "更新不适用于此应用 / Update is incompatible with this app"},
      {"schema 2", [](Release& r) { r.schema = 2; }, "更新不适用于此应用 / Update is incompatible with this app"},
      {"other bundle", [](Release& r) { r.bundle = "app.zenmar.Windows"; },
       "更新不适用于此应用 / Update is incompatible with this app"},
      {"other architecture", [](Release& r) { r.architecture = "arm64"; },
       "更新不适用于此应用 / Update is incompatible with this app"},
      {"other installer", [](Release& r) { r.installer = "msi"; },
       "更新不适用于此应用 / Update is incompatible with this app"},
      {"other minimum", [](Release& r) { r.minimum_windows = "10.0.19041"; },
       "更新不适用于此应用 / Update is incompatible with this app"},
      {"size 0", [](Release& r) { r.size = 0; }, "更新不适用于此应用 / Update is incompatible with this app"},
      {"size over 128 MiB", [](Release& r) { r.size = kMaxInstallerSize + 1; },
       "更新不适用于此应用 / Update is incompatible with this app"},
      {"digest 63 digits", [](Release& r) { r.sha256 = std::string(63, 'a'); },
       "更新不适用于此应用 / Update is incompatible with this app"},
      {"digest not hex", [](Release& r) { r.sha256 = std::string(63, 'a') + "g"; },
       "更新不适用于此应用 / Update is incompatible with this app"},
      {"notes 8001 bytes", [](Release& r) { r.notes = std::string(8001, 'n'); },
       "更新不适用于此应用 / Update is incompatible with this app"},
      {"notes 8000 bytes", [](Release& r) { r.notes = std::string(8000, 'n'); }, {}},
      {"build 41 bytes", [](Release& r) { r.build = "1." + std::string(39, '1'); },
       "更新不适用于此应用 / Update is incompatible with this app"},
      {"build one group", [](Release& r) { r.build = "20261024"; }, "Invalid build number"},
      {"url not a URL", [](Release& r) { r.url = "downloads/windows/a.exe"; }, "Invalid update URL"},
      {"url too long",
       [](Release& r) { r.url = "https://updates.test/downloads/windows/" + std::string(2006, 'a') + ".exe"; },
       "更新下载来源无效 / Invalid update download source"},
      {"percent in the name", [](Release& r) { r.url = "https://updates.test/downloads/windows/Kiv%20Setup.exe"; },
       "更新下载来源无效 / Invalid update download source"},
      {"space in the name", [](Release& r) { r.url = "https://updates.test/downloads/windows/Kiv Setup.exe"; },
       "更新下载来源无效 / Invalid update download source"},
      {"upper-case .EXE", [](Release& r) { r.url = "https://updates.test/downloads/windows/Kiv.EXE"; },
       "更新下载来源无效 / Invalid update download source"},
      {"other folder", [](Release& r) { r.url = "https://updates.test/downloads/linux/Kiv.exe"; },
       "更新下载来源无效 / Invalid update download source"},
      {"dot segments out of the folder",
       [](Release& r) { r.url = "https://updates.test/downloads/windows/../Kiv.exe"; },
       "更新下载来源无效 / Invalid update download source"},
      {"port 8443", [](Release& r) { r.url = "https://updates.test:8443/downloads/windows/Kiv.exe"; },
       "更新下载来源无效 / Invalid update download source"},
      {"host in upper case", [](Release& r) { r.url = "https://UPDATES.TEST/downloads/windows/Kiv.exe"; },
       "更新下载来源无效 / Invalid update download source"},
      {"other host", [](Release& r) { r.url = "https://mirror.test/downloads/windows/Kiv.exe"; },
       "更新下载来源无效 / Invalid update download source"},
      {"http", [](Release& r) { r.url = "http://updates.test/downloads/windows/Kiv.exe"; },
       "更新下载来源无效 / Invalid update download source"},
      {"query", [](Release& r) { r.url = "https://updates.test/downloads/windows/Kiv.exe?x=1"; },
       "更新下载来源无效 / Invalid update download source"},
      {"credentials", [](Release& r) { r.url = "https://a@updates.test/downloads/windows/Kiv.exe"; },
       "更新下载来源无效 / Invalid update download source"},
  };
  for (const auto& c : cases) {
    // A fresh release for each case, so no change carries over into the next one.
    Release r = good_release();
    c.change(r);
    auto s = check_release_compatibility(r, kHost);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(s) << c.what << ": " << s.error();
    } else {
      // Stops the test here if the release was accepted, because the next line reads an error that
      // would not exist.
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error(), c.message) << c.what;
    }
  }
}

// Covers the header rules alone: length and digest are made to match in every case, so a refusal
// can come only from the header.
TEST(InstallerVerification, LengthDigestThenElfHeader) {
  const auto elf = testing::elf_bytes(200);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> change;
    std::string_view message;
  };
  // The changed offsets are those verify_installer reads: 4 for the class, 5 for the byte order,
  // 16 for the type and 18 for the machine. Types 2 and 3 are accepted, so 1 is refused. The
  // 63-byte case is one short of a full header and gets its own message, even though its first
  // bytes are still valid ELF.
  const Case cases[] = {
      {"x86-64 executable", [](auto&) {}, {}},
      {"x86-64 shared object", [](auto& b) { b[16] = 3; }, {}},
      {"63 bytes", [](auto& b) { b.resize(63); }, "Invalid installer header"},
      {"relocatable object", [](auto& b) { b[16] = 1; },
       "更新包不是受支持的 Windows 安装程序 / Unsupported Windows installer"},
      {"32-bit", [](auto& b) { b[4] = 1; }, "更新包不是受支持的 Windows 安装程序 / Unsupported Windows installer"},
      {"big-endian", [](auto& b) { b[5] = 2; }, "更新包不是受支持的 Windows 安装程序 / Unsupported Windows installer"},
      {"ARM64", [](auto& b) { b[18] = 183; }, "更新包不是受支持的 Windows 安装程序 / Unsupported Windows installer"},
      {"Windows installer",
       [](auto& b) {
         // Only the four magic bytes are replaced. Class, byte order, type and machine stay valid,
         // so the refusal comes from the magic alone.
         b[0] = 'M';
         b[1] = 'Z';
         b[2] = 0x90;
         b[3] = 0;
       },
       "更新包不是受支持的 Windows 安装程序 / Unsupported Windows installer"},
  };
  for (const auto& c : cases) {
    auto bytes = elf;
    c.change(bytes);
    auto release = good_release();
    // Size and digest are taken after the change. Computed earlier, they would no longer match,
    // and each altered case would stop at the verification message without reaching the header
    // rules.
    release.size = bytes.size();
    release.sha256 = sha256_hex(bytes);
    auto s = verify_installer(bytes, release);
    if (c.message.empty()) {
      EXPECT_TRUE(s) << c.what << ": " << s.error();
    } else {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error(), c.message) << c.what;
    }
  }
}

// Uses a valid ELF header throughout, so the failures below can only come from the length or the
// digest.
TEST(InstallerVerification, WrongLengthOrDigestFailsBeforeTheHeader) {
  const auto bytes = testing::elf_bytes(100);
  auto release = good_release();
  release.size = bytes.size();
  release.sha256 = sha256_hex(bytes);
  // The release now carries upper-case digits while sha256_hex writes lower-case ones;
  // verify_installer must fold the expected side before comparing.
  for (char& c : release.sha256) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(verify_installer(bytes, release));  // digests compare as numbers

  // Claims 101 bytes for a 100-byte installer and keeps the digest correct, so only the length
  // comparison can refuse it.
  auto longer = release;
  longer.size += 1;
  auto wrong = release;
  // Swaps the first digit for one that is sure to differ: '0' becomes '1', anything else becomes
  // '0'. The text stays 64 hexadecimal digits long.
  wrong.sha256[0] = wrong.sha256[0] == '0' ? '1' : '0';
  for (const auto& r : {longer, wrong}) {
    auto s = verify_installer(bytes, r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "更新包校验失败，已停止 / Update installer verification failed");
  }
  // Empty input has a real digest, which keeps it distinct from the empty string that sha256_hex
  // returns on failure.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace kiv::updater
