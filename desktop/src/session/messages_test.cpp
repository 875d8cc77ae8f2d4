// The messages of this module written out: rewording one in the code fails
// here instead of changing the expectation with it.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "core/session/shortcut_chord.hpp"

namespace kiv {
namespace {

TEST(SessionMessages, ReadExactly) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {kShortcutTooLong, "快捷键过长 / Shortcut too long"},
      {kShortcutFnOnly, "Fn快捷键目前仅支持macOS / Fn requires macOS"},
      {kShortcutInvalid, "快捷键格式无效 / Invalid shortcut"},
      {kShortcutNeedsModifier, "普通键需搭配修饰键；Fn可单独使用 / Add a modifier, or use Fn alone"},
  };
  for (const auto& [text, expected] : texts) EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace kiv
