#pragma once
// One string value of a key file, the format of desktop entries: the text is
// parsed whole, then the group and the key are looked up.
#include <string>
#include <string_view>

namespace kiv::ports {

enum class KeyFileLookup {
  unreadable,  // the text is not a key file
  no_group,    // no such group
  no_value,    // the group has no such key, or its value is no string
  found,
};

struct KeyFileString {
  KeyFileLookup lookup = KeyFileLookup::unreadable;
  std::string value;  // set when found
};

KeyFileString key_file_string(std::string_view text, const char* group, const char* key);

}  // namespace kiv::ports
