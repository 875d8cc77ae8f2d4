/*
 * Turns two JSON answers into edits of a dictated text. parse_annotation_output reads the first
 * one into a draft, cleans the names, falls back to the transcript when the text holds words
 * nobody spoke, settles the modes and has check_annotations judge the result. review_completion
 * then matches the second answer's verdicts to the draft's proposals by description and places the
 * names both sides agree on. All edits are collected against the unchanged text and applied at the
 * end, so a failure returns a code and no half-edited text. Offsets are byte offsets into UTF-8
 * throughout.
 */
#include "core/completion/completion.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/base/json.hpp"
#include "core/base/text_search.hpp"
#include "core/base/unicode.hpp"
#include "core/base/utf8.hpp"
#include "core/completion/semantic_index.hpp"
#include "core/writing/writing.hpp"

namespace kiv {

namespace {

using text_search::char_at;
using text_search::char_before;

constexpr std::string_view kOpenTitle = "《";
constexpr std::string_view kCloseTitle = "》";
// Counted in characters, not bytes, for proposed names and for the verifier's names alike.
constexpr std::size_t kMaxNameChars = 160;
constexpr std::size_t kMaxResolutionNames = 4;

// Matched as substrings. 保留这段描述 also opens both title instructions below, so a transcript that
// holds an instruction outside quotes passes the wants_description_kept test in
// strip_title_instructions.
constexpr std::string_view kKeepPhrases[] = {"保留描述", "保留原描述", "保留这段描述", "保留剧情", "保留原话"};
constexpr std::string_view kTitleInstructions[] = {"保留这段描述，在后面加上片名", "保留这段描述，在后面加上书名"};
// A description holding one of these is annotated and not replaced, because a replacement would
// delete the word: 可能 in 可能想看那部电影 would vanish.
constexpr std::string_view kHedgeWords[] = {"周末", "明天", "不要", "不能", "不确定", "可能", "我觉得"};
// object_span takes the first entry that has something after it, so the order decides when a
// description holds several of these.
constexpr std::string_view kRolePhrases[] = {"主演的",   "出演的", "演的", "导演的", "执导的", "拍的",  "作者写的",
                                             "编剧写的", "写过的", "写的", "所著的", "著的",   "作者的"};

std::unexpected<std::string> issue(std::string_view code) { return fail(std::string(code)); }

// One JSON object, nothing but JSON white space around it.
Result<json::Document> read_object(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return fail(doc.error());
  // The parser allows only space, tab, CR and LF around the value.
  if (!doc->root().is_object()) return fail("expected a JSON object");
  return doc;
}

// Errors stay in the reader. Callers may ignore a nullopt, as their finish() call then fails. The
// ok() test keeps an earlier error, such as a missing key, from being overwritten by a complaint
// about the value.
std::optional<ProposalKind> read_kind(json::Reader& r) {
  const std::string w = r.string("kind");
  if (!r.ok()) return std::nullopt;
  auto kind = parse_proposal_kind(w);
  if (!kind) r.set_error("invalid value for `kind`: " + w);
  return kind;
}

// for_each reports malformed bytes as U+FFFD, so they do not count as control characters here.
bool has_control_char(std::string_view text) {
  bool found = false;
  utf8::for_each(text, [&](char32_t cp, std::size_t, std::size_t) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) found = true;
  });
  return found;
}

std::string display_name(const CompletionProposal& p) {
  if (p.kind == ProposalKind::work) return std::string(kOpenTitle) + p.name + std::string(kCloseTitle);
  return p.name;
}

