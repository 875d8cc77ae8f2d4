/*
 * Supplies the process-wide clock and random source behind the Clock and Random interfaces, each
 * built on first use and shared by later callers.
 */
#include "base/clock.hpp"

#include <sodium.h>

#include <cstdlib>

namespace kiv {

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Only whole seconds are clamped; now_precise passes an earlier time through unchanged.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

namespace {
class SystemClock final : public Clock {
 public:
  std::int64_t now_unix() const override { return unix_seconds(std::chrono::system_clock::now()); }
  std::chrono::system_clock::time_point now_precise() const override { return std::chrono::system_clock::now(); }
};

class SystemRandom final : public Random {
 public:
  SystemRandom() {
    // A negative result means libsodium could not initialize; a repeated initialization returns 1
    // and is accepted.
    if (sodium_init() < 0) std::abort();
  }
  void fill(std::span<std::uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
};
}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Random& system_random() {
  static SystemRandom random;
  return random;
}

}  // namespace kiv
