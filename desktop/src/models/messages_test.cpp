// The messages of this module written out: rewording one in the code fails
// here instead of changing the expectation with it.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "core/base/endpoint.hpp"

namespace kiv {
namespace {

TEST(ModelsMessages, ReadExactly) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {kInvalidServiceUrl, "请输入完整服务地址 / Invalid service URL"},
  };
  for (const auto& [text, expected] : texts) EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace kiv
