// Prompt assembly for the text model: plain concatenation of the fixed texts
// and single-pass replacement.
#include "core/base/json.hpp"
#include "core/writing/input_scope.hpp"
#include "core/writing/prompt_texts.hpp"
#include "core/writing/writing.hpp"

namespace kiv {

namespace pt = prompt_text;

namespace {

// Replaces every occurrence of `from` in one pass: replacement text is never
// scanned again, so a replacement that contains `from` stays as it is.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // `from` must not be empty: find would then return `pos` itself and the loop would never
  // advance.
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

void append_dictionary(std::string& out, std::span<const std::string> dictionary) {
  // An empty dictionary adds nothing, not even the header. Otherwise the words go in as a JSON
  // array, so quotes and line breaks inside a word are escaped.
  if (dictionary.empty()) return;
  json::Value words = json::Value::array();
  for (const auto& w : dictionary) words.push_back(w);
  out.append(pt::kDictionaryHeader);
  out.append(json::write(words));
}

std::string_view preset_template(Preset preset) {
  switch (preset) {
    case Preset::message: return pt::kMessageTemplate;
    case Preset::actions: return pt::kActionsTemplate;
    case Preset::plan: return pt::kPlanTemplate;
    case Preset::technical_record: return pt::kTechnicalRecordTemplate;
    case Preset::document: return pt::kDocumentTemplate;
  }
  // Reached only for a value outside the enumerators; it falls back to the message template.
  return pt::kMessageTemplate;
}

// build_system_prompt inserts this text and build_dictation_prompt searches for it, so both must
// get it from here with the same flag.
std::string_view layout_clause(bool numbered) { return numbered ? pt::kNumberedClause : pt::kParagraphClause; }

}  // namespace

std::string build_system_prompt(Preset preset, bool numbered, std::span<const std::string> dictionary,
                                std::optional<std::string_view> translation, bool selection) {
  std::string out;
  // Selection is tested first and wins over plain translation; a translation target then only adds
  // a closing instruction. The preset and `numbered` have no effect on either branch.
  if (selection) {
    out = input_policy().selection_system;
    append_dictionary(out, dictionary);
    if (translation) {
      out.append(pt::kSelectionTranslationLead);
      out.append(*translation);
      out.append(pt::kSelectionTranslationTail);
    }
    return out;
  }
  if (translation) {
    out.append(pt::kTranslationFirst);
    out.append(*translation);
    out.append(pt::kTranslationSecond);
    out.append(*translation);
    out.append(pt::kTranslationThird);
    append_dictionary(out, dictionary);
    return out;
  }
  // The placeholders are filled in the template alone, before assembly, so a dictionary word that
  // looks like a placeholder is left as it is.
  std::string body = replace_all(preset_template(preset), "{{ACTIONS_EXAMPLE}}",
                                 numbered ? pt::kActionsExampleNumbered : pt::kActionsExampleParagraph);
  body = replace_all(body, "{{PLAN_EXAMPLE}}", numbered ? pt::kPlanExampleNumbered : pt::kPlanExampleParagraph);
  out.append(pt::kIntentText);
  out.push_back('\n');
  out.append(pt::kSemanticRules);
  out.push_back('\n');
  // This clause goes in unconditionally. build_dictation_prompt later removes it and puts the
  // clause that applies at the end.
  out.append(pt::kCompletionOffClause);
  out.push_back('\n');
  out.append(layout_clause(numbered));
  out.append(pt::kSceneHeading);
  out.append(body);
  out.append(pt::kFidelityTail);
  append_dictionary(out, dictionary);
  return out;
}

std::string layout_instructions(const WritingPlan& plan) {
  // A single paragraph overrides both the layout and its source.
  if (plan.single_paragraph) return std::string(pt::kSingleParagraphText);
  std::string_view first;
  std::string_view contract;
  if (plan.layout == Layout::numbered) {
    first = pt::kNumberedClause;
    contract = pt::kEntityContract;
  } else if (plan.layout_source == LayoutSource::default_layout) {
    first = pt::kDefaultParagraphText;
    contract = pt::kEntityContract;
  } else {
    first = pt::kParagraphClause;
    contract = pt::kPreferenceContract;
  }
  std::string out(first);
  out.append(pt::kLayoutJoiner);
  out.append(contract);
  return out;
}

std::string build_dictation_prompt(const WritingPlan& plan, std::span<const std::string> dictionary,
                                   std::optional<std::string_view> translation, bool selection, bool completion) {
  const bool numbered = plan.layout == Layout::numbered;
  std::string prompt = build_system_prompt(plan.preset, numbered, dictionary, translation, selection);
  // Translation and selection prompts carry no layout or completion clause to swap, so they are
  // finished here.
  if (translation || selection) return prompt;
  // For a numbered plan that is not a single paragraph, the replacement itself begins with the
  // clause searched for, which works only because replace_all makes one pass.
  prompt = replace_all(prompt, layout_clause(numbered), layout_instructions(plan));
  // Must run before the completion section is appended, or it would delete the off clause added
  // there.
  prompt = replace_all(prompt, pt::kCompletionOffClause, "");
  prompt.append(pt::kCompletionHeading);
  prompt.append(completion ? pt::kCompletionOnClause : pt::kCompletionOffClause);
  if (completion) {
    prompt.push_back('\n');
    prompt.append(pt::kOutputContract);
  }
  return prompt;
}

std::vector<std::string> build_compact_prompt(const WritingPlan& plan, std::optional<std::string_view> translation) {
  std::vector<std::string> out;
  out.emplace_back(pt::kCompactRules);
  const std::string_view tmpl = preset_template(plan.preset);
  // Keeps the template up to its first 示例, leaving the examples out. Without that word, find
  // returns npos and substr keeps the whole template.
  out.emplace_back(tmpl.substr(0, tmpl.find("示例")));
  if (plan.single_paragraph) {
    out.emplace_back(pt::kCompactSingleParagraphHint);
  } else if (plan.layout == Layout::numbered || plan.layout_source == LayoutSource::default_layout) {
    out.emplace_back(pt::kCompactEntityHint);
  } else {
    out.emplace_back(pt::kCompactPreferenceHint);
  }
  if (translation) {
    std::string entry(pt::kTranslationTargetPrefix);
    entry.append(*translation);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace kiv
