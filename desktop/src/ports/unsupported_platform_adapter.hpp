#pragma once
// The platform adapter of a build without the delivery layer: the target
// capture answers an empty object, every other action the unsupported text.
#include "ports/platform_adapter.hpp"

namespace kiv::ports {

class UnsupportedPlatformAdapter final : public PlatformAdapter {
 public:
  Result<json::Value> perform(json::Value request) override;
  void clear_paste_target() override {}
  void invalidate_uia_captures() override {}
  std::uint64_t paste_target_generation() override { return 0; }
  Result<json::Value> compat_paste_class_check(std::uint64_t, std::uint32_t) override {
    return fail(std::string(kUnsupportedPlatformAction));
  }
};

}  // namespace kiv::ports
