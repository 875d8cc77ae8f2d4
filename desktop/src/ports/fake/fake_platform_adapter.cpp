/*
 * Each request is logged, passes the gate, and only then gets its answer: the next scripted one
 * for its action, or else a default. Clearing the paste target moves a generation number on, so a
 * caller can compare two readings to learn that a clear came between them. One mutex guards the
 * logs, scripts and counters, and it is not held while a request waits at the gate.
 */
#include "ports/fake/fake_platform_adapter.hpp"

namespace kiv::ports {

namespace {

std::string action_of(const json::Value& request) {
  // A request that is no object, or whose action is no string, counts as the empty action instead
  // of throwing.
  if (!request.is_object()) return {};
  auto it = request.find("action");
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

FakePlatformAdapter::FakePlatformAdapter() = default;

Result<json::Value> FakePlatformAdapter::perform(json::Value request) {
  std::string action = action_of(request);
  {
    // Logged before the gate, in a scope that frees the mutex, so a test can see a held request
    // and script its answer meanwhile.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  if (!gate.pass(stop_.get_token())) return fail("stopped");
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(action);
  // A used-up script leaves an empty queue in the map, which must fall through to the default.
  if (it != scripts_.end() && !it->second.empty()) {
    auto answer = std::move(it->second.front());
    it->second.pop_front();
    return answer;
  }
  if (action == "target") return target;
  json::Value ok = json::Value::object();
  ok["ok"] = true;
  return ok;
}

void FakePlatformAdapter::clear_paste_target() {
  std::lock_guard lock(mutex_);
  ++clears_;
  ++generation_;
}

void FakePlatformAdapter::invalidate_uia_captures() {
  std::lock_guard lock(mutex_);
  ++invalidations_;
}

std::uint64_t FakePlatformAdapter::paste_target_generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

Result<json::Value> FakePlatformAdapter::compat_paste_class_check(std::uint64_t window, std::uint32_t process_id) {
  {
    std::lock_guard lock(mutex_);
    class_checks_.emplace_back(window, process_id);
  }
  json::Value ok = json::Value::object();
  ok["compatible"] = true;
  return ok;
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> FakePlatformAdapter::class_checks() const {
  std::lock_guard lock(mutex_);
  return class_checks_;
}

void FakePlatformAdapter::script(std::string action, Result<json::Value> answer) {
  std::lock_guard lock(mutex_);
  scripts_[std::move(action)].push_back(std::move(answer));
}

std::vector<json::Value> FakePlatformAdapter::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<json::Value> FakePlatformAdapter::requests_of(std::string_view action) const {
  std::lock_guard lock(mutex_);
  std::vector<json::Value> out;
  for (const auto& r : requests_) {
    if (action_of(r) == action) out.push_back(r);
  }
  return out;
}

std::size_t FakePlatformAdapter::clears() const {
  std::lock_guard lock(mutex_);
  return clears_;
}

std::size_t FakePlatformAdapter::invalidations() const {
  std::lock_guard lock(mutex_);
  return invalidations_;
}

}  // namespace kiv::ports
