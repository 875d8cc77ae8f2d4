/*
 * Reads and writes the settings record kept as one JSON text in the key-value store. Stored text
 * is parsed, migrated and then read over the defaults; unknown top-level members travel along in
 * `extra` and are written back. Two loaders differ in how they treat a database error: one hides
 * it behind the defaults, the other reports it. Storing first checks that the present text is
 * readable by the same path, so the loaders and the writer agree on what counts as readable.
 */
#include "store/settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "store/kv.hpp"

namespace kiv {

namespace {

// kSettingsKeys, the reader and the writer must list the same keys. If a key were missing from the
// table, an extra member of that name could overwrite the known value on writing.
bool is_known_key(std::string_view key) {
  return std::find(std::begin(kSettingsKeys), std::end(kSettingsKeys), key) != std::end(kSettingsKeys);
}

json::Ordered connection_to_json(const ConnectionConfig& c) {
  json::Ordered o = json::Ordered::object();
  o["base"] = c.base;
  o["model"] = c.model;
  o["protocol"] = c.protocol;
  return o;
}

// Values read into a record have no repeated keys left (the last one won),
// so the readers run against a document without repeat notes.
const json::Document& no_repeats() {
  // Static, so it is built once and outlives the readers that are made on it.
  static const json::Document doc;
  return doc;
}

// A key that gives no value leaves the slot untouched, so whatever default the caller put there
// stands.
void read_text(json::Reader& r, std::string_view key, std::string& slot) {
  if (auto v = r.opt_string(key)) slot = std::move(*v);
}

void read_flag(json::Reader& r, std::string_view key, bool& slot) {
  if (auto v = r.opt_boolean(key)) slot = *v;
}

// Starts from the defaults, so an object with only `record` keeps "Escape" for cancel.
Shortcuts read_shortcuts(json::Reader r) {
  Shortcuts out = default_shortcuts();
  read_text(r, "record", out.record);
  read_text(r, "translate", out.translate);
  read_text(r, "cancel", out.cancel);
  return out;
}

// Starts from an empty connection, not from the slot's default. A stored `"asr":{}` therefore
// gives an empty protocol, while a missing `asr` keeps "openai_audio".
ConnectionConfig read_connection(json::Reader r) {
  ConnectionConfig out;
  read_text(r, "base", out.base);
  read_text(r, "model", out.model);
  read_text(r, "protocol", out.protocol);
  return out;
}

}  // namespace

Shortcuts default_shortcuts() { return Shortcuts{}; }

Settings default_settings() { return Settings{}; }

// All or nothing: one element that is not a string fails the whole list. An empty array gives an
// empty list.
Result<std::vector<std::string>> string_list_from_json_value(const json::Value& value) {
  if (!value.is_array())
    return fail(fmt::format("invalid type: {}, expected a list of strings", json::type_name(value)));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    auto text = json::Reader::as_string(e, "list element");
    if (!text) return fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

Result<Shortcuts> shortcuts_from_json_value(const json::Value& value) {
  json::Reader r(no_repeats(), value, json::Unknown::skip);
  Shortcuts out = read_shortcuts(r);
  if (auto s = r.finish(); !s) return fail(s.error());
  return out;
}

Result<ConnectionConfig> connection_from_json_value(const json::Value& value) {
  json::Reader r(no_repeats(), value, json::Unknown::skip);
  ConnectionConfig out = read_connection(r);
  if (auto s = r.finish(); !s) return fail(s.error());
  return out;
}

// Anything but an object gives an empty map rather than an error.
std::map<std::string, json::Value> collect_extra_settings_keys(const json::Value& object) {
  std::map<std::string, json::Value> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!is_known_key(it.key())) out.emplace(it.key(), it.value());
  }
  return out;
}

// Unknown members are kept at the top level only. One inside `asr` or `shortcuts` is skipped and
// is gone after the next save, while one beside them survives in `extra`.
Result<Settings> settings_from_json_map(const json::Value& object) {
  json::Reader r(no_repeats(), object, json::Unknown::keep);
  Settings s = default_settings();
  read_flag(r, "trial_enabled", s.trial_enabled);
  read_text(r, "trial_consent_version", s.trial_consent_version);
  read_flag(r, "onboarding_complete", s.onboarding_complete);
  if (const json::Value* v = r.opt_value("shortcuts")) s.shortcuts = read_shortcuts(r.nested(*v, json::Unknown::skip));
  // The pointers lead into `s`, so each connection found replaces its default as a whole.
  for (auto [key, slot] :
       {std::pair<std::string_view, ConnectionConfig*>{"asr", &s.asr}, {"llm", &s.llm}, {"backup", &s.backup}}) {
    if (const json::Value* v = r.opt_value(key)) *slot = read_connection(r.nested(*v, json::Unknown::skip));
  }
  read_text(r, "language", s.language);
  read_text(r, "translation_language", s.translation_language);
  read_flag(r, "auto_input", s.auto_input);
  read_flag(r, "auto_stop", s.auto_stop);
  if (auto v = r.opt_u8("silence_seconds")) s.silence_seconds = *v;
  read_flag(r, "windows_compatible_input", s.windows_compatible_input);
  read_flag(r, "windows_return_to_origin", s.windows_return_to_origin);
  read_flag(r, "complete_book_titles", s.complete_book_titles);
  if (auto v = r.opt_strings("dictionary")) s.dictionary = std::move(*v);
  read_text(r, "ui_language", s.ui_language);
  read_text(r, "theme", s.theme);
  if (auto st = r.finish(); !st) return fail(st.error());
  s.extra = r.unknown_members();
  return s;
}

