/*
 * Pins down the exact results of text review, the completion gate, number rewriting and
 * description matching, mostly through tables of input and expected output. The review tables
 * share one parameterised test, so each row passes through all review stages together. Filler
 * removal is also compared with a slow second implementation on random texts, which reaches
 * combinations the tables don't list. Positions are byte offsets into UTF-8 text, so a Chinese
 * character usually counts as three.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/base/utf8.hpp"
#include "core/completion/semantic.hpp"
#include "core/writing/writing.hpp"

namespace kiv {
namespace {

struct ReviewCase {
  std::string transcript;
  std::string candidate;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReviewCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const ReviewCase& c, std::ostream* os) { *os << c.transcript << " | " << c.candidate; }

// The fixture holds no state. The three tables below instantiate it under different prefixes, so a
// new case needs only a new row.
class SemanticReview : public ::testing::TestWithParam<ReviewCase> {};

TEST_P(SemanticReview, Reviews) {
  const auto& c = GetParam();
  EXPECT_EQ(review_refined_text(c.transcript, c.candidate), c.expected);
}

// Removing a marker also drops the indentation and the final line break and turns CRLF into LF; a
// text with nothing to remove keeps its CRLF. The list stays when the transcript has a marker
// itself, asks for verbatim text or contains backquotes, or when the candidate has a code fence.
INSTANTIATE_TEST_SUITE_P(SingleItemList, SemanticReview,
                         ::testing::Values(ReviewCase{"明天开会", "1. 明天开会", "明天开会"},
                                           ReviewCase{"明天开会", "1. 明天开会\r\n", "明天开会"},
                                           ReviewCase{"明天开会", "  12)   明天开会\r\n备注\r\n", "明天开会\n备注"},
                                           ReviewCase{"明天开会", "1、明天开会", "明天开会"},
                                           ReviewCase{"明天开会", "1. 开会\n2. 吃饭", "1. 开会\n2. 吃饭"},
                                           ReviewCase{"明天开会", "开会\r\n吃饭\r\n", "开会\r\n吃饭\r\n"},
                                           ReviewCase{"明天开会", "1.明天开会",
                                                      "1.明天开会"},  // no space after the full stop: no marker
                                           ReviewCase{"1、明天开会", "1. 明天开会", "1. 明天开会"},
                                           ReviewCase{"原样写明天开会", "1. 明天开会", "1. 明天开会"},
                                           ReviewCase{"verbatim please", "1. 明天开会", "1. 明天开会"},
                                           ReviewCase{"run `make`", "1. run make", "1. run make"},
                                           ReviewCase{"run make", "1. run\n```\nmake\n```", "1. run\n```\nmake\n```"}));

// The clause goes with the punctuation around it: at the end its comma disappears, between two
// commas one full stop remains, and an exclamation mark before it is kept. Removal needs the same
// single greeting in transcript and candidate.
INSTANTIATE_TEST_SUITE_P(
    SpellingInstruction, SemanticReview,
    ::testing::Values(
        ReviewCase{"王芳你好，前面的芳是芬芳的芳", "王芳你好，前面的芳是芬芳的芳", "王芳你好"},
        ReviewCase{"王芳你好，前面的芳是芬芳的芳", "王芳你好，前面的芳是芬芳的芳，明天见", "王芳你好。明天见"},
        ReviewCase{"王芳你好，前面的芳是芬芳的芳", "王芳你好！前面的芳是芬芳的芳，明天见", "王芳你好！明天见"},
        // The candidate greets another name.
        ReviewCase{"王芳你好，前面的芳是芬芳的芳", "王方你好，前面的芳是芬芳的芳", "王方你好，前面的芳是芬芳的芳"},
        // Two greetings in the transcript, or a verbatim request.
        ReviewCase{"王芳你好，你好，前面的芳是芬芳的芳", "王芳你好，前面的芳是芬芳的芳",
                   "王芳你好，前面的芳是芬芳的芳"},
        ReviewCase{"王芳你好，前面的芳是芬芳的芳，逐字", "王芳你好，前面的芳是芬芳的芳",
                   "王芳你好，前面的芳是芬芳的芳"},
        // The clause runs on into other words.
        ReviewCase{"王芳你好，前面的芳是芬芳的芳", "王芳你好，前面的芳是芬芳的芳啊", "王芳你好，前面的芳是芬芳的芳啊"},
        // The instruction only inside quotes in the candidate.
        ReviewCase{"王芳你好，前面的芳是芬芳的芳", "王芳你好，\u201C前面的芳是芬芳的芳\u201D",
                   "王芳你好，\u201C前面的芳是芬芳的芳\u201D"}));

// At least two equal fillers make a run. Separators inside and after it go too, but a full stop
// ends it and stays, which is why 好的。呃 呃  呃。明白 keeps two full stops in a row.
INSTANTIATE_TEST_SUITE_P(
    StutteredFillers, SemanticReview,
    ::testing::Values(ReviewCase{"开会", "嗯，嗯，我们明天开会", "我们明天开会"},
                      ReviewCase{"开会", "嗯，我们明天开会", "嗯，我们明天开会"},
                      ReviewCase{"开会", "那个那个人", "那个那个人"}, ReviewCase{"开会", "嗯，嗯，那个，我们", "我们"},
                      ReviewCase{"开会", "嗯，嗯，那个", "那个"},
                      ReviewCase{"开会", "好的。呃 呃  呃。明白", "好的。。明白"}, ReviewCase{"开会", "额、额", ""},
                      ReviewCase{"开会", "他嗯，嗯，走了", "他嗯，嗯，走了"},  // no edge before the run
                      ReviewCase{"开会", "\u201C嗯，嗯，\u201D我们", "\u201C嗯，嗯，\u201D我们"},
                      // A quotation inside the run keeps the part before it.
                      ReviewCase{"开会", "嗯，嗯 \u201C引用\u201D 嗯，嗯，我们", "嗯，嗯 \u201C引用\u201D 我们"},
                      ReviewCase{"run `x`", "嗯，嗯，我们", "嗯，嗯，我们"},
                      ReviewCase{"原样", "嗯，嗯，我们", "嗯，嗯，我们"}));

// Stuttered-filler removal written out step by step, as slow as it comes;
// the review must agree with it on every text.
std::string reference_fillers(const std::string& r) {
  // The first match wins, but the order doesn't matter, as no two entries begin with the same
  // character.
  static const std::string kFill[] = {"那个", "这个", "嗯", "呃", "额"};
  // Fillers are looked for in m but erased from r, so both must have the same byte offsets.
  const std::string m = text_outside_quotes(r);
  // The decoding result is used unchecked, so pos must be the start of a character and lie before
  // the end of m.
  auto cp_at = [&](std::size_t pos) { return utf8::decode(m, pos)->cp; };
  auto len_at = [&](std::size_t pos) { return utf8::decode(m, pos)->length; };
  // A separator is swallowed along with the filler before it, whereas a stop character below ends
  // the run and stays in the text.
  auto sep = [](char32_t c) { return utf8::is_white_space(c) || c == U',' || c == U'，' || c == U'、'; };
  auto stop = [](char32_t c) { return std::u32string_view(U"。；;！!？?：:").find(c) != std::u32string_view::npos; };
  auto skip = [&](std::size_t pos) {
    while (pos < m.size() && sep(cp_at(pos))) pos += len_at(pos);
    return pos;
  };
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t p = 0;
  while (p < m.size()) {
    std::string f;
    for (const auto& x : kFill) {
      if (m.compare(p, x.size(), x) == 0) f = x;
      if (!f.empty()) break;
    }
    // A run may begin only at the start or after a separator or stop, so 他嗯，嗯，走了 is left alone.
    bool edge = true;
    if (p > 0) {
      std::size_t b = p - 1;
      while ((static_cast<unsigned char>(m[b]) & 0xC0) == 0x80) --b;
      // Stepping back over continuation bytes has brought b to the start of the previous
      // character; for ， (EF BC 8C) it goes from 8C to EF.
      edge = sep(cp_at(b)) || stop(cp_at(b));
    }
    if (f.empty() || !edge) {
      p += len_at(p);
      continue;
    }
    std::size_t q = p;
    int n = 0;
    // In 嗯，嗯，我们 q moves from 0 to 6 to 12 and n becomes 2. After a stop character q rests on it,
    // so the next comparison ends the loop. A filler joined directly to another word isn't counted
    // and leaves q where it was.
    while (m.compare(q, f.size(), f) == 0) {
      const std::size_t a = q + f.size();
      if (a == m.size()) {
        ++n;
        q = a;
        break;
      }
      if (sep(cp_at(a))) {
        ++n;
        q = skip(a);
      } else if (stop(cp_at(a))) {
        ++n;
        q = a;
      } else {
        break;
      }
    }
    // A single filler is kept. The scan moves on by one character, not by the whole filler.
    if (n <= 1) {
      p += len_at(p);
      continue;
    }
    // One 这个 or 那个 right after the run goes as well, but only with a separator behind it:
    // 嗯，嗯，那个，我们 takes q from 12 to 21, while a 那个 at the end of the text stays.
    for (std::string t : {"这个", "那个"}) {
      if (m.compare(q, t.size(), t) == 0) {
        const std::size_t a = q + t.size();
        if (a < m.size() && sep(cp_at(a))) q = skip(a);
        break;
      }
    }
    // A difference between m and r means the range covers quoted text, so it is given up as a
    // whole. The scan then tries from the next character, and fillers after the quotation can
    // still form a run of their own.
    if (m.compare(p, q - p, r, p, q - p) == 0) {
      ranges.emplace_back(p, q);
      p = q;
    } else {
      p += len_at(p);
    }
  }
  std::string out = r;
  // Erasing from the back keeps the offsets of the earlier ranges valid; they are in ascending
  // order and don't overlap.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) out.erase(it->first, it->second - it->first);
  return out;
}

TEST(SemanticReviewFillers, AgreesWithTheStepByStepRemovalOnRandomTexts) {
  // Single characters of the two-character fillers and lone quotation marks are included, so
  // broken fillers and unclosed quotations occur. No digit or greeting can arise, so the list and
  // spelling stages have nothing to do and the reference needs to model only fillers.
  const std::string alphabet[] = {"嗯", "那个",   "这个",   "呃", "，", " ",  "、", "。",
                                  "？", "\u201C", "\u201D", "\"", "我", "们", "个", "那"};
  // The fixed seed repeats the same texts on each run, so a mismatch can be reproduced.
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += alphabet[pick(rng)];
    ASSERT_EQ(review_refined_text("开会", text), reference_fillers(text)) << text;
  }
}

// English words match whole and in any case: WHICH refuses, but whatever and nothing don't,
// although they begin with what and not. Questions inside quotation marks are ignored.
TEST(CompletionAllowed, RefusesQuestionsDoubtsAndSensitiveNumbers) {
  struct Case {
    std::string transcript;
    bool allowed;
  } cases[] = {
      {"帮我写给张老师的邮件", true},
      {"他叫什么来着", false},
      {"What is it", false},
      {"WHICH one", false},
      {"whatever works", true},
      {"he said \"what is it?\" and left", true},  // quoted words never count
      {"记一下\u201C那部电影叫什么？\u201D", true},
      {"那部电影？", false},
      {"我不确定是哪部", false},
      {"I DON'T know", false},
      {"nothing to add", true},
      {"银行卡号是多少", false},
      {"原样记录", false},
  };
  for (const auto& c : cases) EXPECT_EQ(completion_allowed(c.transcript), c.allowed) << c.transcript;
}

// Gaps vanish only between digits, and spoken variants count as well: 幺 is 1, 两 is 2 and 〇 is 0.
// Letters right after the label, as in YT一二三, leave the number as it was spoken.
TEST(NumberFields, RewritesLabelledNumbers) {
  struct Case {
    std::string transcript;
    std::string expected;
  } cases[] = {
      {"电话号码是一三八 一二三四 五六七八", "电话号码是13812345678"},
      {"手机号码：幺三九", "手机号码：139"},
      {"电话 打过了", "电话 打过了"},
      {"取件码为 3-2-1，快去", "取件码为 321，快去"},
      {"运单号 YT一二三", "运单号 YT一二三"},
      {"快递单号是两零·零一—五－六 ", "快递单号是200156 "},
      {"号码一二三 - 然后", "号码123 - 然后"},  // a gap with no digit after it ends the number
      {"电话一二，提货码三四", "电话12，提货码34"},
      {"没有标签的一二三", "没有标签的一二三"},
      {"联系电话：：是为 〇七五五", "联系电话：：是为 0755"},
      {"电话电话一", "电话电话1"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_number_fields(c.transcript), c.expected) << c.transcript;
}

// An empty error means that a match is expected at [start, end); otherwise the two offsets are not
// looked at.
struct MatchCase {
  std::string text;
  std::string description;
  std::uint64_t start = 0, end = 0;
  std::string error = "";
};

// 我想看 takes 9 bytes and 那部电影 12, giving 9 to 21; a blank and a comma inside the match move the end
// to 23. Separators around the description don't count. A missing description gives the same error
// as a repeated one, while one that is empty after stripping, contains a quotation mark or would
// match across a quotation is not preserved.
TEST(DescriptionMatch, FindsOnceOutsideQuotesAcrossSeparators) {
  const MatchCase cases[] = {
      {"我看过那部电影，很好看。", "那部电影", 9, 21},
      {"我想看那部电影", "那部，电影", 9, 21},
      {"我想看那部 ,电影。", "那部电影", 9, 23},
      {"  那部电影", "  那部电影  ", 2, 14},
      {"那部电影和那部电影", "那部电影", 0, 0, "annotation_description_not_unique"},
      {"哈哈哈", "哈哈", 0, 0, "annotation_description_not_unique"},
      {"他说\u201C那部电影\u201D", "那部电影", 0, 0, "annotation_description_not_unique"},
      {"我想看那部电影", "\u201C那部电影", 0, 0, "annotation_description_not_preserved"},
      {"我想看那部电影", "，。 ", 0, 0, "annotation_description_not_preserved"},
      {"我想看那部电影", "", 0, 0, "annotation_description_not_preserved"},
      {"", "那部电影", 0, 0, "annotation_description_not_unique"},
      {"\u201C那部电影\u201D，。", "那部电影", 0, 0, "annotation_description_not_unique"},
      {"A\u201Cquote\u201DB", "AB", 0, 0, "annotation_description_not_preserved"},
      {"我想看那部电视", "那部电影", 0, 0, "annotation_description_not_unique"},
  };
  for (const auto& c : cases) {
    auto r = check_annotation_descriptions(c.text, c.description);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << " / " << c.description << ": " << r.error();
      EXPECT_EQ(*r, (DescriptionRange{c.start, c.end})) << c.text << " / " << c.description;
    } else {
      ASSERT_FALSE(r) << c.text << " / " << c.description;
      EXPECT_EQ(r.error(), c.error) << c.text << " / " << c.description;
    }
  }
  EXPECT_TRUE(is_description_separator(U'\u3000'));
  EXPECT_TRUE(is_description_separator(U'、'));
  // Title marks are no separators, so they take part in the comparison like letters.
  EXPECT_FALSE(is_description_separator(U'《'));
}

}  // namespace
}  // namespace kiv
