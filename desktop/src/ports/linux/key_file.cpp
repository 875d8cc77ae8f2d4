/*
 * Looks up one string in key-file text held in memory, telling apart text that does not parse, a
 * missing group and a missing value.
 */
#include "ports/key_file.hpp"

#include <glib.h>

#include <memory>

namespace kiv::ports {

KeyFileString key_file_string(std::string_view text, const char* group, const char* key) {
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), &g_key_file_free);
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    return {KeyFileLookup::unreadable, {}};
  }
  if (!g_key_file_has_group(file.get(), group)) return {KeyFileLookup::no_group, {}};
  gchar* raw = g_key_file_get_string(file.get(), group, key, nullptr);
  // Null means the key is absent or its value is not valid UTF-8.
  if (!raw) return {KeyFileLookup::no_value, {}};
  std::string value(raw);
  g_free(raw);
  return {KeyFileLookup::found, std::move(value)};
}

}  // namespace kiv::ports
