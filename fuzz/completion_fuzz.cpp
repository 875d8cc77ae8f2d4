// The completion answers: an accepted draft writes back to text that reads
// equal, holds at most 32 proposals with valid names; an accepted review
// holds at most four names per description; placing a review changes only
// what the draft proposed.
#include "core/base/utf8.hpp"
#include "core/completion/completion.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace kiv;

void check_draft(const CompletionDraft& draft) {
  fuzz::check(draft.annotations.size() <= kMaxProposals, "at most 32 proposals");
  const std::string text = write_completion_draft(draft);
  auto again = read_completion_draft(text);
  fuzz::check(again.has_value(), "a written draft reads back");
  fuzz::check(*again == draft, "a written draft reads back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // transcript NUL model answer NUL verifier answer
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size), 3);
  const std::string_view transcript = parts[0];
  // Transcripts arrive decoded from JSON answers: always valid UTF-8.
  if (!utf8::is_valid(transcript)) return -1;

  if (auto draft = read_completion_draft(parts[1])) check_draft(*draft);

  auto draft = parse_annotation_output(transcript, parts[1]);
  if (draft) {
    check_draft(*draft);
    for (const auto& p : draft->annotations) {
      fuzz::check(is_valid_proposal_name(p.name), "proposed names follow the name rules");
    }
  } else {
    fuzz::check(!draft.error().empty(), "a refusal names its issue");
  }

  if (auto review = read_review(parts[2])) {
    for (const auto& r : review->resolutions) fuzz::check(r.names.size() <= 4, "at most four names per verdict");
  }
  if (draft) {
    auto outcome = review_completion(transcript, draft->text, *draft, parts[2]);
    if (outcome) {
      fuzz::check(outcome->applied + outcome->withheld <= draft->annotations.size(),
                  "every proposal is applied or withheld at most once");
      if (outcome->applied == 0) fuzz::check(outcome->text == draft->text, "nothing applied leaves the text");
    }
  }
  return 0;
}
