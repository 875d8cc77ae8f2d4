#pragma once
// When a fake's operation fails: never (the default), always, or after a
// number of calls that succeed, either once or from then on. A fake keeps one
// plan per operation it can refuse and asks it once per call, under the
// fake's own lock.
//
//   store.faults = FaultPlan::after(2);                    // calls 1-2 succeed, 3 on fail
//   shell.placement_faults = FaultPlan::after(1, FaultPlan::once);  // only call 2 fails
#include <cstddef>

namespace kiv::ports {

class FaultPlan {
 public:
  enum Repeat { once, from_then_on };

  FaultPlan() = default;
  static FaultPlan never() { return FaultPlan(); }
  static FaultPlan always() { return after(0); }
  // `good_calls` calls succeed; the call after them fails, and with
  // `from_then_on` every later one too.
  static FaultPlan after(std::size_t good_calls, Repeat repeat = from_then_on) {
    FaultPlan plan;
    plan.armed_ = true;
    plan.good_calls_ = good_calls;
    plan.repeat_ = repeat;
    return plan;
  }

  // Counts one call; true when this call is to fail.
  bool fail_next() {
    const std::size_t index = calls_++;
    if (!armed_ || index < good_calls_) return false;
    return repeat_ == from_then_on || index == good_calls_;
  }
  // The calls counted so far.
  std::size_t calls() const { return calls_; }

 private:
  bool armed_ = false;
  std::size_t good_calls_ = 0;
  Repeat repeat_ = from_then_on;
  std::size_t calls_ = 0;
};

}  // namespace kiv::ports
