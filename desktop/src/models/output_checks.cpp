#include "models/output_checks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "core/base/aho_corasick.hpp"
#include "core/base/text_ops.hpp"
#include "core/base/text_search.hpp"
#include "core/base/unicode.hpp"
#include "core/base/utf8.hpp"
#include "core/completion/semantic.hpp"
#include "core/completion/spelling.hpp"
#include "core/writing/writing.hpp"

namespace kiv {

namespace {

using Words = std::span<const std::string_view>;

constexpr std::string_view kCorrectionWords[] = {"不对", "改成", "改为", "不是"};
constexpr std::string_view kOtherWorkWords[] = {"另一本", "另一部", "另一个"};
constexpr std::string_view kNegationWords[] = {"不是", "并非", "不叫", "不是指"};
constexpr std::string_view kOrganisationWords[] = {"公司", "机构", "软件", "工具", "产品"};
constexpr std::string_view kIdentifierExemptions[] = {"改成", "改为", "不是", "原样"};
constexpr std::string_view kFactWords[] = {"作者", "导演", "演员", "创办人", "年份", "出生于"};
constexpr std::string_view kCommandPrefixes[] = {"帮我记录", "帮我记下", "帮我记", "帮我列一下", "帮我列",
                                                 "记录",     "记下",     "记",     "列出",       "列一下"};
constexpr std::string_view kWishes[] = {"想看的", "想读的", "要看的", "要读的"};
constexpr std::string_view kGenericObjects[] = {"书",   "书籍", "小说",   "电影",  "歌曲",
                                                "作品", "清单", "动画片", "电视剧"};
constexpr std::string_view kMentionMarkers[] = {"那本", "那部", "那首", "那个", "一本",
                                                "一部", "小说", "电影", "剧集", "歌曲"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, Words words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

bool in_set(char32_t cp, std::u32string_view set) { return set.find(cp) != std::u32string_view::npos; }

// Splits at every character of `separators`; empty pieces are kept. ASCII
// bytes skip the decoder: answers are long and mostly ASCII or CJK.
std::vector<std::string_view> split_at(std::string_view text, std::u32string_view separators, bool white_space) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t len = 1;
    bool split = false;
    if (byte < 0x80) {
      split = in_set(byte, separators) || (white_space && utf8::is_white_space(byte));
    } else {
      const auto d = utf8::decode(text, at);
      const char32_t cp = d ? d->cp : char32_t{0xFFFD};  // a malformed byte reads as U+FFFD
      if (d) len = d->length;
      split = in_set(cp, separators) || (white_space && utf8::is_white_space(cp));
    }
    if (split) {
      pieces.push_back(text.substr(start, at - start));
      start = at + len;
    }
    at += len;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// The text with every occurrence of `part` removed, from the left; pieces
// that meet after a removal are not searched again.
std::string erased(std::string_view text, std::string_view part) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found = text.find(part); found != std::string_view::npos; found = text.find(part, at)) {
    out.append(text, at, found - at);
    at = found + part.size();
  }
  out.append(text.substr(at));
  return out;
}

// Which of `wanted` occur in `text`: one pass over the text for all of them,
// so many patterns against a long answer cost the sum of the lengths, not
// their product.
std::vector<bool> occurs_in(std::span<const std::string> wanted, std::string_view text) {
  std::vector<bool> found(wanted.size());
  if (auto ac = AhoCorasick::build(wanted)) {
    const std::vector<std::size_t> first = ac->first_occurrences(text);
    for (std::size_t i = 0; i < wanted.size(); ++i) found[i] = first[i] != std::string_view::npos;
  } else {  // only past the automaton's 32-bit numbering
    for (std::size_t i = 0; i < wanted.size(); ++i)
      found[i] = text_search::find(text, wanted[i]) != std::string_view::npos;
  }
  return found;
}

// True when some text of `wanted` does not occur in `text`.
bool any_missing(std::vector<std::string> wanted, std::string_view text) {
  std::erase_if(wanted, [](const std::string& w) { return w.empty(); });  // the empty text occurs everywhere
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (wanted.empty()) return false;
  const std::vector<bool> found = occurs_in(wanted, text);
  return std::find(found.begin(), found.end(), false) != found.end();
}

// A set of non-zero 64-bit keys with open addressing: the trigram sets below
// hold one key per character of an answer, and node-based sets cost an
// allocation each.
class KeySet {
 public:
  explicit KeySet(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < 2 * count) capacity *= 2;
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
  }
  void insert(std::uint64_t key) {
    std::size_t i = slot(key);
    while (slots_[i] != 0 && slots_[i] != key) i = (i + 1) & mask_;
    slots_[i] = key;
  }
  // The slot holding `key`, or npos.
  std::size_t find(std::uint64_t key) const {
    for (std::size_t i = slot(key); slots_[i] != 0; i = (i + 1) & mask_) {
      if (slots_[i] == key) return i;
    }
    return npos;
  }
  std::size_t capacity() const { return slots_.size(); }
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  std::size_t slot(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  std::vector<std::uint64_t> slots_;
  std::size_t mask_;
};

// The runs of three consecutive characters of a text, each packed into one
// non-zero key (scalar values take 21 bits; malformed bytes read as U+FFFD).
std::vector<std::uint64_t> trigrams(std::string_view text) {
  std::vector<std::uint64_t> keys;
  std::uint64_t window = 0;
  std::size_t seen = 0;
  utf8::for_each(text, [&](char32_t cp, std::size_t, std::size_t) {
    window = ((window << 21) | cp) & ((std::uint64_t{1} << 63) - 1);
    if (++seen >= 3) keys.push_back(window + 1);
  });
  return keys;
}

// For each part, whether it shares a run of three or more characters with
// `text` (longest_shared_run(part, text) > 2), for all parts in one pass over
// the text.
std::vector<bool> shares_three_chars(std::span<const std::string_view> parts, std::string_view text) {
  std::vector<std::vector<std::uint64_t>> keys;
  std::size_t total = 0;
  for (auto part : parts) {
    keys.push_back(trigrams(part));
    total += keys.back().size();
  }
  std::vector<bool> shares(parts.size(), false);
  if (total == 0) return shares;
  KeySet wanted(total);
  for (const auto& k : keys) {
    for (auto key : k) wanted.insert(key);
  }
  std::vector<bool> found(wanted.capacity(), false);  // by slot
  std::uint64_t window = 0;
  std::size_t seen = 0;
  utf8::for_each(text, [&](char32_t cp, std::size_t, std::size_t) {
    window = ((window << 21) | cp) & ((std::uint64_t{1} << 63) - 1);
    if (++seen < 3) return;
    if (const std::size_t i = wanted.find(window + 1); i != KeySet::npos) found[i] = true;
  });
  for (std::size_t i = 0; i < parts.size(); ++i) {
    shares[i] = std::any_of(keys[i].begin(), keys[i].end(), [&](std::uint64_t key) { return found[wanted.find(key)]; });
  }
  return shares;
}

std::string_view trim_set(std::string_view text, std::u32string_view set) {
  auto is_trimmed = [&](char32_t cp) { return utf8::is_white_space(cp) || in_set(cp, set); };
  while (!text.empty()) {
    auto d = utf8::decode(text, 0);
    if (!d || !is_trimmed(d->cp)) break;
    text.remove_prefix(d->length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto d = utf8::decode(text, start);
    if (!d || !is_trimmed(d->cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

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
  std::string_view rest = clause;
  while (rest.starts_with("请") || rest.starts_with("先")) rest.remove_prefix(3);
  std::string_view prefix;
  if (!starts_with_any(rest, kCommandPrefixes, &prefix)) return false;
  rest.remove_prefix(prefix.size());
  if (rest.empty()) return false;
  constexpr std::u32string_view kCounting = U"一二两三四五六七八九十几些本部首个种";
  while (!rest.empty()) {
    auto d = utf8::decode(rest, 0);
    if (!d || !((d->cp >= U'0' && d->cp <= U'9') || in_set(d->cp, kCounting))) break;
    rest.remove_prefix(d->length);
  }
  if (rest.empty()) return false;
  for (auto wish : kWishes) {
    if (rest.starts_with(wish)) {
      rest.remove_prefix(wish.size());
      break;
    }
  }
  return std::find(std::begin(kGenericObjects), std::end(kGenericObjects), rest) != std::end(kGenericObjects);
}

// The clause with every 《…》 span dropped (an unclosed 《 drops the rest, a
// lone 》 is dropped), trimmed.
std::string without_titles(std::string_view clause) {
  std::string out;
  std::size_t at = 0;
  std::size_t open = clause.find("《");
  while (at < clause.size()) {
    // The first opening mark at or after `at`, searched again only once
    // passed: a clause of lone closing marks would otherwise rescan it whole
    // for each one.
    if (open != std::string_view::npos && open < at) open = clause.find("《", at);
    std::size_t close = clause.find("》", at);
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
    std::size_t end = clause.find("》", open + 3);
    if (end == std::string_view::npos) break;
    at = end + 3;
  }
  return std::string(utf8::trim(out));
}

std::optional<std::string> mention_of(std::string_view clause) {
  std::string c = without_titles(clause);
  if (utf8::char_count(c) >= 6 && is_generic_reference(c)) return std::nullopt;
  std::string reduced;
  utf8::for_each(c, [&](char32_t cp, std::size_t at, std::size_t len) {
    if (!utf8::is_white_space(cp) && cp != U',' && cp != U'，' && cp != U'、') reduced.append(c, at, len);
  });
  for (auto w : {"那个", "这个", "吗", "呢", "额"}) reduced = erased(reduced, w);
  if (reduced.empty() || !contains_any(c, kMentionMarkers)) return std::nullopt;
  return c;
}

void check_greeting(std::string_view transcript, std::string_view text, std::vector<std::string>& issues) {
  json::Value evidence = extract_spelling_evidence(transcript);
  if (!evidence.is_array()) return;
  // The name before the greeting, looked up once for all records.
  bool looked_up = false;
  bool greeting_found = false;
  std::string_view greeted;
  for (const auto& record : evidence) {
    if (!record.is_object()) continue;
    auto name = record.find("expected_greeting_name");
    if (name == record.end() || !name->is_string()) continue;
    if (!looked_up) {
      looked_up = true;
      std::size_t at = text.find("你好");
      if (at == std::string_view::npos) at = text.find("您好");
      greeting_found = at != std::string_view::npos;
      if (greeting_found) greeted = trim_set(text.substr(0, at), U"：:，,。.!！");
    }
    if (!greeting_found || greeted != name->get_ref<const std::string&>()) {
      issues.emplace_back("explicit_greeting_spelling_missing");
    }
  }
}

// The transcript's first clause when the check of its presence applies: the
// review changes the transcript, the clause has six characters or more and
// the transcript corrects nothing.
std::optional<std::string_view> leading_clause(std::string_view transcript) {
  if (review_refined_text(transcript, transcript) == transcript) return std::nullopt;
  std::string_view clause = transcript;
  utf8::for_each(transcript, [&](char32_t cp, std::size_t at, std::size_t) {
    if ((cp == U',' || cp == U'，' || cp == U'。') && clause.size() == transcript.size())
      clause = transcript.substr(0, at);
  });
  if (utf8::char_count(clause) < 6 || contains_any(transcript, kCorrectionWords)) return std::nullopt;
  return clause;
}

void check_identifiers(std::string_view transcript, std::string_view text, std::vector<std::string>& issues) {
  if (!contains_any(transcript, kOrganisationWords) || contains_any(transcript, kIdentifierExemptions)) return;
  auto is_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  std::vector<std::string> wanted;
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
    if (run.size() >= 2 && has_capital) {
      std::string& lowered = wanted.emplace_back(run);
      for (char& c : lowered) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    at = end;
  }
  if (!wanted.empty() && any_missing(std::move(wanted), unicode::to_lower(text))) {
    issues.emplace_back("explicit_entity_identifier_missing");
  }
}

void check_completion_facts(std::string_view transcript, std::string_view text, std::vector<std::string>& issues) {
  for (auto w : kFactWords) {
    if (contains(text, w) && !contains(transcript, w)) issues.emplace_back("completion_added_unsupported_fact");
  }
  if (!contains(text, "·")) return;  // no piece holds a dotted name
  std::vector<std::string> bare_pieces;
  for (std::string_view piece : split_at(text, U"，。；：:、()（）[]【】", true)) {
    if (contains(piece, "·")) bare_pieces.push_back(erased(piece, "·"));
  }
  if (!bare_pieces.empty() && any_missing(std::move(bare_pieces), erased(transcript, "·"))) {
    issues.emplace_back("completion_added_unsupported_fact");
  }
}

void check_titles(std::string_view transcript, std::string_view text, std::vector<std::string>& issues) {
  std::vector<std::string> titles;
  std::size_t at = 0;
  for (;;) {
    std::size_t open = text.find("《", at);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find("》", open + 3);
    if (close == std::string_view::npos) break;
    std::string_view title = text.substr(open + 3, close - open - 3);
    if (!title.empty()) titles.push_back(normalize_digits(title));
    at = close + 3;
  }
  if (!titles.empty() && any_missing(std::move(titles), normalize_digits(transcript))) {
    issues.emplace_back("unrequested_work_title");
  }
}

}  // namespace

std::vector<std::string> work_title_mentions(std::string_view text) {
  std::vector<std::string> mentions;
  for (std::string_view sentence : split_at(text, U"。！!？?；;\n", false)) {
    if (sentence.empty()) continue;  // a run of marks: nothing to split
    for (std::string_view clause : split_at(sentence, U"，,：:", false)) {
      if (clause.empty()) continue;
      if (auto m = mention_of(clause)) mentions.push_back(std::move(*m));
    }
  }
  return mentions;
}

std::optional<std::vector<std::string>> check_refined_output(const RefinementRequest& request, std::string_view text,
                                                             bool semantic_effective, bool completion_effective,
                                                             std::stop_token stop) {
  const std::string_view transcript = request.transcript;
  std::vector<std::string> issues = check_layout(request.plan, transcript, text);
  if (stop.stop_requested()) return std::nullopt;
  check_greeting(transcript, text, issues);
  if (stop.stop_requested()) return std::nullopt;
  // The described works and the leading clause must each share a run of
  // three characters with the text.
  const std::vector<std::string> mentions = work_title_mentions(transcript);
  std::vector<std::string_view> parts(mentions.begin(), mentions.end());
  const std::optional<std::string_view> clause = leading_clause(transcript);
  if (clause) parts.push_back(*clause);
  if (stop.stop_requested()) return std::nullopt;
  const std::vector<bool> shared = shares_three_chars(parts, text);
  for (std::size_t i = 0; i < mentions.size(); ++i) {
    if (!shared[i]) issues.emplace_back("completion_description_missing");
  }
  if (clause && !shared.back()) issues.emplace_back("dictation_leading_clause_missing");
  if (semantic_effective) {
    if (contains(transcript, "不是") && contains_any(transcript, kOtherWorkWords) &&
        !contains_any(text, kNegationWords)) {
      issues.emplace_back("entity_exclusion_missing");
    }
    if (stop.stop_requested()) return std::nullopt;
    check_identifiers(transcript, text, issues);
    if (stop.stop_requested()) return std::nullopt;
    if (completion_effective) check_completion_facts(transcript, text, issues);
    if (stop.stop_requested()) return std::nullopt;
    check_titles(transcript, text, issues);
  }
  if (stop.stop_requested()) return std::nullopt;
  std::sort(issues.begin(), issues.end());
  issues.erase(std::unique(issues.begin(), issues.end()), issues.end());
  return issues;
}

}  // namespace kiv
