// The writing checks against the quadratic implementation they replaced, on
// random texts built from the marks and words the checks look for.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>

#include "core/base/utf8.hpp"
#include "core/testing/random_texts.hpp"
#include "core/writing/writing.hpp"

namespace kiv {
namespace {

namespace reference {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
  for (auto w : words) {
    if (contains(text, w)) return true;
  }
  return false;
}

// Any one of these in the refined text counts as keeping the cancellation. The bare 不 makes the
// test lenient: 不去了 passes although 取消 itself is gone.
constexpr std::string_view kCancellationWords[] = {"取消", "不", "别", "勿", "无需", "无须", "省略", "跳过"};
// One of these in the transcript switches the day check off, because a corrected day may rightly
// vanish from the refined text: with 明天 then 改成后天, only 后天 need remain.
constexpr std::string_view kCorrectionWords[] = {"不对", "不是", "改成", "改为", "说反", "调整到", "调整为"};
constexpr std::string_view kWeekday1[] = {"星期一", "周一"};
constexpr std::string_view kWeekday2[] = {"星期二", "周二"};
constexpr std::string_view kWeekday3[] = {"星期三", "周三"};
constexpr std::string_view kWeekday4[] = {"星期四", "周四"};
constexpr std::string_view kWeekday5[] = {"星期五", "周五"};
constexpr std::string_view kWeekday6[] = {"星期六", "周六"};
constexpr std::string_view kWeekday7[] = {"星期日", "星期天", "周日", "周天"};
// The names in one group are interchangeable, so 周一 may come back as 星期一. Spans are used because
// the arrays differ in length: the seventh has four names, the others two.
constexpr std::span<const std::string_view> kWeekdayGroups[] = {kWeekday1, kWeekday2, kWeekday3, kWeekday4,
                                                                kWeekday5, kWeekday6, kWeekday7};
// Unlike the weekdays, these have no accepted synonyms; each must reappear exactly as written.
constexpr std::string_view kDayWords[] = {"今天", "明天", "后天", "下周", "下个月"};

bool is_tail_trim_char(char32_t cp) {
  if (utf8::is_white_space(cp)) return true;
  // The four ranges cover ASCII punctuation and leave out digits and letters, so a tail such as
  // "3" still counts as text.
  if (cp < 0x80)
    return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
           (cp >= 0x7B && cp <= 0x7E);
  switch (cp) {
    case U'。':
    case U'，':
    case U'；':
    case U'：':
    case U'！':
    case U'？':
    case U'\u201C':
    case U'\u201D':
    case U'\u300C':
    case U'\u300D':
    case U'\u300E':
    case U'\u300F': return true;
    default: return false;
  }
}

// Trims white space, ASCII punctuation and the common full-width marks from
// both ends.
std::string_view trim_tail(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  // Forward over the leading run.
  while (start < end) {
    auto d = utf8::decode(text, start);
    // A malformed byte ends the trimming and stays in the result, so it counts as content.
    if (!d || !is_tail_trim_char(d->cp)) break;
    start += d->length;
  }
  // Backward over the trailing run: walk to each character start.
  while (end > start) {
    // Steps back over continuation bytes, at most to four bytes before `end`, the longest UTF-8
    // character, and never past `start`.
    std::size_t s = end - 1;
    while (s > start && (static_cast<unsigned char>(text[s]) & 0xC0u) == 0x80u && end - s < 4) --s;
    auto d = utf8::decode(text, s);
    // The decoded character must end exactly at `end`. In "!\x80" the walk reaches '!', whose
    // length of 1 falls short of `end`, so the stray byte is kept and trimming stops.
    if (!d || s + d->length != end || !is_tail_trim_char(d->cp)) break;
    end = s;
  }
  return text.substr(start, end - start);
}

bool day_references_kept(std::string_view transcript, std::string_view refined) {
  for (auto group : kWeekdayGroups) {
    // A group matters only if the transcript names that weekday; then any name of the same group
    // in the refined text satisfies it.
    const bool mentioned = std::ranges::any_of(group, [&](auto w) { return contains(transcript, w); });
    if (!mentioned) continue;
    if (!std::ranges::any_of(group, [&](auto w) { return contains(refined, w); })) return false;
  }
  for (auto w : kDayWords) {
    if (contains(transcript, w) && !contains(refined, w)) return false;
  }
  return true;
}

void sort_unique(std::vector<std::string>& codes) {
  // std::unique removes only adjacent duplicates, so the sort must come first. Duplicates are
  // normal here, since each quotation can add the same code.
  std::ranges::sort(codes);
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
}

// Leading ASCII digits followed by ". ", ") " or "、".
bool starts_with_list_marker(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // Digits alone are not enough: "1. a" and "3、a" are list lines, while "1.5" is not, because the
  // dot needs a space after it.
  if (i == 0) return false;
  const std::string_view rest = line.substr(i);
  return rest.starts_with(". ") || rest.starts_with(") ") || rest.starts_with("、");
}

// Runs three independent checks (cancellation, quotations, day words) and returns the codes sorted
// and without repeats.
std::vector<std::string> check_writing_constraints(std::string_view transcript, std::string_view refined) {
  std::vector<std::string> codes;
  if (contains(transcript, "取消") && !contains_any(refined, kCancellationWords)) {
    codes.emplace_back("cancellation_constraint_missing");
  }
  const bool verbatim = contains(transcript, "原样");
  // Quotation splitting is not reimplemented here; it comes from the production quoted_stretches.
  for (const auto& q : kiv::quoted_stretches(transcript)) {
    // An empty quotation protects nothing, and find would report it at position 0 of any text.
    if (q.content.empty()) continue;
    const std::size_t found = refined.find(q.content);
    if (found == std::string_view::npos) codes.emplace_back("protected_quote_changed");
    // The tail runs to the end of the transcript, over later quotations too. Trimming it afresh
    // for each quotation is part of the quadratic cost.
    const std::string_view tail = trim_tail(transcript.substr(q.after));
    // The tail matters only when 原样 was said and real text follows the quotation. The two closing
    // phrases just mark its end, so losing them is no loss.
    if (!verbatim || tail.empty() || tail == "引用结束" || tail == "引号结束") continue;
    if (found == std::string_view::npos) continue;
    // Looks only behind the first occurrence of the quotation. For 原样“ab”好 refined to "ab。", the
    // tail is 好 but only a trim mark follows ab, so the code is added.
    if (trim_tail(refined.substr(found + q.content.size())).empty()) codes.emplace_back("outside_quote_text_missing");
  }
  if (!contains_any(transcript, kCorrectionWords) && !day_references_kept(transcript, refined)) {
    codes.emplace_back("time_reference_missing");
  }
  sort_unique(codes);
  return codes;
}

std::vector<std::string> check_layout(const WritingPlan& plan, std::string_view transcript, std::string_view refined) {
  // Unqualified lookup finds the version in this namespace, so the reference never leans on the
  // production constraint check.
  std::vector<std::string> codes = check_writing_constraints(transcript, refined);
  if (plan.scene == Scene::tasks && plan.layout == Layout::numbered && is_multi_step(transcript)) {
    std::size_t numbered_lines = 0;
    std::size_t pos = 0;
    // `<=` also visits the empty line after a final newline. When no newline is left, `end` is the
    // text size and `pos` becomes one more, which ends the loop.
    while (pos <= refined.size()) {
      std::size_t end = refined.find('\n', pos);
      if (end == std::string_view::npos) end = refined.size();
      if (starts_with_list_marker(utf8::trim_start(refined.substr(pos, end - pos)))) ++numbered_lines;
      pos = end + 1;
    }
    // At least three numbered lines are required. The code is appended after the sort and is not
    // sorted in, so it follows even time_reference_missing; the test compares vectors, so the
    // production check must return this same order.
    if (numbered_lines <= 2) codes.emplace_back("numbered_layout_missing");
  }
  return codes;
}

}  // namespace reference

// Pieces that reach every branch: each quotation pair, long runs of trim
// marks, the words of the cancellation, verbatim and day checks, the
// supplement endings, the numbered-list words and malformed bytes.
constexpr std::string_view kPieces[] = {"\u201C",
                                        "\u201D",
                                        "\u300C",
                                        "\u300D",
                                        "\u300E",
                                        "\u300F",
                                        "\"",
                                        "`",
                                        "a",
                                        "b",
                                        "ab",
                                        "中",
                                        "文",
                                        "。",
                                        "，",
                                        "！",
                                        " ",
                                        "!",
                                        "\n",
                                        "原样",
                                        "取消",
                                        "不",
                                        "别",
                                        "周一",
                                        "星期一",
                                        "今天",
                                        "明天",
                                        "改成",
                                        "引用结束",
                                        "引号结束",
                                        "先",
                                        "然后",
                                        "再",
                                        "最后",
                                        "1. ",
                                        "2. ",
                                        "3、",
                                        "\xFF",
                                        "\xE4",
                                        "\xB8",
                                        "\x80",
                                        "\xE4\xB8",
                                        "原样\u201Cab\u201D",
                                        "先写报告然后开会最后回家",
                                        "1. 写报告\n2. 开会\n3. 回家"};

// Both helpers draw from kPieces, so a new branch in the checks needs its trigger words added
// there to be reached.
std::string random_text(std::mt19937& rng, std::size_t max_pieces) {
  return testing::random_text(rng, kPieces, max_pieces);
}

std::string derived_text(std::mt19937& rng, std::string_view transcript) {
  return testing::derived_text(rng, kPieces, transcript);
}

TEST(WritingChecks, AgreeWithTheQuadraticChecksOnRandomTexts) {
  // The fixed seed gives the generator the same sequence on every run, so a failing round can be
  // reproduced. Changing kPieces or the number of draws changes the later rounds as well.
  std::mt19937 rng(20261218);
  const WritingPlan plans[] = {{}, {.scene = Scene::tasks, .layout = Layout::numbered}};
  for (int round = 0; round < 20000; ++round) {
    const std::string transcript = random_text(rng, 30);
    // Odd rounds build the refined text from the transcript; even rounds draw it independently.
    const std::string refined = round % 2 ? derived_text(rng, transcript) : random_text(rng, 30);
    // The comparison is used as an index: true picks the numbered tasks plan, in rounds 0, 3, 6
    // and so on. As 3 is odd, that plan meets both derived and independent refined texts.
    const WritingPlan& plan = plans[round % 3 == 0];
    // The unqualified calls reach the production functions, since the reference ones are visible
    // only through their namespace. ASSERT stops at the first difference, so the message shows the
    // earliest failing round.
    ASSERT_EQ(check_writing_constraints(transcript, refined), reference::check_writing_constraints(transcript, refined))
        << "round " << round << " transcript " << transcript << " refined " << refined;
    ASSERT_EQ(check_layout(plan, transcript, refined), reference::check_layout(plan, transcript, refined))
        << "round " << round;
  }
}

}  // namespace
}  // namespace kiv
