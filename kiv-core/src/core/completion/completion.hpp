#pragma once
// Smart completion: the text model's proposed names for works and terms the
// user described, read from its answer, checked, and placed after a second
// opinion from a verifier.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/completion/semantic.hpp"

namespace kiv {

inline constexpr std::string_view kInvalidAnnotationOutput = "invalid_annotation_output";
inline constexpr std::string_view kInvalidCompletionReview = "invalid_completion_review";
inline constexpr std::string_view kCompletionReviewIncomplete = "completion_review_incomplete";
// A draft holds at most this many proposals.
inline constexpr std::size_t kMaxProposals = 32;

// What a proposal names: a titled work (written between 《 and 》) or a term.
enum class ProposalKind : std::uint8_t { work = 0, term = 1 };
// How a name may be placed: in place of the description, or after it in brackets.
enum class ProposalMode : std::uint8_t { replace = 0, annotate = 1 };

std::string_view word(ProposalKind v);
std::string_view word(ProposalMode v);
std::optional<ProposalKind> parse_proposal_kind(std::string_view w);
std::optional<ProposalMode> parse_proposal_mode(std::string_view w);

struct CompletionProposal {
  std::string description;  // the describing words, copied from the transcript
  std::string name;         // the proposed name, trimmed, without enclosing 《》
  ProposalKind kind = ProposalKind::work;
  ProposalMode mode = ProposalMode::annotate;
  bool operator==(const CompletionProposal&) const = default;
};

// The text model's answer in completion mode.
struct CompletionDraft {
  std::string text;  // the dictation, descriptions left in place, no proposed name
  std::vector<CompletionProposal> annotations;
  bool operator==(const CompletionDraft&) const = default;
};

// Reads a draft strictly: exactly one JSON object with white space around it
// at most; unknown or repeated keys, null and wrong types fail. `mode` may be
// missing (annotate). The error text is the reader's, for diagnostics only.
Result<CompletionDraft> read_completion_draft(std::string_view json_text);

// The compact JSON form: {"text","annotations":[{"description","name","kind","mode"}]}.
std::string write_completion_draft(const CompletionDraft& draft);

// Reads and normalises the model's answer: names trimmed and unwrapped from
// one pair of 《》, a text holding unspoken titles or names replaced by the
// transcript, spoken title instructions removed, modes forced to annotate
// where needed, and the result checked. Fails with one issue code.
Result<CompletionDraft> parse_annotation_output(std::string_view transcript, std::string_view output);

// Removes the spoken instruction to add a film or book title after a
// description (…，保留这段描述，在后面加上片名。) from `text`, when the
// transcript holds it as a clause of its own.
std::string strip_title_instructions(std::string_view transcript, std::string_view text);

// The speaker asked to keep a description (保留描述, 保留原话, …) outside quotes.
bool wants_description_kept(std::string_view text);

// Letters and digits only, each lower-cased with the full Unicode mapping.
std::string comparison_form(std::string_view text);

// The phrase of `length` bytes at byte `start` is a clause of its own: a
// clause boundary (or the text's edge) on both sides.
bool stands_as_clause(std::string_view text, std::size_t start, std::size_t length);

// The name rules of a proposal: no white space at either end, 1 to 160
// characters, no control characters, none of 《》（）(){}.
bool is_valid_proposal_name(std::string_view name);

// What an annotation inserts: （《name》） for a work, （name） for a term.
std::string annotation_text(const CompletionProposal& proposal);

// ---- verifier review ----

// The verifier's verdict on one description.
struct Resolution {
  std::string description;
  std::vector<std::string> names;  // at most 4; empty when it cannot tell
  ProposalKind kind = ProposalKind::work;
  bool unique = false;
  bool identifying_only = false;
  bool matches_all_clues = false;  // false when the key is missing
  bool operator==(const Resolution&) const = default;
};

struct Review {
  std::vector<Resolution> resolutions;
  bool operator==(const Review&) const = default;
};

struct ReviewOutcome {
  std::string text;
  std::uint64_t applied = 0;   // edits made (replacements and annotations)
  std::uint64_t withheld = 0;  // proposals left out
  bool operator==(const ReviewOutcome&) const = default;
};

// Reads the verifier's answer strictly (same rules as the draft). The error
// text is the reader's, for diagnostics only.
Result<Review> read_review(std::string_view json_text);

// Places the agreed names of `draft` into `text` (the draft's text as the
// caller keeps it): replaced or annotated as the proposal, the verdict and
// the transcript allow; the others are withheld. Fails with
// "invalid_completion_review", "completion_review_incomplete" or a
// description-matching code; then nothing is applied.
Result<ReviewOutcome> review_completion(std::string_view transcript, std::string_view text,
                                        const CompletionDraft& draft, std::string_view answer);

// Within a description's range, the part that names the object: the words
// after a role phrase (主演的, 写的, …) when some follow it.
DescriptionRange object_span(std::string_view text, std::uint64_t start, std::uint64_t end);

}  // namespace kiv
