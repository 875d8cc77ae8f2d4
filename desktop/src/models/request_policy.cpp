/*
 * Builds what accompanies a transcript in a text request and provides two text measures for the
 * review. The policy object is assembled from the request's plan and options, with extra members
 * for plain dictation. The shared-run measure decodes both texts to code points, builds a suffix
 * automaton of one and feeds the other through it, which avoids comparing each pair of positions.
 */
#include "models/request_policy.hpp"

#include <map>
#include <vector>

#include "core/base/utf8.hpp"
#include "core/completion/completion.hpp"
#include "core/completion/semantic.hpp"
#include "store/diagnostic.hpp"

namespace kiv {

namespace {

constexpr std::string_view kAnnotationInstruction =
    "\n本次输出接口保持text与annotations的JSON对象，不改为纯文本。正文只含整理后的口述，推测名称只填annotations；"
    "作者简称保持原样。description必须同时逐字出现在原文和正文中。";

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  utf8::for_each(text, [&](char32_t cp, std::size_t, std::size_t) { out.push_back(cp); });
  return out;
}

// The suffix automaton of one text: every substring of it is a path from the
// root.
class SuffixAutomaton {
 public:
  explicit SuffixAutomaton(const std::vector<char32_t>& text) {
    // An automaton of n characters needs fewer than 2n + 1 states once n is positive, so the
    // vector does not reallocate while it grows.
    states_.reserve(2 * text.size() + 1);
    states_.push_back({});
    for (char32_t c : text) extend(c);
  }

  // Length of the longest substring of `text` that occurs in the automaton's
  // text.
  std::size_t longest_common_run(const std::vector<char32_t>& text) const {
    // After each character, length is that of the longest suffix read so far that occurs in the
    // automaton's text, and state is where that suffix ends.
    std::size_t state = 0, length = 0, best = 0;
    for (char32_t c : text) {
      // On a mismatch, suffix links drop characters from the front of the match until the rest can
      // be extended by c, so the input is never reread.
      while (state != 0 && !states_[state].next.contains(c)) {
        state = static_cast<std::size_t>(states_[state].link);
        length = states_[state].length;
      }
      if (auto it = states_[state].next.find(c); it != states_[state].next.end()) {
        state = it->second;
        ++length;
      } else {
        state = 0;
        length = 0;
      }
      if (length > best) best = length;
    }
    return best;
  }

 private:
  struct State {
    std::size_t length = 0;
    // Leads to the state of the next shorter suffix class; -1 marks the root and ends the walks in
    // extend.
    long link = -1;
    std::map<char32_t, std::size_t> next;
  };

  void extend(char32_t c) {
    const std::size_t cur = states_.size();
    states_.push_back({states_[last_].length + 1, 0, {}});
    long p = static_cast<long>(last_);
    while (p != -1 && !states_[static_cast<std::size_t>(p)].next.contains(c)) {
      states_[static_cast<std::size_t>(p)].next[c] = cur;
      p = states_[static_cast<std::size_t>(p)].link;
    }
    if (p != -1) {
      const std::size_t q = states_[static_cast<std::size_t>(p)].next[c];
      // If q also stands for longer strings, it must be split. For "abb", at the second b, p is
      // the root and q is "ab" of length 2, not 1; a clone of length 1 takes over "b", and both q
      // and the new state link to it.
      if (states_[static_cast<std::size_t>(p)].length + 1 == states_[q].length) {
        states_[cur].link = static_cast<long>(q);
      } else {
        const std::size_t clone = states_.size();
        State copy = states_[q];
        copy.length = states_[static_cast<std::size_t>(p)].length + 1;
        states_.push_back(std::move(copy));
        while (p != -1) {
          auto& next = states_[static_cast<std::size_t>(p)].next;
          auto it = next.find(c);
          // Once a transition no longer leads to q, the remaining suffixes already point to a
          // shorter class and must stay as they are.
          if (it == next.end() || it->second != q) break;
          it->second = clone;
          p = states_[static_cast<std::size_t>(p)].link;
        }
        states_[q].link = static_cast<long>(clone);
        states_[cur].link = static_cast<long>(clone);
      }
    }
    last_ = cur;
  }

  std::vector<State> states_;
  std::size_t last_ = 0;
};

}  // namespace

json::Value build_request_policy(const RefinementRequest& request, bool semantic_completion, bool repair) {
  json::Value policy = json::Value::object();
  policy["preset"] = std::string(word(request.plan.preset));
  policy["layout"] = request.plan.layout == Layout::numbered ? "numbered" : "paragraph";
  policy["dictionary"] = json::Value::array();
  for (const auto& w : request.dictionary) policy["dictionary"].push_back(w);
  policy["translation"] = request.translation ? json::Value(*request.translation) : json::Value(nullptr);
  policy["repair"] = repair;
  // Translations and selections get just the five members above; these four describe the review of
  // plain dictation.
  if (!request.translation && !request.selection) {
    policy["policy_version"] = std::string(kRefinementPolicyVersion);
    policy["semantic_completion"] = semantic_completion;
    policy["layout_source"] = std::string(word(request.plan.layout_source));
    policy["single_paragraph"] = request.plan.single_paragraph;
  }
  return policy;
}

ServiceError selection_out_of_scope_error() {
  return ServiceError{std::string(kSelectionQuestion), false, false, NoticeCode::selection_out_of_scope};
}

std::string append_annotation_instruction(std::string_view prompt) {
  std::string out(prompt);
  out += kAnnotationInstruction;
  return out;
}

std::size_t longest_shared_run(std::string_view a, std::string_view b) {
  // An empty text shares nothing, so no automaton is built.
  if (a.empty() || b.empty()) return 0;
  return SuffixAutomaton(code_points(b)).longest_common_run(code_points(a));
}

std::string review_kept_transcript(bool semantic_completion, std::string_view transcript) {
  const std::string prepared =
      semantic_completion ? strip_title_instructions(transcript, transcript) : std::string(transcript);
  return review_refined_text(transcript, prepared);
}

}  // namespace kiv