// Each title of a text: the part after a 《 up to the first 》 before the next 《.
template <class Fn>
void for_each_title(std::string_view text, Fn&& fn) {
  // fn returns false to stop the walk. In 《a《b》 only b is reported, since the piece after the
  // first 《 ends at the next one without a 》. Unclosed titles and an empty 《》 are passed over.
  std::size_t at = text_search::find(text, kOpenTitle);
  while (at != std::string_view::npos) {
    const std::size_t begin = at + kOpenTitle.size();
    const std::size_t next = text_search::find(text, kOpenTitle, begin);
    const std::string_view piece =
        text.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    if (const std::size_t close = piece.find(kCloseTitle); close != std::string_view::npos && close > 0) {
      if (!fn(piece.substr(0, close))) return;
    }
    at = next;
  }
}

// A few searches run one by one; many share one index of the spoken text.
class SpokenForm {
 public:
  explicit SpokenForm(std::string_view transcript) : form_(comparison_form(transcript)) {}
  bool contains(std::string_view pattern) {
    // An empty pattern counts as spoken, so a title made only of punctuation is not held against
    // the text.
    if (pattern.empty()) return true;
    // The first eight searches scan form_ directly; the ninth builds the index, which serves all
    // later ones.
    if (++searches_ <= kDirectSearches) return text_search::Pattern(pattern).found_in(form_);
    if (!index_) index_.emplace(form_);
    return index_->contains(pattern);
  }

 private:
  static constexpr int kDirectSearches = 8;
  // Set once by the constructor and never changed, so the direct searches and the late-built index
  // see the same text.
  std::string form_;
  int searches_ = 0;
  std::optional<text_search::SubstringIndex> index_;
};

// The model wrote something the speaker never said: a title, or a proposed name.
bool holds_unspoken_words(std::string_view transcript, std::string_view text, const CompletionDraft& draft) {
  // True in three cases: a title in the text was not spoken, an unspoken proposed name appears in
  // the text, or a description cannot be located in it. The caller then discards the text and uses
  // the transcript.
  SpokenForm spoken(transcript);
  bool unspoken = false;
  for_each_title(text, [&](std::string_view title) {
    if (!spoken.contains(comparison_form(title))) unspoken = true;
    return !unspoken;
  });
  if (unspoken) return true;
  if (draft.annotations.empty()) return false;
  const std::string written = comparison_form(text);
  for (const auto& p : draft.annotations) {
    const std::string name = comparison_form(p.name);
    // A proposed name the speaker did say may stand in the text; only unspoken ones count.
    if (!spoken.contains(name) && text_search::Pattern(name).found_in(written)) return true;
  }
  const detail::DescriptionIndex in_text(text);
  for (const auto& p : draft.annotations) {
    if (!in_text.find(p.description)) return true;
  }
  return false;
}

std::string lower_form_char(char32_t cp) {
  // These ideographs have no case, so the mapping is skipped. Other characters may grow: İ becomes
  // i followed by U+0307.
  if (cp >= 0x4E00 && cp <= 0x9FFF) return utf8::encode(cp);
  return unicode::lower_char(cp);
}

}  // namespace

std::string_view word(ProposalKind v) { return v == ProposalKind::work ? "work" : "term"; }
std::string_view word(ProposalMode v) { return v == ProposalMode::replace ? "replace" : "annotate"; }

// Exact and case-sensitive, the reverse of word(): "Work" gives nullopt.
std::optional<ProposalKind> parse_proposal_kind(std::string_view w) {
  if (w == "work") return ProposalKind::work;
  if (w == "term") return ProposalKind::term;
  return std::nullopt;
}

std::optional<ProposalMode> parse_proposal_mode(std::string_view w) {
  if (w == "replace") return ProposalMode::replace;
  if (w == "annotate") return ProposalMode::annotate;
  return std::nullopt;
}

