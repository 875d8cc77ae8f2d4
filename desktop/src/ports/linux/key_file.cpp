#include "ports/key_file.hpp"

#include <glib.h>

#include "ports/linux/handles.hpp"

namespace kiv::ports {

KeyFileString key_file_string(std::string_view text, const char* group, const char* key) {
  GKeyFilePtr file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    return {KeyFileLookup::unreadable, {}};
  }
  if (!g_key_file_has_group(file.get(), group)) return {KeyFileLookup::no_group, {}};
  GCharPtr value(g_key_file_get_string(file.get(), group, key, nullptr));
  if (!value) return {KeyFileLookup::no_value, {}};
  return {KeyFileLookup::found, std::string(value.get())};
}

}  // namespace kiv::ports
