#pragma once
// What the fuzz targets share: a property check that stops the run (libFuzzer
// then keeps the input as a crash), and ways to cut one input into parts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::fuzz {

// A broken property: names it and where, then aborts.
[[noreturn]] inline void broken(std::string_view what, std::source_location at = std::source_location::current()) {
  std::fprintf(stderr, "broken property at %s:%u: %.*s\n", at.file_name(), static_cast<unsigned>(at.line()),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool holds, std::string_view what, std::source_location at = std::source_location::current()) {
  if (!holds) broken(what, at);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each NUL byte into exactly `count` parts (missing parts
// are empty; the last part keeps any further NULs).
inline std::vector<std::string_view> split_parts(std::string_view text, std::size_t count) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  parts.push_back(text);
  parts.resize(count);
  return parts;
}

}  // namespace kiv::fuzz

#include <filesystem>

namespace kiv::fuzz {

// A private folder for targets that read and write files, removed when the
// fuzzer process ends. The path is never destroyed: the removal runs at exit,
// after the destructors of function-local statics made later than its
// registration.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path& dir = *[] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-fuzz.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) broken("no scratch folder");
    const auto* made = new std::filesystem::path(pattern);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return made;
  }();
  return dir;
}

}  // namespace kiv::fuzz