// The reader gathers errors while the fields are taken, and finish() reports them. A partly filled
// proposal can therefore exist for a moment, but it is never pushed.
Result<CompletionDraft> read_completion_draft(std::string_view json_text) {
  auto doc = read_object(json_text);
  if (!doc) return fail(doc.error());
  json::Reader r(*doc, doc->root(), json::Unknown::refuse);
  CompletionDraft draft;
  draft.text = r.string("text");
  const json::Value& list = r.array("annotations");
  if (r.ok()) {
    // Limits only the memory reserved up front, not the number of proposals;
    // parse_annotation_output enforces kMaxProposals.
    draft.annotations.reserve(std::min<std::size_t>(list.size(), 1024));
    for (const auto& element : list) {
      json::Reader p = r.nested(element, json::Unknown::refuse);
      CompletionProposal proposal;
      proposal.description = p.string("description");
      proposal.name = p.string("name");
      if (auto kind = read_kind(p)) proposal.kind = *kind;
      // A missing mode leaves the default, annotate, in place.
      if (auto mode = p.opt_string("mode")) {
        if (auto m = parse_proposal_mode(*mode)) {
          proposal.mode = *m;
        } else {
          p.set_error("invalid value for `mode`: " + *mode);
        }
      }
      if (auto s = p.finish(); !s) return fail(s.error());
      draft.annotations.push_back(std::move(proposal));
    }
  }
  if (auto s = r.finish(); !s) return fail(s.error());
  return draft;
}

// Writes the mode even when it is the default, so reading the result back gives an equal draft.
std::string write_completion_draft(const CompletionDraft& draft) {
  json::Ordered out = json::Ordered::object();
  out["text"] = draft.text;
  json::Ordered list = json::Ordered::array();
  for (const auto& p : draft.annotations) {
    json::Ordered item = json::Ordered::object();
    item["description"] = p.description;
    item["name"] = p.name;
    item["kind"] = std::string(word(p.kind));
    item["mode"] = std::string(word(p.mode));
    list.push_back(std::move(item));
  }
  out["annotations"] = std::move(list);
  return json::write(out);
}

// Makes spellings comparable: "Star-Sea" and "star sea" both become "starsea", and 《星海 2》！ becomes
// 星海2. Text without letters or digits gives an empty string, which callers must handle.
std::string comparison_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8::for_each(text, [&](char32_t cp, std::size_t, std::size_t len) {
    if (cp < 0x80) {
      const char c = static_cast<char>(cp);
      if (c >= 'A' && c <= 'Z') {
        out.push_back(static_cast<char>(c - 'A' + 'a'));
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        out.push_back(c);
      }
      return;
    }
    if (cp == 0xFFFD && len == 1) return;  // a malformed byte is no letter
    if (unicode::is_alphabetic(cp) || unicode::is_numeric(cp)) {
      out += lower_form_char(cp);
    }
  });
  return out;
}

// Quoted stretches are masked first, so someone else's quoted 保留原话 is not taken as a request.
bool wants_description_kept(std::string_view text) {
  const std::string masked = text_outside_quotes(text);
  for (auto phrase : kKeepPhrases) {
    if (text_search::find(masked, phrase) != std::string::npos) return true;
  }
  return false;
}

bool stands_as_clause(std::string_view text, std::size_t start, std::size_t length) {
  // start is tested first so that the subtraction cannot wrap.
  if (start > text.size() || length > text.size() - start) return false;
  if (start > 0) {
    const char32_t before = *char_before(text, start);
    // A comma may come before the clause but not after it: a comma behind the phrase means the
    // sentence runs on.
    if (before != U'！' && before != U'，' && before != U'；' && before != U'？' && before != U'。' &&
        before != U'\n' && before != U',' && before != U';') {
      return false;
    }
  }
  if (auto after = char_at(text, start + length)) {
    const char32_t cp = after->cp;
    if (cp != U'。' && cp != U'！' && cp != U'？' && cp != U'；' && cp != U'\n' && cp != U';') return false;
  }
  return true;
}

