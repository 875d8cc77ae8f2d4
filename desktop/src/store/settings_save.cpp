/*
 * Checks an edited settings record and writes it over the stored one without losing what the
 * record does not own. The save path runs the checks first, then takes the mutex, reads the stored
 * text, puts its shortcuts into the incoming record and lays the record's members over the stored
 * object. Shortcuts are checked apart from the other settings, because a save never takes them
 * from its argument.
 */
#include "store/settings_save.hpp"

#include <array>

#include <fmt/format.h>

#include "core/base/endpoint.hpp"
#include "core/base/text_ops.hpp"
#include "store/kv.hpp"

namespace kiv {

namespace {

constexpr std::size_t kMaxModelBytes = 200;
constexpr std::size_t kMaxDictionaryWords = 100;
constexpr std::size_t kMaxWordBytes = 160;
constexpr std::size_t kMaxTranslationLanguageBytes = 40;

// An empty base passes, so an unconfigured connection can be saved; a base that is given must form
// a valid "models" endpoint.
Status check_connection(const ConnectionConfig& c) {
  if (!c.base.empty()) {
    if (auto url = endpoint_url(c.base, "models"); !url) return fail(url.error());
  }
  if (c.model.size() > kMaxModelBytes) return fail(std::string(kModelNameTooLong));
  return {};
}

}  // namespace

// The first failure returns, so the order of the checks decides which message a record with
// several faults gets.
Status validate_settings(const Settings& s) {
  if (s.silence_seconds < 2 || s.silence_seconds > 30) return fail(std::string(kPauseDelayRange));
  for (const ConnectionConfig* c : {&s.asr, &s.llm, &s.backup}) {
    if (auto st = check_connection(*c); !st) return st;
  }
  if (s.dictionary.size() > kMaxDictionaryWords) {
    // Names the first term over the limit, not the last: a list of 150 terms still reports term
    // 101.
    return fail(fmt::format(fmt::runtime(kDictionaryTooManyTerms), kMaxDictionaryWords + 1));
  }
  for (std::size_t i = 0; i < s.dictionary.size(); ++i) {
    if (s.dictionary[i].size() > kMaxWordBytes) return fail(fmt::format(fmt::runtime(kDictionaryTermTooLong), i + 1));
  }
  if (s.translation_language.size() > kMaxTranslationLanguageBytes) {
    return fail(std::string(kTranslationLanguageTooLong));
  }
  if (s.language != "zh" && s.language != "en" && s.language != "auto") {
    return fail(std::string(kUnsupportedLanguage));
  }
  if (s.asr.protocol != "openai_audio") return fail(std::string(kUnsupportedProtocol));
  if (!is_text_protocol(std::array<ConnectionConfig, 2>{s.llm, s.backup})) {
    return fail(std::string(kUnsupportedProtocol));
  }
  return {};
}

Result<ParsedShortcuts> validate_shortcuts(const Shortcuts& shortcuts) {
  auto record = parse_shortcut(shortcuts.record, false);
  if (!record) return fail(record.error());
  auto translate = parse_shortcut(shortcuts.translate, false);
  if (!translate) return fail(translate.error());
  auto cancel = parse_shortcut(shortcuts.cancel, true);
  if (!cancel) return fail(cancel.error());
  // Compares parsed chords, so two spellings of one chord count as equal.
  if (*record == *translate || *record == *cancel || *translate == *cancel) {
    return fail(std::string(kShortcutsMustDiffer));
  }
  return ParsedShortcuts{*record, *translate, *cancel};
}

Status merge_saved_settings(Database& db, Settings settings) {
  // An unreadable stored text is replaced (this save is how the user mends
  // it); a database error is answered, never taken for a missing record.
  auto lookup = lookup_kv(db, kSettingsKey);
  if (!lookup) return fail(lookup.error());
  settings.shortcuts = default_shortcuts();
  std::optional<json::Value> stored;
  if (lookup->state == KvLookup::State::text) {
    // Text that does not read as a full settings record leaves the default shortcuts in place, yet
    // it may still parse as JSON below and keep its other members.
    if (auto kept = settings_from_stored_text(lookup->text)) settings.shortcuts = kept->shortcuts;
    if (auto value = json::parse(lookup->text)) {
      migrate_settings_json(*value);
      stored = std::move(*value);
    }
  }

  json::Value merged = settings_to_json_value(settings);
  // Stored text that is valid JSON but no object, such as [], has no members to keep and is
  // replaced whole.
  if (stored && stored->is_object()) {
    for (auto it = merged.begin(); it != merged.end(); ++it) (*stored)[it.key()] = it.value();
    merged = std::move(*stored);
  }
  // The stored members were migrated above; this pass covers those the incoming record brings,
  // which may be all there are.
  migrate_settings_json(merged);
  return write_kv(db, kSettingsKey, json::write(merged));
}

Status save_settings(std::mutex& db_mutex, Database& db, const Settings& settings) {
  if (auto s = validate_settings(settings); !s) return s;
  // Locked after the check, so a refused record neither waits for the database nor touches it.
  std::lock_guard lock(db_mutex);
  return merge_saved_settings(db, settings);
}

}  // namespace kiv
