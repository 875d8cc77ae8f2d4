/*
 * Cleans up a refined candidate against its transcript, checks proposed annotations, decides from
 * phrases in the transcript whether completion may run, and folds labelled numbers into plain
 * digits. review_refined_text chains three passes over the candidate, and a pass whose guards fail
 * hands its input on unchanged. check_annotations builds one DescriptionIndex for the transcript
 * and one for the draft text, then looks descriptions up in both. Much of the matching runs on the
 * output of text_outside_quotes and applies the offsets to the unmasked text, so it depends on
 * that function keeping byte positions. No state is kept between calls.
 */
#include "core/completion/semantic.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/base/chinese_numerals.hpp"
#include "core/base/text_search.hpp"
#include "core/base/unicode.hpp"
#include "core/base/utf8.hpp"
#include "core/completion/completion.hpp"
#include "core/completion/semantic_index.hpp"
#include "core/completion/spelling.hpp"
#include "core/writing/writing.hpp"

namespace kiv {

namespace {

using text_search::char_at;
using text_search::char_before;
using text_search::contains_any;

constexpr std::string_view kNotPreserved = "annotation_description_not_preserved";
constexpr std::string_view kNotUnique = "annotation_description_not_unique";

// ---- lines and list markers ----

// Lines cut at line feeds, a trailing carriage return dropped; a final line
// break opens no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // An empty text gives no lines, while a blank line between two breaks stays as an empty view.
  // The views point into text, whose storage must outlive them.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// For a list line, its text after the leading white space, the marker and
// the white space after the marker; nullopt for any other line.
std::optional<std::string_view> list_item(std::string_view line) {
  std::string_view rest = utf8::trim_start(line);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  rest.remove_prefix(digits);
  // The full stop and the bracket count only with a space behind them, so "3.5 kg" is not a list
  // line; "3、" needs no space.
  for (std::string_view mark : {". ", ") ", "、"}) {
    if (rest.starts_with(mark)) return utf8::trim_start(rest.substr(mark.size()));
  }
  return std::nullopt;
}

// Drops the marker of a list that has a single item, so "1. Buy milk" becomes "Buy milk". r is
// kept as it is when the transcript asks for literal text or has a list line of its own, or when r
// holds a code fence.
std::string unwrap_single_item(std::string_view t, std::string r) {
  if (contains_any(t, {"原样", "verbatim", "`"}) || text_search::find(r, "```") != std::string::npos) return r;
  for (auto line : split_lines(t)) {
    if (list_item(line)) return r;
  }
  const auto lines = split_lines(r);
  std::size_t count = 0;
  for (auto line : lines) count += list_item(line) ? 1 : 0;
  if (count != 1) return r;
  std::string out;
  out.reserve(r.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Rejoining with a bare line feed also turns CRLF breaks into LF and loses a final line break;
    // the early returns above leave the breaks of r alone.
    if (i > 0) out.push_back('\n');
    auto item = list_item(lines[i]);
    out.append(item ? *item : lines[i]);
  }
  return out;
}

// ---- spoken spelling instruction ----

bool is_name_edge(char32_t cp) {
  return utf8::is_white_space(cp) || cp == U'，' || cp == U',' || cp == U'：' || cp == U':' || cp == U'。' ||
         cp == U'.' || cp == U'!' || cp == U'！';
}

bool is_clause_edge(char32_t cp) {
  return utf8::is_white_space(cp) || cp == U'，' || cp == U',' || cp == U'。' || cp == U'.' || cp == U'!' ||
         cp == U'！' || cp == U'?' || cp == U'？' || cp == U'；' || cp == U';';
}

template <class Pred>
std::string_view drop_start(std::string_view text, Pred drop) {
  while (!text.empty()) {
    auto c = char_at(text, 0);
    if (!drop(c->cp)) break;
    text.remove_prefix(c->length);
  }
  return text;
}

template <class Pred>
std::string_view drop_end(std::string_view text, Pred drop) {
  while (!text.empty()) {
    const char32_t cp = *char_before(text, text.size());
    if (!drop(cp)) break;
    // The view shrinks by the encoded length of the code point just read. The min keeps that
    // length from running past the start of the view.
    text.remove_suffix(std::min(utf8::encode(cp).size(), text.size()));
  }
  return text;
}

// Deletes from r a clause that only explains how the greeted name is written, once the name in r
// already matches the evidence taken from the transcript. Each check that fails returns r
// untouched, so a clause is removed only when all of them agree.
std::string remove_spelling_instruction(std::string_view t, std::string r) {
  if (contains_any(t, {"原样", "逐字", "verbatim", "变化过程", "记录变化"})) return r;
  // Both greeting forms are summed, so a transcript with one of each gives 2 and is left alone, as
  // is one with no greeting.
  if (text_search::count_disjoint(t, "你好") + text_search::count_disjoint(t, "您好") != 1) return r;
  const json::Value evidence = extract_spelling_evidence(t);
  if (evidence.size() != 1) return r;
  const json::Value& object = evidence[0];
  auto expected = object.find("expected_greeting_name");
  if (expected == object.end() || !expected->is_string()) return r;
  const std::string& name = expected->get_ref<const std::string&>();

  std::size_t greet = text_search::find(r, "你好");
  if (greet == std::string::npos) greet = text_search::find(r, "您好");
  if (greet == std::string::npos) return r;
  // Everything before the greeting, less edge marks, must equal the name: "小章，你好" passes for 小章,
  // but one more word in front ends the pass.
  if (drop_end(drop_start(std::string_view(r).substr(0, greet), is_name_edge), is_name_edge) != name) return r;

  auto source = object.find("source_clause");
  if (source == object.end() || !source->is_string()) return r;
  const std::string& s = source->get_ref<const std::string&>();
  constexpr std::string_view kPointed = "前面的";
  if (!std::string_view(s).starts_with(kPointed)) return r;
  // The clause must read 前面的 a 是 p 的 d, with d contained in p. For "前面的章是立早章的章", a is 章, p is 立早章
  // and d is 章, so it qualifies.
  const std::string_view rest = std::string_view(s).substr(kPointed.size());
  const std::size_t is_at = rest.find("是");
  if (is_at == std::string_view::npos) return r;
  const std::string_view a = rest.substr(0, is_at);
  const std::string_view b = rest.substr(is_at + std::string_view("是").size());
  const std::size_t of_at = b.find("的");
  if (of_at == std::string_view::npos) return r;
  const std::string_view p = b.substr(0, of_at);
  const std::string_view d = b.substr(of_at + std::string_view("的").size());
  if (!text_search::all_cjk(a) || !text_search::all_cjk(p) || !text_search::all_cjk(d)) return r;
  if (p.find(d) == std::string_view::npos || utf8::char_count(p) > 12) return r;
  if (t.find(s) == std::string_view::npos) return r;

  // Searching the masked copy passes over a clause that stands inside quotes; the offset found is
  // then used on r itself.
  const std::string masked = text_outside_quotes(r);
  const std::size_t start = text_search::find(masked, s);
  if (start == std::string::npos) return r;
  const std::size_t end = start + s.size();
  // Text running straight on after the clause means it is part of a longer phrase, and cutting it
  // would leave a fragment.
  if (auto after = char_at(r, end); after && !is_clause_edge(after->cp)) return r;

  // Commas and semicolons before the clause are trimmed, but sentence marks stay. A head left open
  // gets a full stop before the tail: "小章，你好，" and "明天见" join as "小章，你好。明天见". With an empty tail
  // nothing is added.
  const std::string_view head = drop_end(std::string_view(r).substr(0, start), [](char32_t cp) {
    return utf8::is_white_space(cp) || cp == U'，' || cp == U',' || cp == U'；' || cp == U';';
  });
  const std::string_view tail = drop_start(std::string_view(r).substr(end), is_clause_edge);
  std::string out(head);
  if (!tail.empty()) {
    const auto last = char_before(head, head.size());
    const bool closed =
        last && (*last == U'。' || *last == U'！' || *last == U'？' || *last == U'.' || *last == U'!' || *last == U'?');
    if (!closed) out += "。";
    out += tail;
  }
  return out;
}

// ---- stuttered fillers ----

constexpr std::string_view kFillers[] = {"那个", "这个", "嗯", "呃", "额"};

bool is_run_separator(char32_t cp) { return utf8::is_white_space(cp) || cp == U',' || cp == U'，' || cp == U'、'; }

bool is_stop_mark(char32_t cp) {
  return cp == U'。' || cp == U'；' || cp == U';' || cp == U'！' || cp == U'!' || cp == U'？' || cp == U'?' ||
         cp == U'：' || cp == U':';
}

std::size_t skip_run_separators(std::string_view m, std::size_t pos) {
  while (auto c = char_at(m, pos)) {
    if (!is_run_separator(c->cp)) break;
    pos += c->length;
  }
  return pos;
}

// Deletes runs of the same filler repeated with separators between, collecting byte ranges on the
// masked copy and cutting them from r at the end. A lone filler stays, and so does "嗯嗯", because
// two fillers with no separator between them do not count as a run.
std::string remove_stuttered_fillers(std::string_view t, const std::string& r) {
  if (contains_any(t, {"原样", "逐字", "verbatim", "`"})) return r;
  const std::string masked = text_outside_quotes(r);
  const std::string_view m = masked;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::vector<std::size_t> starts;
  std::size_t p = 0;
  while (p < m.size()) {
    const std::size_t step = char_at(m, p)->length;
    std::string_view filler;
    for (auto f : kFillers) {
      if (m[p] == f[0] && m.substr(p).starts_with(f)) {
        filler = f;
        break;
      }
    }
    if (filler.empty()) {
      p += step;
      continue;
    }
    // A filler can open a run only at the start of the text or after a separator or stop mark;
    // after any other character it may be part of a phrase, as in "用这个".
    if (auto before = char_before(m, p); before && !is_run_separator(*before) && !is_stop_mark(*before)) {
      p += step;
      continue;
    }
    // The run of this filler, repeated with separators between.
    starts.clear();
    // In "嗯，嗯，我觉得" each character takes three bytes: starts becomes 0 and 6, q ends at 12, and
    // deleting [0, 12) leaves "我觉得".
    std::size_t q = p;
    while (m.substr(q).starts_with(filler)) {
      const std::size_t a = q + filler.size();
      if (a == m.size()) {
        starts.push_back(q);
        q = a;
        break;
      }
      const char32_t next = char_at(m, a)->cp;
      if (is_run_separator(next)) {
        starts.push_back(q);
        q = skip_run_separators(m, a);
      } else if (is_stop_mark(next)) {
        // q stays on the stop mark, so the next loop test fails, the run ends and the mark falls
        // outside the deleted range.
        starts.push_back(q);
        q = a;
      } else {
        // Here the filler belongs to the words that follow. "那个，那个人" therefore counts one start
        // and is kept whole.
        break;
      }
    }
    const std::size_t n = starts.size();
    if (n <= 1) {
      p += step;
      continue;
    }
    // A closing 这个 or 那个 goes with the run only if a separator follows it: "嗯，嗯，这个，我" loses it,
    // while "嗯，嗯，这个方案" keeps 这个方案.
    for (std::string_view tail : {std::string_view("这个"), std::string_view("那个")}) {
      if (!m.substr(q).starts_with(tail)) continue;
      const std::size_t after = q + tail.size();
      if (after < m.size() && is_run_separator(char_at(m, after)->cp)) q = skip_run_separators(m, after);
      break;
    }
    // A quote mark inside the stretch keeps it. Starting at a later filler of
    // the same run reaches the same end, so the first start past the last
    // quoted byte that still leaves two fillers deletes instead.
    std::size_t quoted_end = p;  // one past the last byte that differs from the text
    for (std::size_t i = q; i > p; --i) {
      if (m[i - 1] != r[i - 1]) {
        quoted_end = i;
        break;
      }
    }
    std::size_t j = 0;
    while (j < n && starts[j] < quoted_end) ++j;
    if (j < n && n - j >= 2) {
      // Moving p to q keeps the ranges ascending and disjoint, which the copy loop after the scan
      // relies on.
      ranges.emplace_back(starts[j], q);
      p = q;
    } else {
      // No start in this run qualifies; its last filler stands alone.
      p = starts[n - 1] > p ? starts[n - 1] : p + step;
    }
  }
  if (ranges.empty()) return r;
  std::string out;
  out.reserve(r.size());
  std::size_t at = 0;
  for (auto [from, to] : ranges) {
    out.append(r, at, from - at);
    at = to;
  }
  out.append(r, at, std::string::npos);
  return out;
}

// ---- labelled numbers ----

constexpr std::string_view kNumberLabels[] = {"电话号码", "手机号码", "联系电话", "手机号",   "电话",
                                              "号码",     "取件码",   "提货码",   "快递单号", "运单号"};

std::optional<char> numeral_digit(char32_t cp) {
  if (cp >= U'0' && cp <= U'9') return static_cast<char>(cp);
  if (cp == U'幺') return '1';
  if (cp == U'两') return '2';
  // The digit is a character, so '0' is nonzero and passes this test; only a NUL result means no
  // digit.
  if (const char d = chinese_digit(cp)) return d;
  return std::nullopt;
}

bool is_number_gap(char32_t cp) {
  return utf8::is_white_space(cp) || cp == U'-' || cp == U'\u00B7' || cp == U'\u2014' || cp == U'\uFF0D';
}

// The half-open byte range [start, end) of the transcript that digits will replace.
struct NumberField {
  std::size_t start;
  std::size_t end;
  std::string digits;
};

}  // namespace

// ---- description matching ----

bool is_description_separator(char32_t cp) {
  if (utf8::is_white_space(cp)) return true;
  switch (cp) {
    case U'，':
    case U',':
    case U'。':
    case U'.':
    case U';':
    case U'；':
    case U':':
    case U'：':
    case U'、':
    case U'!':
    case U'?':
    case U'！':
    case U'？': return true;
    default: return false;
  }
}

namespace detail {

// Builds three parallel arrays over the masked text without its separators: the byte, its offset
// in the source, and whether it begins a character. They are sized for the worst case and cut to n
// afterwards.
DescriptionIndex::DescriptionIndex(std::string_view text) : text_(text) {
  const std::string masked = text_outside_quotes(text);
  stripped_.resize(masked.size());
  origin_.resize(masked.size());
  char_start_.resize(masked.size());
  std::size_t n = 0;
  utf8::for_each(masked, [&](char32_t cp, std::size_t pos, std::size_t len) {
    if (is_description_separator(cp)) return;
    for (std::size_t i = 0; i < len; ++i) {
      stripped_[n] = masked[pos + i];
      origin_[n] = pos + i;
      char_start_[n] = i == 0;
      ++n;
    }
  });
  stripped_.resize(n);
  origin_.resize(n);
  char_start_.resize(n);
}

// Finds the description while ignoring separators on both sides, and succeeds only on exactly one
// match. For the text "ab, cd" and the description "abcd", the range is [0, 6), so it takes in the
// comma and space between.
Result<DescriptionRange> DescriptionIndex::find(std::string_view description) const {
  if (text_outside_quotes(description) != description) return fail(std::string(kNotPreserved));
  std::string core;
  core.reserve(description.size());
  utf8::for_each(description, [&](char32_t cp, std::size_t pos, std::size_t len) {
    if (!is_description_separator(cp)) core.append(description.substr(pos, len));
  });
  if (core.empty()) return fail(std::string(kNotPreserved));
  if (stripped_.empty()) return fail(std::string(kNotUnique));

  std::size_t found = 0;
  std::size_t at = 0;
  text_search::Pattern(core).for_each_match(stripped_, [&](std::size_t i) {
    // A byte match that begins inside a multi-byte character is not a real occurrence and is not
    // counted. The search stops at the second real one, as that already settles uniqueness.
    if (!char_start_[i]) return true;
    if (found++ == 0) at = i;
    return found < 2;
  });
  if (found != 1) return fail(std::string(kNotUnique));
  const DescriptionRange range{origin_[at], origin_[at + core.size() - 1] + 1};
  const std::string_view slice = text_.substr(range.start, range.end - range.start);
  // Removing separators can join text from both sides of a quoted stretch, so the source slice is
  // checked again for quotes.
  if (text_outside_quotes(slice) != slice) return fail(std::string(kNotPreserved));
  return range;
}

}  // namespace detail

Result<DescriptionRange> check_annotation_descriptions(std::string_view text, std::string_view description) {
  return detail::DescriptionIndex(text).find(description);
}

// Validates a whole draft and returns the first failure met. An unreadable draft, blank text or
// too many proposals fail before any description is looked at; a draft with no annotations passes.
Status check_annotations(std::string_view transcript, std::string_view draft_json) {
  auto draft = read_completion_draft(draft_json);
  if (!draft) return fail(std::string(kInvalidAnnotationOutput));
  if (utf8::trim(draft->text).empty() || draft->annotations.size() > kMaxProposals) {
    return fail(std::string(kInvalidAnnotationOutput));
  }
  if (draft->annotations.empty()) return {};
  const detail::DescriptionIndex in_transcript(transcript);
  const detail::DescriptionIndex in_text(draft->text);
  std::vector<DescriptionRange> taken;
  for (const auto& proposal : draft->annotations) {
    if (utf8::char_count(proposal.description) < 3) return fail(std::string(kNotPreserved));
    if (!is_valid_proposal_name(proposal.name)) return fail(std::string(kNotPreserved));
    // Any failure in the transcript, a repeated description included, is reported as not
    // preserved. Failures in the draft text keep their own error.
    if (!in_transcript.find(proposal.description)) return fail(std::string(kNotPreserved));
    auto range = in_text.find(proposal.description);
    if (!range) return fail(range.error());
    for (const auto& other : taken) {
      // Ranges are half-open, so [0, 6) and [6, 9) may touch without overlapping.
      if (range->start < other.end && other.start < range->end) return fail("annotation_descriptions_overlap");
    }
    taken.push_back(*range);
    const std::string_view after = std::string_view(draft->text).substr(range->end);
    // A bracketed title directly after the description is accepted only if it begins with this
    // proposal's own annotation text, so a draft that already carries the annotation still passes.
    if (after.starts_with("（《") && !after.starts_with(annotation_text(proposal))) {
      return fail("annotation_name_conflict");
    }
  }
  return {};
}

// ---- review ----

std::string review_refined_text(std::string_view transcript, std::string_view candidate) {
  // The marker has to go first: the spelling pass compares everything before the greeting with the
  // name, and "1. 小章" would not match 小章.
  std::string r = unwrap_single_item(transcript, std::string(candidate));
  r = remove_spelling_instruction(transcript, std::move(r));
  return remove_stuttered_fillers(transcript, r);
}

bool completion_allowed(std::string_view transcript) {
  // Lowercasing lets the English phrases match in any case, and phrases inside quotes do not block
  // completion. The trailing space in "not " keeps "note" from matching.
  const std::string lowered = unicode::to_lower(text_outside_quotes(transcript));
  return !contains_any(lowered,
                       {"不是",     "不要补",     "不补",   "只记",      "不确定", "电话号码", "身份证", "银行卡号",
                        "账号密码", "不要替我编", "叫什么", "知道吗",    "？",     "?",        "原样",   "逐字",
                        "not ",     "don't",      "do not", "uncertain", "what ",  "which "});
}

// Rewrites the number after each known label as bare digits and copies all other text unchanged.
// "电话是幺 3-8" becomes "电话是138".
std::string find_number_fields(std::string_view transcript) {
  struct Occurrence {
    std::size_t start;
    std::size_t length;
  };
  std::vector<Occurrence> occurrences;
  for (auto label : kNumberLabels) {
    for (std::size_t at = transcript.find(label); at != std::string_view::npos;
         at = transcript.find(label, at + label.size())) {
      occurrences.push_back({at, label.size()});
    }
  }
  if (occurrences.empty()) return std::string(transcript);
  // At the same start the longer label comes first, so 手机号码 beats 手机号. The watermark then skips
  // labels inside an accepted one, such as 号码 within 电话号码.
  std::stable_sort(occurrences.begin(), occurrences.end(), [](const Occurrence& a, const Occurrence& b) {
    return a.start != b.start ? a.start < b.start : a.length > b.length;
  });

  std::vector<NumberField> fields;
  std::size_t watermark = 0;
  for (const auto& occurrence : occurrences) {
    if (occurrence.start < watermark) continue;
    watermark = occurrence.start + occurrence.length;
    std::size_t pos = watermark;
    // Colons, white space and the linking words 为 and 是 are stepped over before the field starts,
    // so they survive in the output.
    while (auto c = char_at(transcript, pos)) {
      if (!utf8::is_white_space(c->cp) && c->cp != U':' && c->cp != U'：' && c->cp != U'为' && c->cp != U'是') break;
      pos += c->length;
    }
    NumberField field{pos, pos, {}};
    while (auto c = char_at(transcript, pos)) {
      if (auto digit = numeral_digit(c->cp)) {
        field.digits.push_back(*digit);
        pos += c->length;
        field.end = pos;
        continue;
      }
      if (!is_number_gap(c->cp)) break;
      std::size_t gap_end = pos;
      while (auto g = char_at(transcript, gap_end)) {
        if (!is_number_gap(g->cp)) break;
        gap_end += g->length;
      }
      auto next = char_at(transcript, gap_end);
      // A gap is crossed only when a digit follows it. Since end moves only past digits, a
      // trailing dash or space stays in the text, while gaps between digits disappear.
      if (!next || !numeral_digit(next->cp)) break;
      pos = gap_end;
    }
    if (!field.digits.empty()) fields.push_back(std::move(field));
  }

  std::stable_sort(fields.begin(), fields.end(),
                   [](const NumberField& a, const NumberField& b) { return a.start < b.start; });
  std::string out;
  out.reserve(transcript.size());
  std::size_t at = 0;
  for (const auto& field : fields) {
    if (field.start < at) continue;
    out.append(transcript.substr(at, field.start - at));
    out.append(field.digits);
    at = field.end;
  }
  out.append(transcript.substr(at));
  return out;
}

}  // namespace kiv
