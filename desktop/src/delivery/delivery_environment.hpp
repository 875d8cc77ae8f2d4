#pragma once
// What every part of the delivery layer shares: the desktop ports, the
// random source for tokens and markers, where delivery details go, and the
// live-mode test.
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "core/base/json.hpp"
#include "ports/clipboard.hpp"
#include "ports/window_system.hpp"

namespace kiv::delivery {

struct DeliveryEnvironment {
  ports::WindowSystem& windows;
  ports::Clipboard& clipboard;
  Random& random;
  // Receives every delivery detail object.
  std::function<void(json::Value)> trace;
  // True outside the plain input-probe mode.
  std::function<bool()> live;
  // True on the thread that serves the user interface.
  std::function<bool()> on_main_thread = [] { return false; };

  void write_trace(json::Value value) const {
    if (trace) trace(std::move(value));
  }
  void stage(const char* name) const {
    json::Value v = json::Value::object();
    v["uia_stage"] = name;
    write_trace(std::move(v));
  }
};

// 16 fresh random bytes as 32 lowercase hexadecimal digits.
std::string new_token(Random& random);

}  // namespace kiv::delivery
