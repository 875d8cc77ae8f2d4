#pragma once
// The user's settings: one JSON object stored under the key "settings".
// Members this version does not know are kept in `extra` and written back
// after the known ones.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "store/database.hpp"

namespace kiv {

struct Shortcuts {
  std::string record = "Control+Alt+Space";
  std::string translate = "Control+Alt+KeyT";
  std::string cancel = "Escape";
  bool operator==(const Shortcuts&) const = default;
};

// One model connection. The access key is never part of it.
struct ConnectionConfig {
  std::string base;
  std::string model;
  std::string protocol;
  bool operator==(const ConnectionConfig&) const = default;
};

struct Settings {
  bool trial_enabled = true;
  std::string trial_consent_version;
  bool onboarding_complete = false;
  Shortcuts shortcuts;
  ConnectionConfig asr{"", "", "openai_audio"};
  ConnectionConfig llm{"", "", "openai_chat"};
  ConnectionConfig backup{"", "", "openai_chat"};
  std::string language = "auto";
  std::string translation_language = "English";
  bool auto_input = true;
  bool auto_stop = false;
  std::uint8_t silence_seconds = 5;
  bool windows_compatible_input = true;
  bool windows_return_to_origin = false;
  bool complete_book_titles = true;
  std::vector<std::string> dictionary;
  std::string ui_language = "zh";
  std::string theme = "system";
  // Members of the stored object whose keys are none of the above.
  std::map<std::string, json::Value> extra;

  bool operator==(const Settings&) const = default;
};

// The 18 known keys, in the text writer's order.
inline constexpr std::string_view kSettingsKeys[] = {"trial_enabled",
                                                     "trial_consent_version",
                                                     "onboarding_complete",
                                                     "shortcuts",
                                                     "asr",
                                                     "llm",
                                                     "backup",
                                                     "language",
                                                     "translation_language",
                                                     "auto_input",
                                                     "auto_stop",
                                                     "silence_seconds",
                                                     "windows_compatible_input",
                                                     "windows_return_to_origin",
                                                     "complete_book_titles",
                                                     "dictionary",
                                                     "ui_language",
                                                     "theme"};

// Refusal of store_settings when the stored text cannot be read: it is
// never replaced silently by a record that fell back to the defaults.
inline constexpr std::string_view kStoredSettingsUnreadable =
    "已保存的设置无法读取，请在设置页重新保存 / Stored settings unreadable; save them again on the settings page";

Settings default_settings();
Shortcuts default_shortcuts();

// Reading. Every failure carries the reader's message; no partial record.
Result<Settings> settings_from_json_map(const json::Value& object);
Result<Shortcuts> shortcuts_from_json_value(const json::Value& value);
Result<ConnectionConfig> connection_from_json_value(const json::Value& value);
Result<std::vector<std::string>> string_list_from_json_value(const json::Value& value);

// Drops the obsolete members and renames the old speech protocol, in place.
void migrate_settings_json(json::Value& value);

// The unknown members of a settings object, in byte order of their keys.
std::map<std::string, json::Value> collect_extra_settings_keys(const json::Value& object);
// Appends the extra members after the known ones (keys equal to a known key
// are left out so that no member is written twice).
void write_extra_settings_keys(json::Ordered& object, const std::map<std::string, json::Value>& extra);

// The record in the text writer's order (known members, then `extra`).
json::Ordered settings_to_json(const Settings& settings);
// The compact stored text.
std::string settings_to_json_text(const Settings& settings);
// The record as a JSON value (all members in ascending byte order of keys).
json::Value settings_to_json_value(const Settings& settings);

// Reads stored settings text as load_settings does (JSON, migration,
// record); the failure names what went wrong.
Result<Settings> settings_from_stored_text(std::string_view text);

// The stored record; any failure gives default_settings(). Writes nothing.
// The caller holds the database mutex.
Settings load_settings(Database& db);

// As load_settings, but a database error is answered instead of the
// defaults, for callers that write the record back: only a missing row or a
// text that does not read as settings gives default_settings().
Result<Settings> load_settings_checked(Database& db);

// Writes the whole record under "settings" in one statement. A stored text
// that exists but cannot be read as settings is not overwritten: the call
// answers kStoredSettingsUnreadable (the settings page's save replaces it).
// The caller holds the database mutex.
Status store_settings(Database& db, const Settings& settings);

}  // namespace kiv
