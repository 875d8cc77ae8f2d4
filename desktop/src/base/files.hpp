#pragma once
#include <string_view>

namespace kiv {

// Writes all of `text` to the descriptor, retrying interrupted and short
// writes; false on any other failure.
bool write_all(int fd, std::string_view text);

}  // namespace kiv
