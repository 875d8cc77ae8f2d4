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
  // The time with the clock's full precision (nanoseconds on this system);
  // a clock without one answers its whole second.
  virtual std::chrono::system_clock::time_point now_precise() const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(now_unix()));
  }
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

// A clock that reads what the test sets, to the nanosecond.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t now = 1'800'000'000) : nanos_(now * kNanos) {}
  std::int64_t now_unix() const override {
    const std::int64_t n = nanos_.load();
    return n >= 0 ? n / kNanos : -((-n + kNanos - 1) / kNanos);
  }
  std::chrono::system_clock::time_point now_precise() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos_.load())));
  }
  void set(std::int64_t now) { nanos_.store(now * kNanos); }
  void set_precise(std::int64_t seconds, std::int64_t nanoseconds) { nanos_.store(seconds * kNanos + nanoseconds); }
  void advance(std::int64_t seconds) { nanos_.fetch_add(seconds * kNanos); }

 private:
  static constexpr std::int64_t kNanos = 1'000'000'000;
  std::atomic<std::int64_t> nanos_;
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