std::string strip_title_instructions(std::string_view transcript, std::string_view text) {
  std::string current(text);
  if (!wants_description_kept(transcript)) return current;
  const std::string spoken = text_outside_quotes(transcript);
  // Each phrase works on the result of the one before, so its offsets are searched afresh in
  // `current`.
  for (auto phrase : kTitleInstructions) {
    bool said = false;
    for (std::size_t at = text_search::find(spoken, phrase); at != std::string::npos;
         at = text_search::find(spoken, phrase, at + 1)) {
      // The hit comes from the masked copy but is judged in the original, which relies on
      // text_outside_quotes keeping byte offsets.
      if (stands_as_clause(transcript, at, phrase.size())) {
        said = true;
        break;
      }
    }
    if (!said) continue;

    const std::string masked = text_outside_quotes(current);
    struct Cut {
      std::size_t from, to;
      bool full_stop;
    };
    std::vector<Cut> cuts;
    for (std::size_t at = text_search::find(masked, phrase); at != std::string::npos;
         at = text_search::find(masked, phrase, at + 1)) {
      if (!stands_as_clause(current, at, phrase.size())) continue;
      // The cut takes in the closing mark and a comma before the phrase, then writes one 。 in the
      // comma's place: 电影，<phrase>。 becomes 电影。 After A。<phrase>！ the first 。 stays and none is
      // added. A newline behind the phrase is left alone.
      Cut cut{at, at + phrase.size(), false};
      if (auto after = char_at(current, cut.to)) {
        const char32_t cp = after->cp;
        if (cp == U'。' || cp == U'！' || cp == U'？' || cp == U'；' || cp == U';') cut.to += after->length;
      }
      if (auto before = char_before(current, at); before && (*before == U'，' || *before == U',')) {
        // The comma takes three bytes when full-width and one when ASCII.
        cut.from -= utf8::encode(*before).size();
        cut.full_stop = true;
      }
      cuts.push_back(cut);
    }
    // Removed from the last to the first; the stretches never overlap, so
    // the text is rebuilt in one pass.
    std::string out;
    out.reserve(current.size());
    std::size_t at = 0;
    for (const auto& cut : cuts) {
      // Keeps the unsigned subtraction below from wrapping.
      if (cut.from < at) continue;
      out.append(current, at, cut.from - at);
      if (cut.full_stop) out += "。";
      at = cut.to;
    }
    out.append(current, at, std::string::npos);
    current = std::move(out);
  }
  return current;
}

bool is_valid_proposal_name(std::string_view name) {
  // Trimming must change nothing, so white space at either end fails the name.
  if (name.empty() || utf8::trim(name).size() != name.size()) return false;
  if (utf8::char_count(name) > kMaxNameChars || has_control_char(name)) return false;
  // display_name and annotation_text put these marks around names, so a name carrying its own
  // would make the inserted text ambiguous.
  for (std::string_view mark : {"《", "》", "（", "）", "(", ")", "{", "}"}) {
    if (name.find(mark) != std::string_view::npos) return false;
  }
  return true;
}

std::string annotation_text(const CompletionProposal& proposal) { return "（" + display_name(proposal) + "）"; }

