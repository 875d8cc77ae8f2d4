// Checks of a refined text against its transcript: quotations, cancellations,
// supplements after a verbatim quotation, day references, numbered layout.
#include <algorithm>
#include <span>

#include "core/base/aho_corasick.hpp"
#include "core/base/text_search.hpp"
#include "core/base/utf8.hpp"
#include "core/writing/writing.hpp"

namespace kiv {

namespace {

struct QuotePair {
  std::string_view open;
  std::string_view close;
};
constexpr QuotePair kQuotePairs[] = {
    {"\u201C", "\u201D"}, {"\u300C", "\u300D"}, {"\u300E", "\u300F"}, {"\"", "\""}, {"`", "`"}};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
  for (auto w : words) {
    if (contains(text, w)) return true;
  }
  return false;
}

constexpr std::string_view kCancellationWords[] = {"取消", "不", "别", "勿", "无需", "无须", "省略", "跳过"};
constexpr std::string_view kCorrectionWords[] = {"不对", "不是", "改成", "改为", "说反", "调整到", "调整为"};
constexpr std::string_view kWeekday1[] = {"星期一", "周一"};
constexpr std::string_view kWeekday2[] = {"星期二", "周二"};
constexpr std::string_view kWeekday3[] = {"星期三", "周三"};
constexpr std::string_view kWeekday4[] = {"星期四", "周四"};
constexpr std::string_view kWeekday5[] = {"星期五", "周五"};
constexpr std::string_view kWeekday6[] = {"星期六", "周六"};
constexpr std::string_view kWeekday7[] = {"星期日", "星期天", "周日", "周天"};
constexpr std::span<const std::string_view> kWeekdayGroups[] = {kWeekday1, kWeekday2, kWeekday3, kWeekday4,
                                                                kWeekday5, kWeekday6, kWeekday7};
constexpr std::string_view kDayWords[] = {"今天", "明天", "后天", "下周", "下个月"};

bool is_tail_trim_char(char32_t cp) {
  if (utf8::is_white_space(cp)) return true;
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

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

// The suffixes of one text trimmed of white space, ASCII punctuation and the
// common full-width marks at both ends, without walking the same run twice:
// a text of many quotations followed by a long run of marks would otherwise
// cost the product of the two. The forward runs are remembered position by
// position; the backward walk of a suffix is the backward walk of the whole
// text up to the step that would reach the suffix's start.
class SuffixTrim {
 public:
  explicit SuffixTrim(std::string_view text) : text_(text) {
    std::size_t end = text.size();
    while (end > 0) {
      std::size_t s = end - 1;
      while (s > 0 && is_continuation(text[s]) && end - s < 4) --s;
      steps_.push_back({end, s});
      auto d = utf8::decode(text, s);
      if (!d || s + d->length != end || !is_tail_trim_char(d->cp)) break;
      end = s;
    }
  }

  // text.substr(from), trimmed.
  std::string_view tail(std::size_t from) {
    const std::size_t start = forward_stop(from);
    if (start >= text_.size()) return {};
    // The steps agree with a walk bounded by `start` while the character
    // they reach begins after it.
    auto step = std::partition_point(steps_.begin(), steps_.end(), [&](const Step& s) { return s.reached > start; });
    if (step == steps_.end()) return text_.substr(start, steps_.back().end - start);
    std::size_t end = step->end;
    while (end > start) {
      std::size_t s = end - 1;
      while (s > start && is_continuation(text_[s]) && end - s < 4) --s;
      auto d = utf8::decode(text_, s);
      if (!d || s + d->length != end || !is_tail_trim_char(d->cp)) break;
      end = s;
    }
    return text_.substr(start, end - start);
  }

 private:
  struct Step {
    std::size_t end;      // the end before the step
    std::size_t reached;  // the character start the step decodes
  };

  std::size_t forward_stop(std::size_t from) {
    if (forward_.empty()) forward_.assign(text_.size() + 1, kUnknown);
    forward_[text_.size()] = text_.size();
    path_.clear();
    std::size_t p = from;
    while (forward_[p] == kUnknown) {
      auto d = utf8::decode(text_, p);
      if (!d || !is_tail_trim_char(d->cp)) {
        forward_[p] = p;
        break;
      }
      path_.push_back(p);
      p += d->length;
    }
    for (std::size_t q : path_) forward_[q] = forward_[p];
    return forward_[from];
  }

  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  std::string_view text_;
  std::vector<Step> steps_;
  std::vector<std::size_t> forward_;
  std::vector<std::size_t> path_;
};

// Where each non-empty quotation's content first occurs in `refined` (npos
// when it does not), in the order of `quotes`; one pass over `refined` for
// all of them.
std::vector<std::size_t> first_occurrences(std::span<const QuotedStretch> quotes, std::string_view refined) {
  std::vector<std::string> contents;
  for (const auto& q : quotes) {
    if (!q.content.empty()) contents.emplace_back(q.content);
  }
  if (auto ac = AhoCorasick::build(contents)) return ac->first_occurrences(refined);
  // Only past the automaton's 32-bit numbering: search one by one.
  std::vector<std::size_t> found;
  for (const auto& c : contents) found.push_back(text_search::find(refined, c));
  return found;
}

bool day_references_kept(std::string_view transcript, std::string_view refined) {
  for (auto group : kWeekdayGroups) {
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
  std::ranges::sort(codes);
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
}

// Leading ASCII digits followed by ". ", ") " or "、".
bool starts_with_list_marker(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == 0) return false;
  const std::string_view rest = line.substr(i);
  return rest.starts_with(". ") || rest.starts_with(") ") || rest.starts_with("、");
}

}  // namespace

std::vector<QuotedStretch> quoted_stretches(std::string_view text) {
  std::vector<QuotedStretch> out;
  for (const auto& pair : kQuotePairs) {
    std::size_t pos = 0;
    while (true) {
      const std::size_t open = text.find(pair.open, pos);
      if (open == std::string_view::npos) break;
      const std::size_t content_start = open + pair.open.size();
      const std::size_t close = text.find(pair.close, content_start);
      if (close == std::string_view::npos) break;
      pos = close + pair.close.size();
      out.push_back({text.substr(content_start, close - content_start), pos});
    }
  }
  return out;
}

std::vector<std::string> check_writing_constraints(std::string_view transcript, std::string_view refined) {
  std::vector<std::string> codes;
  if (contains(transcript, "取消") && !contains_any(refined, kCancellationWords)) {
    codes.emplace_back("cancellation_constraint_missing");
  }
  const bool verbatim = contains(transcript, "原样");
  const std::vector<QuotedStretch> quotes = quoted_stretches(transcript);
  const std::vector<std::size_t> first = first_occurrences(quotes, refined);
  SuffixTrim transcript_tails(transcript);
  SuffixTrim refined_tails(refined);
  std::size_t next = 0;
  for (const auto& q : quotes) {
    if (q.content.empty()) continue;
    const std::size_t found = first[next++];
    if (found == std::string_view::npos) codes.emplace_back("protected_quote_changed");
    if (!verbatim) continue;
    const std::string_view tail = transcript_tails.tail(q.after);
    if (tail.empty() || tail == "引用结束" || tail == "引号结束") continue;
    if (found == std::string_view::npos) continue;
    if (refined_tails.tail(found + q.content.size()).empty()) codes.emplace_back("outside_quote_text_missing");
  }
  if (!contains_any(transcript, kCorrectionWords) && !day_references_kept(transcript, refined)) {
    codes.emplace_back("time_reference_missing");
  }
  sort_unique(codes);
  return codes;
}

std::vector<std::string> check_layout(const WritingPlan& plan, std::string_view transcript, std::string_view refined) {
  std::vector<std::string> codes = check_writing_constraints(transcript, refined);
  if (plan.scene == Scene::tasks && plan.layout == Layout::numbered && is_multi_step(transcript)) {
    std::size_t numbered_lines = 0;
    std::size_t pos = 0;
    while (pos <= refined.size()) {
      std::size_t end = refined.find('\n', pos);
      if (end == std::string_view::npos) end = refined.size();
      if (starts_with_list_marker(utf8::trim_start(refined.substr(pos, end - pos)))) ++numbered_lines;
      pos = end + 1;
    }
    if (numbered_lines <= 2) codes.emplace_back("numbered_layout_missing");
  }
  return codes;
}

}  // namespace kiv
