/*
 * Pins the fixed prompt texts, the exact JSON of the request policy and the results of the
 * shared-run measure. Prompts are compared by byte length and digest, so changing a single
 * character fails the test until both values are updated. The measure is checked on hand-picked
 * pairs, against an exhaustive search on small random strings, and on one long input.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "core/base/utf8.hpp"
#include "models/refinement.hpp"
#include "models/request_policy.hpp"

namespace kiv {
namespace {

std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first, so the byte 0x7f becomes "7f" and a digest gives 64 lowercase digits.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

TEST(RequestPolicy, FixedTextsByLengthAndDigest) {
  struct Case {
    std::string text;
    std::size_t bytes;
    std::string_view sha256;
  } cases[] = {
      {std::string(kSelectionQuestion), 78, "7f08b97dceacb428acf2f6ccbd411618d32772aef7701ecc9c2aa2045c6ee0c8"},
      {append_annotation_instruction(""), 231, "49363eafabdae37c01dbc14eddbde84af10489ece7ee408278fcbb33ddc64064"},
      {std::string(kRepairInstruction), 564, "bcf75785e53517017e2e280e5b61e69978a7907d0dc30cf424d0c3e7da2b1fe3"},
      {std::string(kVerifierSystemPrompt), 1510, "926f2a20dbca96bc4cf96b6e4cb3f44241376e6e8be73b38244ba574ecd292b2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.size(), c.bytes);
    EXPECT_EQ(sha256_hex(c.text), c.sha256) << c.bytes;
  }
  EXPECT_EQ(append_annotation_instruction("提示"), "提示" + append_annotation_instruction(""));
  EXPECT_EQ(selection_out_of_scope_error(),
            (ServiceError{std::string(kSelectionQuestion), false, false, NoticeCode::selection_out_of_scope}));
}

TEST(RequestPolicy, MembersByKindOfDictation) {
  RefinementRequest plain;
  plain.plan.preset = Preset::actions;
  plain.plan.layout = Layout::numbered;
  plain.plan.layout_source = LayoutSource::current_instruction;
  plain.plan.single_paragraph = true;
  plain.dictionary = {"Kiv", "张三"};
  EXPECT_EQ(
      json::write(build_request_policy(plain, true, false)),
      R"({"dictionary":["Kiv","张三"],"layout":"numbered","layout_source":"current_instruction","policy_version":"2026-10-23.intent.8","preset":"actions","repair":false,"semantic_completion":true,"single_paragraph":true,"translation":null})");

  RefinementRequest translated;
  translated.translation = "English";
  EXPECT_EQ(json::write(build_request_policy(translated, false, true)),
            R"({"dictionary":[],"layout":"paragraph","preset":"message","repair":true,"translation":"English"})");
  RefinementRequest selected;
  selected.selection = "选中";
  EXPECT_EQ(json::write(build_request_policy(selected, false, false)),
            R"({"dictionary":[],"layout":"paragraph","preset":"message","repair":false,"translation":null})");
}

TEST(LongestSharedRun, Examples) {
  struct Case {
    std::string_view a, b;
    std::size_t n;
  } cases[] = {
      {"明天下午开会", "下午三点", 2}, {"abc", "xyz", 0}, {"", "abc", 0}, {"abc", "", 0}, {"好", "你好", 1},
      {"abcabc", "zzbcabzz", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(longest_shared_run(c.a, c.b), c.n) << c.a << " / " << c.b;
}

// Tries each substring of a against b. It is slow but plainly correct, which makes it the
// reference for strings of at most 13 characters.
std::size_t naive_run(const std::u32string& a, const std::u32string& b) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = i + 1; j <= a.size(); ++j) {
      if (j - i > best && b.find(a.substr(i, j - i)) != std::u32string::npos) best = j - i;
    }
  }
  return best;
}

TEST(LongestSharedRun, AgreesWithTheExhaustiveSearch) {
  // The fixed seed repeats the same 400 pairs on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  // Few letters make shared runs frequent, and mixing one-byte with three-byte characters would
  // expose a count made in bytes.
  const std::u32string alphabet = U"ab你好c";
  for (int round = 0; round < 400; ++round) {
    std::u32string a, b;
    // Lengths run from 0 to 13, so empty strings are covered too.
    for (int i = random() % 14; i > 0; --i) a += alphabet[random() % alphabet.size()];
    for (int i = random() % 14; i > 0; --i) b += alphabet[random() % alphabet.size()];
    std::string a8, b8;
    for (char32_t c : a) utf8::append(a8, c);
    for (char32_t c : b) utf8::append(b8, c);
    ASSERT_EQ(longest_shared_run(a8, b8), naive_run(a, b)) << a8 << " / " << b8;
  }
}

TEST(LongestSharedRun, LongUnpunctuatedDictationsStayFast) {
  std::string a, b;
  for (int i = 0; i < 20'000; ++i) {
    a += "天";
    // b alternates 地 and 天 while a holds only 天, so no run exceeds 1. Comparing all pairs of
    // positions would take 400 million steps.
    b += i % 2 ? "天" : "地";
  }
  EXPECT_EQ(longest_shared_run(a, b), 1u);
}

TEST(ReviewKeptTranscript, ReviewsTheTranscriptAgainstItself) {
  EXPECT_EQ(review_kept_transcript(false, "明天开会。"), "明天开会。");
}

}  // namespace
}  // namespace kiv
