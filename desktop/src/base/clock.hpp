#pragma once
// The program clock and random bytes, injectable for tests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

namespace kiv {

// Whole Unix seconds; 0 when the time lies before 1970.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_unix() const = 0;
};

// Calls may come from any thread.
class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's clock and random source.
Clock& system_clock();
Random& system_random();

// A clock that reads what the test sets.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t now = 1'800'000'000) : now_(now) {}
  std::int64_t now_unix() const override { return now_.load(); }
  void set(std::int64_t now) { now_.store(now); }
  void advance(std::int64_t seconds) { now_.fetch_add(seconds); }

 private:
  std::atomic<std::int64_t> now_;
};

// Repeatable bytes: 0x00, 0x01, 0x02, ... continuing across calls.
class FakeRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_.fetch_add(1);
  }

 private:
  std::atomic<std::uint8_t> next_{0};
};

}  // namespace kiv
