/*
 * Holds each constant of prompt_texts.hpp, and the two texts read out of the policy document, to a
 * recorded byte length and SHA-256. The second test reads the policy through its accessors and
 * looks at how the texts begin and end. Both tests call input_policy() first, so an unreadable
 * document shows up as a thrown std::logic_error and not as a mismatch. Changing a text means
 * renewing both values in its row; changing one inside the policy document means renewing the
 * document's row too.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include "core/base/text_ops.hpp"
#include "core/writing/input_scope.hpp"
#include "core/writing/prompt_texts.hpp"
#include "core/writing/writing.hpp"

namespace kiv {
namespace {

namespace pt = prompt_text;

// Hashes the bytes as they are, without any normalization, so a trailing space or a different line
// break gives another digest. The 32 digest bytes become 64 lower-case hex digits, the form in
// which the rows are written. The cast is there because libsodium takes unsigned char.
std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return hex_lower(digest);
}

// Every fixed text is pinned: an edit by hand shows up here first.
TEST(PromptTexts, AreExactlyTheDeliveredWording) {
  // sodium_init returns 0 on the first success and 1 when the library is already initialized, so
  // both pass. A failure gives -1 and ends the test before any hash is computed.
  ASSERT_GE(sodium_init(), 0);
  // Must stay a named local: the kScopeSystem and kSelectionSystem rows hold views into its
  // strings, which have to live until the loop is over.
  const InputPolicy policy = input_policy();
  // One row per text. `name` only labels a failure; the other members are the text and the two
  // values it must match.
  struct Pin {
    const char* name;
    std::string_view text;
    // Counted in bytes, not characters, as string_view::size() does. One common Chinese character
    // adds three.
    std::size_t bytes;
    const char* sha256;
  } pins[] = {
      {"kIntentText", pt::kIntentText, 930, "377cc61c2fc7aac0f655154d4e52700a13fedceb0e06e032e9a60e3e988da353"},
      {"kSemanticRules", pt::kSemanticRules, 3149, "1deb979667573e50b4ae6aa9b4a06b87bf748245267b4fcbaf7d96ceb97af0e0"},
      {"kCompletionOffClause", pt::kCompletionOffClause, 341,
       "e498d967c2e6c5ef90097fce930b6a081bf7a27cf160634902ff91db8e8b3dff"},
      {"kNumberedClause", pt::kNumberedClause, 562, "df0fee75d8a9e981abd8754587ed0e30fecd849f6264c11de8a57d4209a8af4b"},
      {"kParagraphClause", pt::kParagraphClause, 183,
       "97a9b2d31d5a4a1fc9b62a9209917ab65294c4bff5fbffec9e7e9cfe5f4860b7"},
      {"kSceneHeading", pt::kSceneHeading, 95, "d7b390ed26f1a8f23a21f379691b3d8dfe466303fa61b26c03a03e4862917dea"},
      {"kFidelityTail", pt::kFidelityTail, 1460, "9694f0244b8f48b2fabe32143c0d92d85991c4df1fa0b6e92176c370a0bf35f4"},
      {"kMessageTemplate", pt::kMessageTemplate, 797,
       "33c698c9899743a3b89927178275487ab6fd16448794511cb73b15f9bbf948f0"},
      {"kActionsTemplate", pt::kActionsTemplate, 1695,
       "d73a9cba28ee3b8456ff8669616566794d4bcb81ee48c5fb96482e911aa8571e"},
      {"kPlanTemplate", pt::kPlanTemplate, 444, "ac7fc500d19201ed137b4d6eedcbd29a01a156851c4f1579db145ea7d734b3a1"},
      {"kTechnicalRecordTemplate", pt::kTechnicalRecordTemplate, 1391,
       "5a4b95713c242f787b52c5206d2005ba183bea34ced7fdcb6748f26d1c28082a"},
      {"kDocumentTemplate", pt::kDocumentTemplate, 865,
       "87245f148add2c9ed131929bf5137c20ce2846efcbc0d33a1e4f446f1154b3c4"},
      {"kActionsExampleNumbered", pt::kActionsExampleNumbered, 238,
       "c169dce79cfac4b04da6bbb768d6e61ab3104f4efc5d2b377b4b26633972650b"},
      {"kActionsExampleParagraph", pt::kActionsExampleParagraph, 233,
       "4d90e66ddafcf4f060a23ff2eac14ed3ff624162940e75950e4c6d4fb207e21d"},
      {"kPlanExampleNumbered", pt::kPlanExampleNumbered, 446,
       "0e11a5ca0eebd3891557d6afbd9bbd131591d5a2babf05afb3c179de8cb673ad"},
      {"kPlanExampleParagraph", pt::kPlanExampleParagraph, 284,
       "e504d089ceb39a4dd38dd555693266cdffd70681788733b5684dc1585d4d4932"},
      {"kDictionaryHeader", pt::kDictionaryHeader, 68,
       "47f5abdca1e03a97b3c54830741e2aacd1ddcf4a55a9fb554b4c24256f3573d8"},
      {"kTranslationFirst", pt::kTranslationFirst, 66,
       "f82ef24969d1b2fc808127cc01def317f8ec3017ba0bbf2894d4d53e2dbc53a2"},
      {"kTranslationSecond", pt::kTranslationSecond, 123,
       "d292a7431ab840115d49525fa5552f03e3e0bfc618ab5f9c1aefafdc561d3c2e"},
      {"kTranslationThird", pt::kTranslationThird, 315,
       "a6d580fc68d2e56c9dab43ec7786916ae4a7aa15869e9e4dbcbf2cb078335342"},
      {"kSelectionTranslationLead", pt::kSelectionTranslationLead, 31,
       "385d533299355e0309b11a2c9fba68ea00c792d2ddd0551a291fe5bb558b5f4a"},
      {"kSelectionTranslationTail", pt::kSelectionTranslationTail, 24,
       "61c8cc408a9515d0dac48987d50072659a99933626d55d31eb4ed5bb60b4b4aa"},
      {"kCompletionHeading", pt::kCompletionHeading, 89,
       "3991fb7fff45a4c8eaf69210e3bd5e000f095508869bf2d02dfbbe44d20fe094"},
      {"kCompletionOnClause", pt::kCompletionOnClause, 1453,
       "4ec5a6e44b4e57677827601f7fef9a1fd0bc7cf1748c4b29ce67d3bf5a122938"},
      {"kOutputContract", pt::kOutputContract, 1363,
       "6e2c26f3f7a28ae58ee8b01aff769e8c4c0703b35e4bef7faa0cb7da16cfffb4"},
      {"kSingleParagraphText", pt::kSingleParagraphText, 162,
       "ae5fce346ad6af9756f23b899523f11720d458ed044c22bfb9b39fc6bc354df2"},
      {"kLayoutJoiner", pt::kLayoutJoiner, 43, "3a025f630cda96753c0b9f90451f79ad15b0fbf6fd3fdc5cd43fd7cae05d1668"},
      {"kDefaultParagraphText", pt::kDefaultParagraphText, 168,
       "1bfe29e6cd0d8a8cff953d75492f3257157274a0e99007073a01d81d6f8aaec7"},
      {"kEntityContract", pt::kEntityContract, 371, "37ce034b9d9d67c97b9786f379c26f81ea84f0bf9228f309849dc2630913885a"},
      {"kPreferenceContract", pt::kPreferenceContract, 133,
       "3d45b8765b77e7f102cf33e11f45768246bb8d27751d6e5168b950c9be0d9e76"},
      {"kCompactRules", pt::kCompactRules, 655, "c5e64355caba0166369f47e57b511fe5f7c7158660d5a20ffa5097ac6a27fbc3"},
      {"kCompactSingleParagraphHint", pt::kCompactSingleParagraphHint, 69,
       "9f8e31e3305e1a8fef52dbc050f6a925aa063c22be2fb070af78540aad21ff69"},
      {"kCompactEntityHint", pt::kCompactEntityHint, 185,
       "13d5e84703a59db21e1600f151ac33a7faf7f3934dca7ed2d4979b02145c3050"},
      {"kCompactPreferenceHint", pt::kCompactPreferenceHint, 100,
       "23bb7abfe18acec64d405acc094561f840f64b60fec9e0de3c995918e26b11f4"},
      {"kTranslationTargetPrefix", pt::kTranslationTargetPrefix, 15,
       "2749bfb9e9aad54ba487e8aeba7bf67966ca70ffb48744fd6578156635a70aa8"},
      {"kScopeSystem", policy.scope_system, 1840, "2a19f30bd1234222a64d3fc79b83c90f472454cc8370c357015bf29870590bc4"},
      {"kSelectionSystem", policy.selection_system, 1547,
       "bb5ee37502440eef05d51a0f2c3b119c2a2cc771448332d26b8127d7c1c1bf88"},
      {"kInputPolicyDocument", pt::kInputPolicyDocument, 3497,
       "cd1f6457fba03024cf173eb5a40e1fb516e8247bc3e2588e1a3cf35a0e1465ec"},
  };
  // EXPECT instead of ASSERT lets one run report every text that differs, not just the first.
  for (const auto& p : pins) {
    // Checked next to the digest because it tells how many bytes were gained or lost, which a
    // digest cannot show.
    EXPECT_EQ(p.text.size(), p.bytes) << p.name;
    // The left side is a std::string, so this compares characters and not the addresses of two C
    // strings.
    EXPECT_EQ(sha256_hex(p.text), p.sha256) << p.name;
  }
}

// Shows in readable form what a digest only implies: the two members are not swapped, and each
// begins with its own role sentence.
TEST(PromptTexts, InputPolicyReadsAndNamesTheProduct) {
  const InputPolicy policy = input_policy();
  // scope_system_prompt() parses the document for itself, so this compares the results of two
  // separate parses.
  EXPECT_EQ(scope_system_prompt(), policy.scope_system);
  EXPECT_TRUE(policy.scope_system.starts_with("你是 Kiv 语音输入工具的划词用途判定器。"));
  EXPECT_TRUE(policy.selection_system.starts_with("你是 Kiv 的选中文字编辑与理解工具。"));
  // Quotation marks inside a JSON string have to be escaped, so this ending also proves that the
  // escapes were decoded and that the text was read to its end.
  EXPECT_TRUE(policy.scope_system.ends_with("→ {\"allowed\":true}。"));
}

}  // namespace
}  // namespace kiv
