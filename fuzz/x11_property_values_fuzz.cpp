// Other windows' X properties and their processes' stat lines: the first
// byte picks the reader (and a property's format), the rest is the value.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "fuzz_check.hpp"
#include "ports/linux/x11_property_values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  using namespace kiv::ports::linux_x11;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> value(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      // The byte that picks the reader also gives the format: the top bit forces 32, otherwise
      // bits 3 to 5 give a multiple of 8 from 0 to 56. 0x0A lands here with format 8, 0x82 with
      // 32.
      const std::uint8_t format = (data[0] & 0x80) ? 32 : static_cast<std::uint8_t>(data[0] & 0x38);
      auto v = cardinal_value(value, format);
      fuzz::check(v.has_value() == (format == 32 && value.size() >= 4), "a value only from 32-bit units");
      if (v) fuzz::check(std::memcmp(&*v, value.data(), 4) == 0, "the first unit");
      break;
    }
    case 1: {
      const bool iconic = iconic_state(value);
      // One way only: the bytes 03 01 00 00 start with 3 yet spell 259 in little-endian order, so
      // a leading 3 need not mean iconic.
      fuzz::check(!iconic || (value.size() >= 4 && value[0] == 3), "iconic only for state 3");
      break;
    }
    case 2: {
      // Taken from the value itself, so it has to be found. Under four bytes there is no whole
      // unit, and not even 0 may be listed.
      std::uint32_t atom = 0;
      if (value.size() >= 4) std::memcpy(&atom, value.data(), 4);
      fuzz::check(lists_atom(value, atom) == (value.size() >= 4), "the first atom is listed");
      break;
    }
    case 3: {
      // The chord does not depend on the letter case of the names.
      std::string upper(value.begin(), value.end());
      // toupper is undefined for negative values other than EOF, hence the cast for bytes from
      // 0x80 up.
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const auto* u = reinterpret_cast<const std::uint8_t*>(upper.data());
      fuzz::check(paste_chord_for_class(value) == paste_chord_for_class({u, upper.size()}), "case does not matter");
      break;
    }
    default: {
      const std::string_view line(reinterpret_cast<const char*>(value.data()), value.size());
      auto start = stat_start_time(line);
      if (start) {
        // The process name may itself hold ')', so the last one marks its end.
        fuzz::check(line.rfind(')') != std::string_view::npos, "a start time only after the name");
      } else {
        fuzz::check(start.error() == "unreadable process", "one refusal");
      }
      break;
    }
  }
  return 0;
}
