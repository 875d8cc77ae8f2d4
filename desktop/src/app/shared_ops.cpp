/*
 * Looks for a clipboard entry of one format whose bytes begin with a fixed marker.
 */
#include "app/shared_ops.hpp"

#include <algorithm>
#include <string_view>

namespace kiv {

bool is_synthetic_html_format(std::span<const ClipboardEntry> entries, std::uint32_t format) {
  // The length is given because the zero byte counts: 25 characters and the zero make 26.
  static constexpr std::string_view kMarker{"Kiv synthetic HTML format\0", 26};
  return std::any_of(entries.begin(), entries.end(), [&](const ClipboardEntry& e) {
    return e.format == format && e.data.size() >= kMarker.size() &&
           std::equal(kMarker.begin(), kMarker.end(), e.data.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  });
}

}  // namespace kiv
