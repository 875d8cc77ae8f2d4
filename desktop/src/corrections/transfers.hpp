#pragma once
// The pending correction-book import: each preview takes the next token (the
// first is 1, counted outside any lock) and replaces what the slot held; a
// successful commit or a cancel with its token empties it. Nothing of it is
// stored.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/corrections/corrections.hpp"

namespace kiv::correction_io {

struct PendingImport {
  std::vector<corrections::Group> groups;  // as the file has them
  std::uint64_t token = 0;
  std::uint64_t revision = 0;  // of the stored book the preview was made against
};

// Lock order: `mutex` before the database mutex.
struct Transfers {
  std::mutex mutex;
  std::optional<PendingImport> pending;
  std::atomic<std::uint64_t> next_token{0};
};

}  // namespace kiv::correction_io
