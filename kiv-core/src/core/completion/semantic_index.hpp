#pragma once
// The separator-free form of a text with its offset table, built once and
// searched for many completion descriptions.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/completion/semantic.hpp"

namespace kiv::detail {

class DescriptionIndex {
 public:
  explicit DescriptionIndex(std::string_view text);
  Result<DescriptionRange> find(std::string_view description) const;

 private:
  std::string_view text_;
  std::string stripped_;             // non-separator characters outside quotes
  std::vector<std::size_t> origin_;  // byte of `text_` for each byte of `stripped_`
  std::vector<char> char_start_;     // a character starts at this byte of `stripped_`
};

}  // namespace kiv::detail
