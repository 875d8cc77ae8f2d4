// Stored settings: a record read from text writes back to text that reads
// to the same record, and the validation accepts nothing over its limits.
#include "fuzz_check.hpp"
#include "store/settings.hpp"
#include "store/settings_save.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  auto settings = settings_from_stored_text(fuzz::as_text(data, size));
  if (!settings) return 0;

  // The input is not compared with this text, only the record read from it: the first write
  // settles the spelling, and from then on reading and writing must change nothing.
  const std::string text = settings_to_json_text(*settings);
  auto again = settings_from_stored_text(text);
  fuzz::check(again.has_value(), "written settings read back");
  fuzz::check(*again == *settings, "written settings read back equal");
  fuzz::check(settings_to_json_text(*again) == text, "written settings write the same text");
  fuzz::check(json::to_value(settings_to_json(*settings)) == settings_to_json_value(*settings),
              "the value form holds the same members as the text form");

  // A record that reads need not be valid: the round trip above holds for refused records too, the
  // limits below only for accepted ones.
  if (validate_settings(*settings)) {
    const Settings& s = *settings;
    fuzz::check(s.silence_seconds >= 2 && s.silence_seconds <= 30, "pause delay within 2 to 30 s");
    fuzz::check(s.dictionary.size() <= 100, "at most 100 dictionary words");
    // Sizes count bytes, not characters: 53 three-byte characters make 159 and fit, 54 make 162
    // and do not.
    for (const auto& w : s.dictionary) fuzz::check(w.size() <= 160, "dictionary words of at most 160 bytes");
    fuzz::check(s.translation_language.size() <= 40, "translation language of at most 40 bytes");
    for (const ConnectionConfig* c : {&s.asr, &s.llm, &s.backup}) {
      fuzz::check(c->model.size() <= 200, "model names of at most 200 bytes");
    }
  }
  // Runs whether or not the settings passed validation. Three shortcuts make three pairs, all
  // compared here.
  if (auto shortcuts = validate_shortcuts(settings->shortcuts)) {
    fuzz::check(shortcuts->record != shortcuts->translate && shortcuts->record != shortcuts->cancel &&
                    shortcuts->translate != shortcuts->cancel,
                "accepted shortcuts differ");
  }
  return 0;
}
