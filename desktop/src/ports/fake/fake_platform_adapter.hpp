#pragma once
// A platform adapter for tests: records every request, answers from a
// script per action (in order; without one, the default answer of the
// action), and can hold requests until the test releases them or the
// adapter is stopped.
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "ports/fake/call_gate.hpp"
#include "ports/platform_adapter.hpp"

namespace kiv::ports {

class FakePlatformAdapter final : public PlatformAdapter {
 public:
  FakePlatformAdapter();

  Result<json::Value> perform(json::Value request) override;
  void clear_paste_target() override;
  void invalidate_uia_captures() override;
  std::uint64_t paste_target_generation() override;
  Result<json::Value> compat_paste_class_check(std::uint64_t window, std::uint32_t process_id) override;

  // The next answer to `action`. Unscripted: "target" answers `target`,
  // every other action {"ok": true}.
  void script(std::string action, Result<json::Value> answer);
  json::Value target = json::Value::object();

  std::vector<json::Value> requests() const;
  // The requests of one action, in order.
  std::vector<json::Value> requests_of(std::string_view action) const;
  std::size_t clears() const;
  // The window and process of each compatible-input class check, in order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> class_checks() const;
  std::size_t invalidations() const;

  // Requests that arrive after gate.hold() wait until gate.release() or
  // stop_held(); a stopped request answers "stopped".
  CallGate gate;
  void stop_held() { stop_.request_stop(); }

 private:
  mutable std::mutex mutex_;
  std::vector<json::Value> requests_;
  std::map<std::string, std::deque<Result<json::Value>>, std::less<>> scripts_;
  std::uint64_t generation_ = 1;
  std::size_t clears_ = 0;
  std::size_t invalidations_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> class_checks_;
  std::stop_source stop_;
};

}  // namespace kiv::ports
