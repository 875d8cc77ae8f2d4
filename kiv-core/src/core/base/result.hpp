#pragma once
// Errors travel as values: a failing operation answers its error text.
#include <expected>
#include <string>
#include <utility>

namespace kiv {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace kiv