// Must run before the record is read: otherwise `live_preview` and the others would count as
// unknown members, land in `extra` and be written back with each save. Running it again changes
// nothing.
void migrate_settings_json(json::Value& value) {
  if (!value.is_object()) return;
  for (const char* obsolete : {"live_preview", "input_context", "expanded_context"}) value.erase(obsolete);
  auto asr = value.find("asr");
  if (asr == value.end() || !asr->is_object()) return;
  auto protocol = asr->find("protocol");
  // The type check comes first because get_ref needs a string. Only `asr` is renamed; `llm` and
  // `backup` keep their protocol as stored.
  if (protocol != asr->end() && protocol->is_string() && protocol->get_ref<const std::string&>() == "openai_realtime") {
    *protocol = "openai_audio";
  }
}

void write_extra_settings_keys(json::Ordered& object, const std::map<std::string, json::Value>& extra) {
  for (const auto& [key, value] : extra) {
    // Assigning a known key here would replace the value already written from the record.
    if (is_known_key(key)) continue;
    object[key] = json::to_ordered(value);
  }
}

// The order of the assignments is the order of the stored text. A new setting needs a line here,
// one in settings_from_json_map and its key in kSettingsKeys.
json::Ordered settings_to_json(const Settings& s) {
  json::Ordered o = json::Ordered::object();
  o["trial_enabled"] = s.trial_enabled;
  o["trial_consent_version"] = s.trial_consent_version;
  o["onboarding_complete"] = s.onboarding_complete;
  json::Ordered shortcuts = json::Ordered::object();
  shortcuts["record"] = s.shortcuts.record;
  shortcuts["translate"] = s.shortcuts.translate;
  shortcuts["cancel"] = s.shortcuts.cancel;
  o["shortcuts"] = std::move(shortcuts);
  o["asr"] = connection_to_json(s.asr);
  o["llm"] = connection_to_json(s.llm);
  o["backup"] = connection_to_json(s.backup);
  o["language"] = s.language;
  o["translation_language"] = s.translation_language;
  o["auto_input"] = s.auto_input;
  o["auto_stop"] = s.auto_stop;
  o["silence_seconds"] = static_cast<std::uint64_t>(s.silence_seconds);
  o["windows_compatible_input"] = s.windows_compatible_input;
  o["windows_return_to_origin"] = s.windows_return_to_origin;
  o["complete_book_titles"] = s.complete_book_titles;
  o["dictionary"] = s.dictionary;
  o["ui_language"] = s.ui_language;
  o["theme"] = s.theme;
  write_extra_settings_keys(o, s.extra);
  return o;
}

std::string settings_to_json_text(const Settings& settings) { return json::write(settings_to_json(settings)); }

json::Value settings_to_json_value(const Settings& settings) { return json::to_value(settings_to_json(settings)); }

Result<Settings> settings_from_stored_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  migrate_settings_json(*value);
  return settings_from_json_map(*value);
}

// A missing row, a database error and an unreadable text all look alike to the caller. Saving the
// result could thus put defaults in place of settings that merely failed to load;
// load_settings_checked tells the database error apart.
Settings load_settings(Database& db) {
  auto text = read_kv(db, kSettingsKey);
  if (!text) return default_settings();
  auto settings = settings_from_stored_text(*text);
  if (!settings) return default_settings();
  return std::move(*settings);
}

Result<Settings> load_settings_checked(Database& db) {
  auto stored = lookup_kv(db, kSettingsKey);
  if (!stored) return fail(stored.error());
  // Covers a value that is not text as well as a missing row. The caller gets defaults in both
  // cases, but store_settings later refuses to write over the former.
  if (stored->state != KvLookup::State::text) return default_settings();
  auto settings = settings_from_stored_text(stored->text);
  if (!settings) return default_settings();
  return std::move(*settings);
}

Status store_settings(Database& db, const Settings& settings) {
  // A stored text that load_settings could not read may hold the user's
  // connections and dictionary from another version: refuse rather than
  // replace it with a record built on the defaults.
  auto stored = lookup_kv(db, kSettingsKey);
  if (!stored) return fail(stored.error());
  // A missing row passes, so the first save works. The check and the write are separate
  // statements; the mutex held by the caller keeps other users of this connection from changing
  // the row between them.
  if (stored->state == KvLookup::State::not_text ||
      (stored->state == KvLookup::State::text && !settings_from_stored_text(stored->text))) {
    return fail(std::string(kStoredSettingsUnreadable));
  }
  return write_kv(db, kSettingsKey, settings_to_json_text(settings));
}

}  // namespace kiv
