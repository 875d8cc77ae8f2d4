// The messages of this module written out: rewording one in the code fails
// here instead of changing the expectation with it.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "store/results.hpp"
#include "store/settings.hpp"
#include "store/settings_save.hpp"

namespace kiv {
namespace {

TEST(StoreMessages, ReadExactly) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {kResultExpired, "结果已过期 / Result expired"},
      {kStoredSettingsUnreadable,
       "已保存的设置无法读取，请在设置页重新保存 / Stored settings unreadable; save them again on the settings page"},
      {kPauseDelayRange, "停顿等待时间须为 2–30 秒 / Pause delay must be 2–30 seconds"},
      {kShortcutsMustDiffer, "三个快捷键不能相同 / Shortcuts must be different"},
  };
  for (const auto& [text, expected] : texts) EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace kiv
