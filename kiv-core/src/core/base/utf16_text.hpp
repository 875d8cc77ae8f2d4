#pragma once
// UTF-16 text as the delivery layer and the accessibility bus count it:
// lengths, offsets and limits are UTF-16 units whatever the desktop counts in.
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// nullopt when `text` is not valid UTF-8.
std::optional<std::u16string> to_utf16(std::string_view text);
// nullopt when `text` holds an unpaired surrogate.
std::optional<std::string> to_utf8(std::u16string_view text);
bool is_valid_utf16(std::u16string_view text);
// Every CR LF pair and every lone CR becomes LF.
std::u16string normalize_breaks_to_lf(std::u16string_view text);
// a equals b, or a is b followed by one LF.
bool units_match_allowing_final_lf(std::u16string_view a, std::u16string_view b);
// Characters TAB, LF, CR, or at least U+0020 outside U+007F..U+009F.
bool is_pasteable_text(std::string_view utf8);

}  // namespace kiv
