#include "store/settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "store/kv.hpp"

namespace kiv {

namespace {

bool is_known_key(std::string_view key) {
  return std::find(std::begin(kSettingsKeys), std::end(kSettingsKeys), key) != std::end(kSettingsKeys);
}

std::string wrong_kind(const json::Value& v, std::string_view expected, std::string_view key) {
  return fmt::format("invalid type: {}, expected {} for `{}`", json::type_name(v), expected, key);
}

Result<std::string> read_string(const json::Value& v, std::string_view key) {
  if (!v.is_string()) return fail(wrong_kind(v, "a string", key));
  return v.get<std::string>();
}

Result<bool> read_bool(const json::Value& v, std::string_view key) {
  if (!v.is_boolean()) return fail(wrong_kind(v, "a boolean", key));
  return v.get<bool>();
}

Result<std::uint8_t> read_u8(const json::Value& v, std::string_view key) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= 0xFF) return static_cast<std::uint8_t>(n);
    return fail(fmt::format("invalid value: integer `{}`, expected u8 for `{}`", n, key));
  }
  if (v.is_number_integer()) {
    return fail(fmt::format("invalid value: integer `{}`, expected u8 for `{}`", v.get<std::int64_t>(), key));
  }
  return fail(wrong_kind(v, "u8", key));
}

json::Ordered connection_to_json(const ConnectionConfig& c) {
  json::Ordered o = json::Ordered::object();
  o["base"] = c.base;
  o["model"] = c.model;
  o["protocol"] = c.protocol;
  return o;
}

}  // namespace

Shortcuts default_shortcuts() { return Shortcuts{}; }

Settings default_settings() { return Settings{}; }

Result<std::vector<std::string>> string_list_from_json_value(const json::Value& value) {
  if (!value.is_array()) return fail(fmt::format("invalid type: {}, expected a list of strings", json::type_name(value)));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    if (!e.is_string()) return fail(fmt::format("invalid type: {}, expected a string", json::type_name(e)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<Shortcuts> shortcuts_from_json_value(const json::Value& value) {
  if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected shortcuts", json::type_name(value)));
  Shortcuts out = default_shortcuts();
  for (auto [key, slot] : {std::pair<std::string_view, std::string*>{"record", &out.record},
                           {"translate", &out.translate},
                           {"cancel", &out.cancel}}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    auto s = read_string(*it, key);
    if (!s) return fail(s.error());
    *slot = std::move(*s);
  }
  return out;
}

Result<ConnectionConfig> connection_from_json_value(const json::Value& value) {
  if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected a connection", json::type_name(value)));
  ConnectionConfig out;
  for (auto [key, slot] : {std::pair<std::string_view, std::string*>{"base", &out.base},
                           {"model", &out.model},
                           {"protocol", &out.protocol}}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    auto s = read_string(*it, key);
    if (!s) return fail(s.error());
    *slot = std::move(*s);
  }
  return out;
}

std::map<std::string, json::Value> collect_extra_settings_keys(const json::Value& object) {
  std::map<std::string, json::Value> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!is_known_key(it.key())) out.emplace(it.key(), it.value());
  }
  return out;
}

Result<Settings> settings_from_json_map(const json::Value& object) {
  if (!object.is_object()) return fail(fmt::format("invalid type: {}, expected settings", json::type_name(object)));
  Settings s = default_settings();
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    const json::Value& v = it.value();
    if (!is_known_key(key)) continue;
    if (v.is_null()) return fail(fmt::format("invalid type: null for `{}`", key));
    Status st;
    auto set_bool = [&](bool& slot) {
      auto r = read_bool(v, key);
      if (!r) return Status(fail(r.error()));
      slot = *r;
      return Status{};
    };
    auto set_string = [&](std::string& slot) {
      auto r = read_string(v, key);
      if (!r) return Status(fail(r.error()));
      slot = std::move(*r);
      return Status{};
    };
    auto set_connection = [&](ConnectionConfig& slot) {
      auto r = connection_from_json_value(v);
      if (!r) return Status(fail(fmt::format("{} in `{}`", r.error(), key)));
      slot = std::move(*r);
      return Status{};
    };
    if (key == "trial_enabled") st = set_bool(s.trial_enabled);
    else if (key == "trial_consent_version") st = set_string(s.trial_consent_version);
    else if (key == "onboarding_complete") st = set_bool(s.onboarding_complete);
    else if (key == "shortcuts") {
      auto r = shortcuts_from_json_value(v);
      if (!r) st = fail(fmt::format("{} in `shortcuts`", r.error()));
      else s.shortcuts = std::move(*r);
    } else if (key == "asr") st = set_connection(s.asr);
    else if (key == "llm") st = set_connection(s.llm);
    else if (key == "backup") st = set_connection(s.backup);
    else if (key == "language") st = set_string(s.language);
    else if (key == "translation_language") st = set_string(s.translation_language);
    else if (key == "auto_input") st = set_bool(s.auto_input);
    else if (key == "auto_stop") st = set_bool(s.auto_stop);
    else if (key == "silence_seconds") {
      auto r = read_u8(v, key);
      if (!r) st = fail(r.error());
      else s.silence_seconds = *r;
    } else if (key == "windows_compatible_input") st = set_bool(s.windows_compatible_input);
    else if (key == "windows_return_to_origin") st = set_bool(s.windows_return_to_origin);
    else if (key == "complete_book_titles") st = set_bool(s.complete_book_titles);
    else if (key == "dictionary") {
      auto r = string_list_from_json_value(v);
      if (!r) st = fail(fmt::format("{} in `dictionary`", r.error()));
      else s.dictionary = std::move(*r);
    } else if (key == "ui_language") st = set_string(s.ui_language);
    else if (key == "theme") st = set_string(s.theme);
    if (!st) return fail(st.error());
  }
  s.extra = collect_extra_settings_keys(object);
  return s;
}

void migrate_settings_json(json::Value& value) {
  if (!value.is_object()) return;
  for (const char* obsolete : {"live_preview", "input_context", "expanded_context"}) value.erase(obsolete);
  auto asr = value.find("asr");
  if (asr == value.end() || !asr->is_object()) return;
  auto protocol = asr->find("protocol");
  if (protocol != asr->end() && protocol->is_string() && protocol->get_ref<const std::string&>() == "openai_realtime") {
    *protocol = "openai_audio";
  }
}

void write_extra_settings_keys(json::Ordered& object, const std::map<std::string, json::Value>& extra) {
  for (const auto& [key, value] : extra) {
    if (is_known_key(key)) continue;
    object[key] = json::to_ordered(value);
  }
}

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

Settings load_settings(Database& db) {
  auto text = read_kv(db, kSettingsKey);
  if (!text) return default_settings();
  auto settings = settings_from_stored_text(*text);
  if (!settings) return default_settings();
  return std::move(*settings);
}

Status store_settings(Database& db, const Settings& settings) {
  // A stored text that load_settings could not read may hold the user's
  // connections and dictionary from another version: refuse rather than
  // replace it with a record built on the defaults.
  auto stored = lookup_kv(db, kSettingsKey);
  if (!stored) return fail(stored.error());
  if (stored->state == KvLookup::State::not_text ||
      (stored->state == KvLookup::State::text && !settings_from_stored_text(stored->text))) {
    return fail(std::string(kStoredSettingsUnreadable));
  }
  return write_kv(db, kSettingsKey, settings_to_json_text(settings));
}

}  // namespace kiv
