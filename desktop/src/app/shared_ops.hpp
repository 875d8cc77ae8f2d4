#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace kiv {

// One format of a backed-up clipboard.
struct ClipboardEntry {
  std::uint32_t format = 0;
  std::vector<std::uint8_t> data;
};

// True when an entry of `format` starts with "Kiv synthetic HTML format" and
// a zero byte.
bool is_synthetic_html_format(std::span<const ClipboardEntry> entries, std::uint32_t format);

}  // namespace kiv
