// The refinement's output checks against the quadratic implementation they
// replaced, on random transcripts and answers built from the marks and words
// the checks look for; and the stop of a dictation that timed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>

#include "core/base/text_ops.hpp"
#include "core/base/unicode.hpp"
#include "core/base/utf8.hpp"
#include "core/completion/semantic.hpp"
#include "core/completion/spelling.hpp"
#include "core/testing/random_texts.hpp"
#include "core/writing/writing.hpp"
#include "models/output_checks.hpp"
#include "models/request_policy.hpp"

namespace kiv {
namespace {

namespace reference {

using Words = std::span<const std::string_view>;

constexpr std::string_view kCorrectionWords[] = {"不对", "改成", "改为", "不是"};
constexpr std::string_view kOtherWorkWords[] = {"另一本", "另一部", "另一个"};
// Looked for in the answer, unlike the correction words above, which are looked for in the
// transcript: one of them shows that a spoken exclusion survived.
constexpr std::string_view kNegationWords[] = {"不是", "并非", "不叫", "不是指"};
constexpr std::string_view kOrganisationWords[] = {"公司", "机构", "软件", "工具", "产品"};
constexpr std::string_view kIdentifierExemptions[] = {"改成", "改为", "不是", "原样"};
constexpr std::string_view kFactWords[] = {"作者", "导演", "演员", "创办人", "年份", "出生于"};
// The order has no effect, because starts_with_any takes the longest match: 帮我记录两本书 loses 帮我记录,
// not just 帮我记, which would leave 录 in front of the count.
constexpr std::string_view kCommandPrefixes[] = {"帮我记录", "帮我记下", "帮我记", "帮我列一下", "帮我列",
                                                 "记录",     "记下",     "记",     "列出",       "列一下"};
constexpr std::string_view kWishes[] = {"想看的", "想读的", "要看的", "要读的"};
// Compared with the whole remainder of a clause and not as a prefix, so 书 matches at the end of
// 帮我记两本书 but not in 帮我记两本书吧.
constexpr std::string_view kGenericObjects[] = {"书",   "书籍", "小说",   "电影",  "歌曲",
                                                "作品", "清单", "动画片", "电视剧"};
// One of these must be left in the clause once its 《…》 spans are gone. A marker that stands only
// inside a title therefore does not make a mention.
constexpr std::string_view kMentionMarkers[] = {"那本", "那部", "那首", "那个", "一本",
                                                "一部", "小说", "电影", "剧集", "歌曲"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, Words words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

bool in_set(char32_t cp, std::u32string_view set) { return set.find(cp) != std::u32string_view::npos; }

// Splits at every character of `separators`; empty pieces are kept.
std::vector<std::string_view> split_at(std::string_view text, std::u32string_view separators, bool white_space) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  utf8::for_each(text, [&](char32_t cp, std::size_t at, std::size_t len) {
    // Separators are compared as code points, so a multi-byte mark such as ， is matched whole and
    // its full length is skipped.
    if (in_set(cp, separators) || (white_space && utf8::is_white_space(cp))) {
      pieces.push_back(text.substr(start, at - start));
      start = at + len;
    }
  });
  // The tail is kept even when empty, so the result has at least one piece: "a，" gives "a" and "".
  // Callers have to skip empty pieces themselves.
  pieces.push_back(text.substr(start));
  return pieces;
}

void erase_all(std::string& text, std::string_view part) {
  // The search resumes where the part was cut out, so a match that the cut creates further left
  // stays: erasing "ab" from "aabb" leaves "ab". Each erase moves the rest of the string, which
  // makes this quadratic on a run of matches.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

std::string_view trim_set(std::string_view text, std::u32string_view set) {
  // White space is trimmed in addition to the given set, so callers list only their punctuation.
  auto is_trimmed = [&](char32_t cp) { return utf8::is_white_space(cp) || in_set(cp, set); };
  while (!text.empty()) {
    auto d = utf8::decode(text, 0);
    if (!d || !is_trimmed(d->cp)) break;
    text.remove_prefix(d->length);
  }
  while (!text.empty()) {
    // Continuation bytes have the form 10xxxxxx, so stepping back over them finds the first byte
    // of the last character. If nothing decodes there, trimming stops and the bytes stay.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto d = utf8::decode(text, start);
    if (!d || !is_trimmed(d->cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// Picks the longest matching word. On failure `matched` is left untouched, so it may be read only
// after a true result.
bool starts_with_any(std::string_view text, Words words, std::string_view* matched) {
  std::string_view best;
  for (auto w : words) {
    if (text.starts_with(w) && w.size() > best.size()) best = w;
  }
  if (best.empty()) return false;
  *matched = best;
  return true;
}

// A clause such as 帮我记两本书: a command, a count and a generic object.
bool is_generic_reference(std::string_view clause) {
  // The loop below may drop 请 and 先 repeatedly and in either order; each takes three bytes in
  // UTF-8. 请先记录三部想看的电影 loses 请先, then 记录, 三部 and 想看的, and the remaining 电影 makes it generic.
  std::string_view rest = clause;
  while (rest.starts_with("请") || rest.starts_with("先")) rest.remove_prefix(3);
  std::string_view prefix;
  if (!starts_with_any(rest, kCommandPrefixes, &prefix)) return false;
  rest.remove_prefix(prefix.size());
  if (rest.empty()) return false;
  // Numerals and measure words are consumed as one mixed run, in whatever order they come. The run
  // may also be empty, so a count is not required: 帮我记录小说 is generic too.
  constexpr std::u32string_view kCounting = U"一二两三四五六七八九十几些本部首个种";
  while (!rest.empty()) {
    auto d = utf8::decode(rest, 0);
    if (!d || !((d->cp >= U'0' && d->cp <= U'9') || in_set(d->cp, kCounting))) break;
    rest.remove_prefix(d->length);
  }
  if (rest.empty()) return false;
  // At most one wish is removed, and only directly after the count.
  for (auto wish : kWishes) {
    if (rest.starts_with(wish)) {
      rest.remove_prefix(wish.size());
      break;
    }
  }
  // Extra words around the object make the clause specific: 讲宇宙文明的小说 is not in the list, so that
  // description has to be kept.
  return std::find(std::begin(kGenericObjects), std::end(kGenericObjects), rest) != std::end(kGenericObjects);
}

// The clause with every 《…》 span dropped (an unclosed 《 drops the rest, a
// lone 》 is dropped), trimmed.
std::string without_titles(std::string_view clause) {
  // Works on bytes; both title marks are three bytes long, hence the steps of 3 below.
  std::string out;
  std::size_t at = 0;
  while (at < clause.size()) {
    std::size_t open = clause.find("《", at);
    std::size_t close = clause.find("》", at);
    // npos is the largest value, so this also holds when a closing mark is left and no opening
    // one. With neither left the two are equal and the next branch copies the tail.
    if (close < open) {  // a lone closing mark
      out.append(clause.substr(at, close - at));
      at = close + 3;
      continue;
    }
    if (open == std::string_view::npos) {
      out.append(clause.substr(at));
      break;
    }
    out.append(clause.substr(at, open - at));
    // The first closing mark ends the span, so an opening mark nested inside it is dropped with
    // the title. 我想看《三体》那本小说 becomes 我想看那本小说.
    std::size_t end = clause.find("》", open + 3);
    if (end == std::string_view::npos) break;
    at = end + 3;
  }
  return std::string(utf8::trim(out));
}

std::optional<std::string> mention_of(std::string_view clause) {
  std::string c = without_titles(clause);
  // The limit of six characters is the length of 帮我记两本书. A shorter request such as 帮我记小说 is not
  // dismissed here and can still count as a mention.
  if (utf8::char_count(c) >= 6 && is_generic_reference(c)) return std::nullopt;
  // This reduced copy only decides whether anything but punctuation and fillers is left. 这个那个呢
  // shrinks to nothing and is no mention, while 那部电影呢 passes and is returned with its 呢, because
  // the result is `c`.
  std::string reduced;
  utf8::for_each(c, [&](char32_t cp, std::size_t at, std::size_t len) {
    if (!utf8::is_white_space(cp) && cp != U',' && cp != U'，' && cp != U'、') reduced.append(c, at, len);
  });
  for (auto w : {"那个", "这个", "吗", "呢", "额"}) erase_all(reduced, w);
  if (reduced.empty() || !contains_any(c, kMentionMarkers)) return std::nullopt;
  return c;
}

// Compares the name spelled out in the dictation with whatever precedes the greeting in the
// answer. Without a spelling record that carries a name, nothing is reported.
void check_greeting(std::string_view transcript, std::string_view text, std::vector<std::string>& issues) {
  json::Value evidence = extract_spelling_evidence(transcript);
  if (!evidence.is_array()) return;
  for (const auto& record : evidence) {
    if (!record.is_object()) continue;
    auto name = record.find("expected_greeting_name");
    if (name == record.end() || !name->is_string()) continue;
    std::size_t at = text.find("你好");
    // 您好 is tried only if 你好 occurs nowhere, even when 您好 comes first. In 王方：您好。王芳你好 the text
    // before 你好 is 王方：您好。王芳, which is not the name, so the issue is raised.
    if (at == std::string_view::npos) at = text.find("您好");
    // The name must be all that precedes the greeting, apart from marks and white space at its
    // ends. 王方，你好 passes for 王方; 你好王方 leaves an empty string and fails.
    if (at == std::string_view::npos ||
        trim_set(text.substr(0, at), U"：:，,。.!！") != name->get_ref<const std::string&>()) {
      issues.emplace_back("explicit_greeting_spelling_missing");
    }
  }
}

void check_leading_clause(std::string_view transcript, std::string_view text, std::vector<std::string>& issues) {
  // Only a transcript that the review leaves unchanged is checked. If the review alters it, its
  // opening may rightly differ in the answer.
  if (review_refined_text(transcript, transcript) == transcript) return;
  std::string_view clause = transcript;
  utf8::for_each(transcript, [&](char32_t cp, std::size_t at, std::size_t) {
    // The size comparison serves as a "not cut yet" flag: the callback runs for each character,
    // and without it a later mark would replace the first one. A transcript without such a mark is
    // one clause.
    if ((cp == U',' || cp == U'，' || cp == U'。') && clause.size() == transcript.size())
      clause = transcript.substr(0, at);
  });
  // Openings under six characters are too short to judge. A shared run of at most 2 counts as
  // lost, the same limit that check_refined_output uses for described works; a correction word
  // excuses the loss.
  if (utf8::char_count(clause) >= 6 && longest_shared_run(clause, text) <= 2 &&
      !contains_any(transcript, kCorrectionWords)) {
    issues.emplace_back("dictation_leading_clause_missing");
  }
}

// Applies only when the dictation speaks of an organisation or a tool and holds none of the
// exempting words, since a corrected name may rightly be gone from the answer.
void check_identifiers(std::string_view transcript, std::string_view text, std::vector<std::string>& issues) {
  if (!contains_any(transcript, kOrganisationWords) || contains_any(transcript, kIdentifierExemptions)) return;
  const std::string lowered_text = unicode::to_lower(text);
  // Tests single bytes for ASCII letters and digits. The bytes of a Chinese character are all
  // outside that range, so they end a run just as a space does.
  auto is_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  std::size_t at = 0;
  while (at < transcript.size()) {
    if (!is_alnum(transcript[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < transcript.size() && is_alnum(transcript[end])) ++end;
    std::string_view run = transcript.substr(at, end - at);
    const bool has_capital = std::any_of(run.begin(), run.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    // Single letters and all-lowercase words are not taken as names. From "A 和 GPT4o" only gpt4o
    // is looked up. It is a substring search without regard to case, so the identifier may also
    // stand inside a longer word.
    if (run.size() >= 2 && has_capital && !contains(lowered_text, unicode::to_lower(run))) {
      issues.emplace_back("explicit_entity_identifier_missing");
    }
    at = end;
  }
}

void check_completion_facts(std::string_view transcript, std::string_view text, std::vector<std::string>& issues) {
  // Compares the words themselves, not what is said about them: 作者 in the answer is accepted as
  // soon as the dictation contains 作者.
  for (auto w : kFactWords) {
    if (contains(text, w) && !contains(transcript, w)) issues.emplace_back("completion_added_unsupported_fact");
  }
  // Dots are removed on both sides, so 哈利·波特 is accepted for a spoken 哈利波特.
  std::string bare_transcript(transcript);
  erase_all(bare_transcript, "·");
  // A piece includes the words around the name, and all of them must occur in the dictation
  // without a break: 推荐哈利·波特 is looked up as 推荐哈利波特. A piece of dots alone becomes empty, and an
  // empty string is found everywhere.
  for (std::string_view piece : split_at(text, U"，。；：:、()（）[]【】", true)) {
    if (!contains(piece, "·")) continue;
    std::string bare(piece);
    erase_all(bare, "·");
    if (!contains(bare_transcript, bare)) issues.emplace_back("completion_added_unsupported_fact");
  }
}

void check_titles(std::string_view transcript, std::string_view text, std::vector<std::string>& issues) {
  // Digits are normalised on both sides before the search, so that 《第3本》 is found in a dictation
  // that says 第三本.
  const std::string digits_transcript = normalize_digits(transcript);
  std::size_t at = 0;
  for (;;) {
    std::size_t open = text.find("《", at);
    if (open == std::string_view::npos) break;
    // A title runs to the first closing mark and may contain a further opening mark. An unclosed
    // title ends the scan and is not reported.
    std::size_t close = text.find("》", open + 3);
    if (close == std::string_view::npos) break;
    std::string_view title = text.substr(open + 3, close - open - 3);
    // Without the test for emptiness 《》 would gain nothing, since an empty title is found in every
    // transcript; it only saves the search.
    if (!title.empty() && !contains(digits_transcript, normalize_digits(title))) {
      issues.emplace_back("unrequested_work_title");
    }
    at = close + 3;
  }
}

std::vector<std::string> work_title_mentions(std::string_view text) {
  std::vector<std::string> mentions;
  // Sentences are split first and then clauses, and title marks are matched inside one clause
  // only. A title that contains a comma is therefore cut, and its first half counts as unclosed.
  for (std::string_view sentence : split_at(text, U"。！!？?；;\n", false)) {
    for (std::string_view clause : split_at(sentence, U"，,：:", false)) {
      if (clause.empty()) continue;
      if (auto m = mention_of(clause)) mentions.push_back(std::move(*m));
    }
  }
  return mentions;
}

// The slow model whose result the real checks must reproduce exactly. Each step may add a code
// several times and in any order; the sort at the end settles both.
std::vector<std::string> check_refined_output(const RefinementRequest& request, std::string_view text,
                                              bool semantic_effective, bool completion_effective) {
  const std::string_view transcript = request.transcript;
  std::vector<std::string> issues = check_layout(request.plan, transcript, text);
  check_greeting(transcript, text, issues);
  for (const auto& mention : work_title_mentions(transcript)) {
    // A mention counts as kept when a run longer than 2 is shared with the answer, so a rewording
    // that keeps part of the description passes.
    if (longest_shared_run(mention, text) <= 2) issues.emplace_back("completion_description_missing");
  }
  check_leading_clause(transcript, text, issues);
  if (semantic_effective) {
    // Needs both 不是 and a word for another work in the dictation: 我不是说另一本书 demands a negation in
    // the answer, while 我不是说这本书 demands none.
    if (contains(transcript, "不是") && contains_any(transcript, kOtherWorkWords) &&
        !contains_any(text, kNegationWords)) {
      issues.emplace_back("entity_exclusion_missing");
    }
    check_identifiers(transcript, text, issues);
    // Nested under the semantic flag, so completion alone does not enable the fact check. Titles
    // are checked with or without completion.
    if (completion_effective) check_completion_facts(transcript, text, issues);
    check_titles(transcript, text, issues);
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(issues.begin(), issues.end());
  issues.erase(std::unique(issues.begin(), issues.end()), issues.end());
  return issues;
}

}  // namespace reference

// Pieces that reach every branch: title marks, middle dots, greetings and
// spelled names, the described-work, command and counting words, Latin
// identifiers, fact words, clause marks and malformed bytes.
constexpr std::string_view kPieces[] = {"《",
                                        "》",
                                        "·",
                                        "你好",
                                        "您好",
                                        "王芳",
                                        "王方",
                                        "前面的芳是方向的方",
                                        "：",
                                        "，",
                                        "。",
                                        ",",
                                        "!",
                                        "！",
                                        " ",
                                        "\n",
                                        "公司",
                                        "工具",
                                        "不是",
                                        "另一本",
                                        "并非",
                                        "那本",
                                        "那部",
                                        "那个",
                                        "这个",
                                        "小说",
                                        "电影",
                                        "帮我记",
                                        "两本",
                                        "书",
                                        "想看的",
                                        "吗",
                                        "呢",
                                        "作者",
                                        "导演",
                                        "改成",
                                        "原样",
                                        "Ab",
                                        "ab",
                                        "AB",
                                        "GPT4o",
                                        "gpt4o",
                                        "a",
                                        "A",
                                        "b",
                                        "1",
                                        "三",
                                        "3",
                                        "第",
                                        "讲宇宙文明的",
                                        "宇宙",
                                        "文明",
                                        "哈利",
                                        "波特",
                                        "J",
                                        "K",
                                        "\xFF",
                                        "\xE4\xB8",
                                        "“",
                                        "”",
                                        "嗯",
                                        "呃",
                                        "嗯嗯",
                                        "那个那个",
                                        "明天下午三点开会",
                                        "王芳你好。前面的芳是方向的方",
                                        "嗯，嗯，",
                                        "。嗯 嗯 "};

std::string random_text(std::mt19937& rng, std::size_t max_pieces) {
  return testing::random_text(rng, kPieces, max_pieces);
}

std::string derived_text(std::mt19937& rng, std::string_view transcript) {
  return testing::derived_text(rng, kPieces, transcript);
}

TEST(OutputChecks, AgreeWithTheQuadraticChecksOnRandomTexts) {
  // The fixed seed makes a failing round recur with the same texts on the next run.
  std::mt19937 rng(20261218);
  for (int round = 0; round < 6000; ++round) {
    RefinementRequest request;
    request.transcript = random_text(rng, 24);
    // Odd rounds derive the answer from the transcript, even ones draw it independently.
    const std::string text = round % 2 ? derived_text(rng, request.transcript) : random_text(rng, 24);
    // The flags follow the round number: semantic is off in rounds 3, 7, 11 and so on, completion
    // in each third round. The four combinations recur every twelve rounds, for example both off
    // in round 3 and both on in round 1.
    const bool semantic = round % 4 != 3;
    const bool completion = round % 3 != 0;
    const auto issues = check_refined_output(request, text, semantic, completion);
    // The optional is dereferenced next, so an empty one has to end the test here.
    ASSERT_TRUE(issues);
    ASSERT_EQ(*issues, reference::check_refined_output(request, text, semantic, completion))
        << "round " << round << " transcript " << request.transcript << " text " << text;
    // Compares the mentions themselves. The check above sees a mention only through the issue it
    // may raise, so a wrong clause could go unnoticed there.
    ASSERT_EQ(work_title_mentions(text), reference::work_title_mentions(text)) << "round " << round;
  }
}

TEST(OutputChecks, EndWithNothingOnceStopped) {
  RefinementRequest request;
  request.transcript = "这家公司叫 OpenAI，帮我记一下那本讲宇宙文明的小说";
  std::stop_source stop;
  // The same token lets the checks finish before the stop, which shows that the empty result below
  // comes from the request to stop and not from the input.
  ASSERT_TRUE(check_refined_output(request, "无关", true, true, stop.get_token()));
  stop.request_stop();
  EXPECT_FALSE(check_refined_output(request, "无关", true, true, stop.get_token()));
}

}  // namespace
}  // namespace kiv
