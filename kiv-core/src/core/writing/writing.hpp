#pragma once
// Writing classification: how a transcript is to be written.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

struct Profile;

enum class Scene : std::uint8_t { chat = 0, tasks = 1, technical = 2 };
enum class Preset : std::uint8_t { message = 0, actions = 1, plan = 2, technical_record = 3, document = 4 };
enum class Layout : std::uint8_t { paragraph = 0, numbered = 1 };
enum class LayoutSource : std::uint8_t { default_layout = 0, confirmed_preference = 1, current_instruction = 2 };

struct WritingPlan {
  Scene scene = Scene::chat;
  Preset preset = Preset::message;
  Layout layout = Layout::paragraph;
  LayoutSource layout_source = LayoutSource::default_layout;
  bool single_paragraph = false;
  bool operator==(const WritingPlan&) const = default;
};

// The JSON words of the enumerations; parsing is exact and case-sensitive.
std::string_view word(Scene v);
std::string_view word(Preset v);
std::string_view word(Layout v);
std::string_view word(LayoutSource v);
std::optional<Scene> parse_scene(std::string_view w);
std::optional<Preset> parse_preset(std::string_view w);
std::optional<Layout> parse_layout(std::string_view w);
std::optional<LayoutSource> parse_layout_source(std::string_view w);

// Classifies a transcript: scene, writing template, layout and its source,
// and whether one single paragraph was asked for. `app_context` is the
// target's name and bundle joined by a space; `task_apps` the user's list of
// task application names.
WritingPlan plan_writing(std::string_view transcript, std::string_view app_context,
                         const std::vector<std::string>& task_apps, const Profile& profile);

// Three steps introduced by 先, then 然后 or 再, then 最后 (text as spoken).
bool is_multi_step(std::string_view text);

// Names a kind of document; the caller lower-cases the text first.
bool is_document_request(std::string_view lowered);

// A copy of the same byte length with every quoted stretch, marks included,
// blanked to spaces (one per byte). An unclosed quote blanks the rest.
std::string text_outside_quotes(std::string_view text);

// ---- Prompts for the text model ----

// The system prompt: the selection prompt when a selection is being
// processed, else the translation prompt when a target language is given,
// else the dictation prompt of the preset. The dictionary words follow as a
// compact JSON array when there are any.
std::string build_system_prompt(Preset preset, bool numbered, std::span<const std::string> dictionary,
                                std::optional<std::string_view> translation, bool selection);

// The chat system message of a refinement: the system prompt with the plan's
// layout paragraph and the completion rules (and, with completion on, the
// JSON output contract) at its end.
std::string build_dictation_prompt(const WritingPlan& plan, std::span<const std::string> dictionary,
                                   std::optional<std::string_view> translation, bool selection, bool completion);

// The layout paragraph of a plan.
std::string layout_instructions(const WritingPlan& plan);

// The "preferences" list of the refine protocol: rules, template up to its
// examples, layout hint, and "翻译目标：<target>" when translating.
std::vector<std::string> build_compact_prompt(const WritingPlan& plan, std::optional<std::string_view> translation);

// ---- Output checks ----

// One quoted stretch of a text: the content strictly between its marks, and
// the byte offset just after the closing mark.
struct QuotedStretch {
  std::string_view content;
  std::size_t after = 0;
};

// The quoted stretches, pair by pair (“” 「」 『』 "" ``), each pair scanned
// from the start; an opening mark without a closing one ends that pair's scan.
std::vector<QuotedStretch> quoted_stretches(std::string_view text);

// Lost cancellations, changed quotations, missing supplements after a
// verbatim quotation and missing day references. Sorted distinct codes.
std::vector<std::string> check_writing_constraints(std::string_view transcript, std::string_view refined);

// check_writing_constraints, followed by "numbered_layout_missing" when a
// numbered multi-step task list came out with fewer than three numbered lines.
std::vector<std::string> check_layout(const WritingPlan& plan, std::string_view transcript, std::string_view refined);

// ---- Output review ----

// Compares a refined text with its transcript: changed quotations, lost
// constraint words, differing numbers. Sorted distinct issue codes.
std::vector<std::string> review_constraints(std::string_view transcript, std::string_view refined);

// The ASCII number tokens of a text, line by line, list markers skipped.
std::vector<std::string> number_tokens(std::string_view text);

}  // namespace kiv
