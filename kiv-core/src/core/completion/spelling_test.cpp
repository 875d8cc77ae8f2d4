#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/completion/spelling.hpp"

namespace kiv {
namespace {

struct PointedCase {
  std::string transcript;
  json::Value original;  // original_greeting_name
  std::string scope;
  std::string spelling;
  json::Value expected;  // expected_greeting_name
};

TEST(SpellingEvidence, PointedSpelling) {
  const PointedCase cases[] = {
      {"王芳你好。前面的芳是方向的方", "王芳", "前面的芳", "方", "王方"},
      // The pointed part is the whole greeting name and is replaced whole.
      {"张山你好，前面的张山是张三丰的张三", "张山", "前面的张山", "张三", "张三"},
      {"前面的芳是芬芳的芳", nullptr, "前面的芳", "芳", nullptr},
      // Nothing before the greeting: no greeting name.
      {"你好，前面的芳是芬芳的芳", nullptr, "前面的芳", "芳", nullptr},
      // Five characters, or a Latin letter, make no greeting name.
      {"欧阳王芳芳你好，前面的芳是芬芳的芳", nullptr, "前面的芳", "芳", nullptr},
      {"A芳你好，前面的芳是芬芳的芳", nullptr, "前面的芳", "芳", nullptr},
      // The greeting name is read across sentence ends, so here there is none.
      {"今天我们开会了。王芳你好，前面的芳是芬芳的芳", nullptr, "前面的芳", "芳", nullptr},
      // The pointed part occurs twice in the greeting name: no expected name.
      {"芳芳你好，前面的芳是芬芳的芳", "芳芳", "前面的芳", "芳", nullptr},
      // 您好 serves when there is no 你好; commas and spaces around the name go.
      {" ，王芳 您好！前面的王是三横王的汪", "王芳", "前面的王", "汪", "汪芳"},
  };
  for (const auto& c : cases) {
    const json::Value e = extract_spelling_evidence(c.transcript);
    ASSERT_EQ(e.size(), 1u) << c.transcript << " -> " << json::write(e);
    const json::Value& o = e[0];
    EXPECT_EQ(o["kind"], "pointed_spelling") << c.transcript;
    EXPECT_EQ(o["original_greeting_name"], c.original) << c.transcript;
    EXPECT_EQ(o["scope_from_transcript"], c.scope) << c.transcript;
    EXPECT_EQ(o["specified_spelling"], c.spelling) << c.transcript;
    EXPECT_EQ(o["expected_greeting_name"], c.expected) << c.transcript;
  }
}

TEST(SpellingEvidence, WrittenFormKeepsKeysInByteOrder) {
  const json::Value e = extract_spelling_evidence("王芳你好。前面的芳是方向的方");
  EXPECT_EQ(
      json::write(e),
      R"([{"expected_greeting_name":"王方","kind":"pointed_spelling","original_greeting_name":"王芳",)"
      R"("rule":"将指明位置按specified_spelling更正；长度不同表示可能只指一个字，保留姓名未被指明的部分。解释参照不是新人物",)"
      R"("scope_from_transcript":"前面的芳","source_clause":"前面的芳是方向的方","specified_spelling":"方"}])");

  const json::Value x = extract_spelling_evidence("我的朋友 名字写弓长的张、立早的章");
  EXPECT_EQ(json::write(x),
            R"([{"kind":"explicit_name_spelling","rule":"这些才是名字的字；前面的解释词仅为释字参照，不能作为姓名",)"
            R"("scope_from_transcript":"我的朋友 ","source_clause":"名字写弓长的张、立早的章",)"
            R"("specified_characters":["张","章"],"spelled_name":"张章"}])");
}

TEST(SpellingEvidence, ExplicitSpellingAndRefusals) {
  struct Case {
    std::string transcript;
    std::size_t objects;
    std::string spelled;  // of the first object, when any
  } cases[] = {
      {"名字写弓长的张、立早的章", 1, "张章"},
      {"名字写 弓长的张 , 立早的章 ，，耳东的陈", 1, "张章陈"},
      {"名字写弓长张", 0, ""},                                            // a piece without 的
      {"名字写弓长的张、立早的章、耳东的陈、木子的李、口天的吴", 0, ""},  // five pieces
      {"名字写", 0, ""},                                                  // no piece at all
      {"名字写弓长张，前面的芳是芬芳的芳", 0, ""},                        // tried only as explicit, which fails
      {"名字写弓长的张。前面的芳是芬芳的芳", 2, "张"},
      {"原样记下：名字写弓长的张", 0, ""},
      {"他说\u201C原样\u201D，名字写弓长的张", 1, "张"},  // quoted words never count
      {"记录变化，前面的芳是芬芳的芳", 0, ""},
      {"前面的芳芳芳芳芳是芬芳的芳", 0, ""},  // the pointed part has five characters
      {"前面的芳说芬芳的芳", 0, ""},          // no 是
  };
  for (const auto& c : cases) {
    const json::Value e = extract_spelling_evidence(c.transcript);
    ASSERT_EQ(e.size(), c.objects) << c.transcript << " -> " << json::write(e);
    if (c.objects > 0 && e[0]["kind"] == "explicit_name_spelling") {
      EXPECT_EQ(e[0]["spelled_name"], c.spelled) << c.transcript;
    }
  }
}

TEST(SpellingEvidence, KeepsTheFirstEight) {
  std::string t;
  for (int i = 0; i < 9; ++i) t += "名字写弓长的张。";
  const json::Value e = extract_spelling_evidence(t);
  ASSERT_EQ(e.size(), 8u);
  for (const auto& o : e) EXPECT_EQ(o["spelled_name"], "张");
}

TEST(SpellingEvidence, ExplainedCharacters) {
  struct Case {
    std::string piece;
    std::optional<std::string> named;
  } cases[] = {
      {"弓长的张", "张"},
      {"张三丰的 张三！。;", "张三"},
      {"张三丰的张三 ！", std::nullopt},  // white space is trimmed before the marks go
      {"的的的芳", "芳"},                 // the last 的 counts
      {"弓长张", std::nullopt},
      {"弓长的", std::nullopt},
      {"弓长的zhang", std::nullopt},
      {"弓长的一二三四五", std::nullopt},
      {"弓长的张，", std::nullopt},  // a comma is not removed
  };
  for (const auto& c : cases) EXPECT_EQ(explained_characters(c.piece), c.named) << c.piece;
}

TEST(SpellingEvidenceHostile, LongAndRepetitiveTranscripts) {
  // 200 KB without any punctuation: one sentence, no evidence.
  std::string plain;
  while (plain.size() < 200'000) plain += "名字写弓长张前面那是";
  EXPECT_EQ(extract_spelling_evidence(plain).size(), 0u);
  // One sentence with tens of thousands of pieces.
  std::string pieces = "名字写";
  while (pieces.size() < 200'000) pieces += "弓长的张、";
  EXPECT_EQ(extract_spelling_evidence(pieces).size(), 0u);
  // Tens of thousands of qualifying sentences: still eight.
  std::string many;
  while (many.size() < 200'000) many += "王芳你好；前面的芳是芬芳的芳；";
  EXPECT_EQ(extract_spelling_evidence(many).size(), 8u);
}

}  // namespace
}  // namespace kiv
