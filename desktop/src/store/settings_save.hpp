#pragma once
// Saving the settings edited on the settings page, and the checks of a
// settings record and of its shortcuts.
#include <mutex>
#include <string_view>

#include "core/base/result.hpp"
#include "core/session/shortcut_chord.hpp"
#include "store/database.hpp"
#include "store/settings.hpp"

namespace kiv {

inline constexpr std::string_view kPauseDelayRange = "停顿等待时间须为 2–30 秒 / Pause delay must be 2–30 seconds";
inline constexpr std::string_view kModelNameTooLong = "模型名称过长";
// The dictionary's limits, named with the term (counted from 1) that breaks
// them: the page shows the list one term a line.
inline constexpr std::string_view kDictionaryTooManyTerms =
    "词典最多 100 个词条，第 {0} 个超出 / The dictionary holds at most 100 terms; term {0} is one too many";
inline constexpr std::string_view kDictionaryTermTooLong =
    "词典第 {0} 个词条超过 160 字节 / Dictionary term {0} is longer than 160 bytes";
inline constexpr std::string_view kTranslationLanguageTooLong =
    "翻译语言最多 40 字节 / The translation language may be at most 40 bytes";
inline constexpr std::string_view kUnsupportedLanguage = "不支持的识别语言";
inline constexpr std::string_view kUnsupportedProtocol = "不支持的模型协议";
inline constexpr std::string_view kShortcutsMustDiffer = "三个快捷键不能相同 / Shortcuts must be different";

// The first broken rule's message, or success. Reads nothing.
Status validate_settings(const Settings& settings);

struct ParsedShortcuts {
  ShortcutChord record;
  ShortcutChord translate;
  ShortcutChord cancel;
};
// Parses the three chords (only cancel may be a bare Escape) and refuses
// two equal ones.
Result<ParsedShortcuts> validate_shortcuts(const Shortcuts& shortcuts);

// The body of the "save_settings" command after the check: keeps the stored
// shortcuts, merges the record into the stored object (members the record
// does not carry survive), drops obsolete members and writes the object
// with its keys in ascending byte order. The caller holds the database
// mutex for the whole call.
Status merge_saved_settings(Database& db, Settings settings);

// validate_settings, then merge_saved_settings under `db_mutex`.
Status save_settings(std::mutex& db_mutex, Database& db, const Settings& settings);

}  // namespace kiv