// The order matters: names are cleaned before they are searched for, the text is chosen before
// instructions are stripped from it, and the check comes last so that it sees the draft as it will
// be returned.
Result<CompletionDraft> parse_annotation_output(std::string_view transcript, std::string_view output) {
  auto read = read_completion_draft(output);
  if (!read) return issue(kInvalidAnnotationOutput);
  CompletionDraft draft = std::move(*read);
  // More proposals than a draft may hold fail the final check whatever
  // happens in between; stop before the work that grows with their number.
  if (draft.annotations.size() > kMaxProposals) return issue(kInvalidAnnotationOutput);

  for (auto& p : draft.annotations) {
    std::string_view name = utf8::trim(p.name);
    if (name.empty()) return issue(kInvalidAnnotationOutput);
    // Only one pair comes off: 《《星海》》 keeps its inner marks, which the name rules refuse. A bare
    // 《》 leaves nothing and fails at once.
    if (name.size() >= kOpenTitle.size() + kCloseTitle.size() && name.starts_with(kOpenTitle) &&
        name.ends_with(kCloseTitle)) {
      name = name.substr(kOpenTitle.size(), name.size() - kOpenTitle.size() - kCloseTitle.size());
      if (name.empty()) return issue(kInvalidAnnotationOutput);
    }
    // name is a view into p.name, so it is copied out before p.name is overwritten.
    p.name = std::string(name);
  }

  // The transcript still contains any spoken title instruction, so the stripping has to follow
  // this fallback.
  if (holds_unspoken_words(transcript, draft.text, draft)) draft.text = std::string(transcript);
  draft.text = strip_title_instructions(transcript, draft.text);

  // A replace mode survives only for a lone proposal whose transcript holds no keep phrase.
  if ((wants_description_kept(transcript) && !draft.annotations.empty()) || draft.annotations.size() >= 2) {
    for (auto& p : draft.annotations) p.mode = ProposalMode::annotate;
  }
  if (auto checked = check_annotations(transcript, write_completion_draft(draft)); !checked) {
    return fail(checked.error());
  }
  return draft;
}

// ---- verifier review ----

Result<Review> read_review(std::string_view json_text) {
  auto doc = read_object(json_text);
  if (!doc) return fail(doc.error());
  json::Reader r(*doc, doc->root(), json::Unknown::refuse);
  Review review;
  const json::Value& list = r.array("resolutions");
  if (r.ok()) {
    review.resolutions.reserve(std::min<std::size_t>(list.size(), 1024));
    for (const auto& element : list) {
      json::Reader e = r.nested(element, json::Unknown::refuse);
      Resolution res;
      res.description = e.string("description");
      res.names = e.strings("names");
      if (auto kind = read_kind(e)) res.kind = *kind;
      res.unique = e.boolean("unique");
      res.identifying_only = e.boolean("identifying_only");
      // Unlike the two flags above, this key may be missing. It then counts as false, and
      // review_completion withholds the name.
      res.matches_all_clues = e.opt_boolean("matches_all_clues").value_or(false);
      if (auto s = e.finish(); !s) return fail(s.error());
      review.resolutions.push_back(std::move(res));
    }
  }
  if (auto s = r.finish(); !s) return fail(s.error());
  return review;
}

// In 张三主演的那部电影, bytes 0 to 27, 主演的 ends at byte 15, so the span is 15 to 27 and the actor's name
// survives a replacement. An invalid range comes back unchanged.
DescriptionRange object_span(std::string_view text, std::uint64_t start, std::uint64_t end) {
  if (start > end || end > text.size()) return {start, end};
  const std::string_view d = text.substr(start, end - start);
  for (auto phrase : kRolePhrases) {
    const std::size_t at = d.rfind(phrase);
    // A phrase that closes the description names nothing after it, so the next phrase is tried.
    if (at == std::string_view::npos || at + phrase.size() == d.size()) continue;
    const std::string_view rest = d.substr(at + phrase.size());
    // The first phrase with bytes behind it decides. If those are only white space, the whole
    // range is kept and no further phrase is tried.
    if (!utf8::trim(rest).empty()) return {start + at + phrase.size(), end};
    return {start, end};
  }
  return {start, end};
}

