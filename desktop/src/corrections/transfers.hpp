#pragma once
// The pending correction-book import: each preview takes the next token (the
// first is 1) and replaces what the slot held; a successful commit empties it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/corrections/corrections.hpp"

namespace kiv::correction_io {

struct PendingImport {
  std::uint64_t token = 0;
  std::vector<corrections::Group> groups;
  std::uint64_t book_revision = 0;
};

struct Transfers {
  std::mutex mutex;
  std::uint64_t counter = 0;
  std::optional<PendingImport> pending;
};

}  // namespace kiv::correction_io
