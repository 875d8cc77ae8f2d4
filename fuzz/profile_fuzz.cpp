// The stored profile: what the reader accepts writes back to text that reads
// to the same profile; learning on it keeps the caps, and the revisions
// never go backwards.
#include "core/profile/profile.hpp"
#include "fuzz_check.hpp"

namespace {

// Takes the copy made before a step and the profile after it. Equal revisions pass, so a refused
// vote or an undo with nothing to undo passes too.
void check_after_change(const kiv::Profile& before, const kiv::Profile& after) {
  kiv::fuzz::check(after.revision >= before.revision, "the revision never goes backwards");
  kiv::fuzz::check(after.learned_revision >= before.learned_revision, "the learned revision never goes backwards");
  // A profile already over the cap passes as long as the step does not add to it.
  kiv::fuzz::check(after.undo.size() <= kiv::kMaxUndoSnapshots || after.undo.size() <= before.undo.size(),
                   "at most 20 undo snapshots are kept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size), 2);
  auto profile = read_profile(parts[0]);
  if (!profile) return 0;

  const std::string text = profile_to_json(*profile);
  auto again = read_profile(text);
  fuzz::check(again.has_value(), "a written profile reads back");
  fuzz::check(*again == *profile, "a written profile reads back equal");
  fuzz::check(json::write(profile_to_json_value(*profile)) == json::write(json::parse(text).value()),
              "the value form holds the same members as the text");

  // The second part drives learning: one byte per step.
  Profile p = std::move(*profile);
  // Goes up on every vote step, refused or not, so no two votes of one input carry the same
  // number.
  std::int64_t result = 1;
  for (unsigned char step : parts[1]) {
    const Profile before = p;
    // Remainders 0 and 1 both vote, so votes can pile up between undos and forgets. Step 0x15 (21)
    // has remainder 1 and votes with scene 5 % 3 = 2 and layout 1 % 2 = 1.
    switch (step % 4) {
      case 0:
      case 1: {
        const auto scene = static_cast<Scene>((step >> 2) % 3);
        const auto layout = static_cast<Layout>((step >> 4) % 2);
        auto learned = record_feedback(p, result++, scene, layout, true);
        if (!learned) fuzz::check(p == before, "a refused vote leaves the profile unchanged");
        // The cap is asked for only when the profile started within it.
        if (learned && before.votes.size() <= kMaxVotes) fuzz::check(p.votes.size() <= kMaxVotes, "at most 300 votes");
        break;
      }
      case 2:
        if (!undo_learning(p)) fuzz::check(p == before, "nothing to undo leaves the profile unchanged");
        break;
      default:
        forget_learning(p);
        fuzz::check(p.rules.empty() && p.votes.empty() && p.undo.empty(), "forgetting drops everything learned");
        break;
    }
    // Runs after forgetting as well: the lists empty, but the revisions must not restart.
    check_after_change(before, p);
  }
  return 0;
}