Result<ReviewOutcome> review_completion(std::string_view transcript, std::string_view text,
                                        const CompletionDraft& draft, std::string_view answer) {
  auto read = read_review(answer);
  if (!read) return issue(kInvalidCompletionReview);
  const Review& review = *read;
  // Equal counts, together with the refusal of repeated and unknown descriptions below, leave
  // exactly one verdict for each proposal.
  if (review.resolutions.size() != draft.annotations.size()) return issue(kCompletionReviewIncomplete);

  // The views in this set and in the map point into `draft` and `review`, both of which outlive
  // them.
  std::unordered_set<std::string_view> proposed;
  for (const auto& p : draft.annotations) proposed.insert(p.description);
  std::unordered_map<std::string_view, const Resolution*> verdicts;
  for (const auto& res : review.resolutions) {
    if (!verdicts.emplace(res.description, &res).second) return issue(kInvalidCompletionReview);
    if (!proposed.contains(res.description)) return issue(kInvalidCompletionReview);
    if (res.names.size() > kMaxResolutionNames) return issue(kInvalidCompletionReview);
    for (const auto& name : res.names) {
      // Brackets are allowed here because these names are only compared; the inserted spelling is
      // the proposal's.
      if (name.empty() || utf8::char_count(name) > kMaxNameChars || has_control_char(name)) {
        return issue(kInvalidCompletionReview);
      }
    }
  }

  // Offsets refer to the original `text`, whatever other edits are planned.
  struct Edit {
    std::size_t start, end;
    std::string replacement;
  };
  std::vector<Edit> edits;
  std::uint64_t withheld = 0;
  const bool keep_descriptions = wants_description_kept(transcript);
  const detail::DescriptionIndex in_text(text);
  for (const auto& p : draft.annotations) {
    auto found = verdicts.find(p.description);
    if (found == verdicts.end()) return issue(kCompletionReviewIncomplete);
    const Resolution& res = *found->second;
    auto range = in_text.find(p.description);
    if (!range) return fail(range.error());

    const std::string name_form = comparison_form(p.name);
    // An empty comparison form never agrees, or two names made only of punctuation would match
    // each other.
    const bool agreed = res.unique && res.matches_all_clues && res.kind == p.kind && !name_form.empty() &&
                        std::any_of(res.names.begin(), res.names.end(),
                                    [&](const std::string& n) { return comparison_form(n) == name_form; });
    if (!agreed) {
      ++withheld;
      continue;
    }
    const std::string display = display_name(p);
    // A replacement needs all of these to be absent; ASCII digits count because replacing the
    // words would lose the number.
    bool annotate =
        p.mode == ProposalMode::annotate || !res.identifying_only || keep_descriptions ||
        std::any_of(p.description.begin(), p.description.end(), [](char c) { return c >= '0' && c <= '9'; });
    for (auto hedge : kHedgeWords) {
      if (p.description.find(hedge) != std::string::npos) annotate = true;
    }
    if (annotate) {
      // An empty range at the end of the description makes this a pure insertion.
      edits.push_back({range->end, range->end, "（" + display + "）"});
      continue;
    }
    DescriptionRange span = object_span(text, range->start, range->end);
    if (p.kind == ProposalKind::work) {
      // Takes the marks around the description along, pair by pair, or 《那部电影》 would turn into
      // 《《星海》》.
      while (span.start >= kOpenTitle.size() && text.substr(0, span.start).ends_with(kOpenTitle) &&
             text.substr(span.end).starts_with(kCloseTitle)) {
        span.start -= kOpenTitle.size();
        span.end += kCloseTitle.size();
      }
      // If the last 《 before the span has no 》 after it, the span lies inside a longer title, and
      // a second pair of marks would nest in it. The proposal is withheld.
      const std::string_view before = text.substr(0, span.start);
      const std::size_t last_open = before.rfind(kOpenTitle);
      const std::size_t last_close = before.rfind(kCloseTitle);
      if (last_open != std::string_view::npos && (last_close == std::string_view::npos || last_close < last_open)) {
        ++withheld;
        continue;
      }
    }
    edits.push_back({span.start, span.end, display});
  }

  // Applied from the back so that earlier offsets stay valid. When an insertion and a replacement
  // share a start, the replacement has the larger end and goes first; the insertion then lands in
  // front of it.
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.start != b.start ? a.start > b.start : a.end > b.end; });
  std::string out(text);
  for (const auto& e : edits) out.replace(e.start, e.end - e.start, e.replacement);
  return ReviewOutcome{std::move(out), edits.size(), withheld};
}

}  // namespace kiv
