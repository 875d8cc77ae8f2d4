// The messages of this module written out: rewording one in the code fails
// here instead of changing the expectation with it.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "app/login_startup.hpp"
#include "views/permissions.hpp"
#include "views/setup.hpp"

namespace kiv {
namespace {

// The constants are held against literal copies, so spacing and punctuation count too, including
// the blank after the colon in the last text.
TEST(AppMessages, ReadExactly) {
  // String views make EXPECT_EQ compare characters. The login start-up constants are plain
  // pointers, which would otherwise be compared by address.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {kUnsupportedStartupPath, "程序路径无法用于登录启动 / Unsupported startup path"},
      {kStartupPathTooLong, "程序路径过长，无法设置登录启动 / Startup path is too long"},
      {kCouldNotReadExecutablePath, "无法读取程序路径 / Could not read executable path"},
      {kCouldNotReadLoginStartup, "无法读取登录启动设置 / Could not read login startup settings"},
      {kCouldNotChangeLoginStartup, "无法更改登录启动设置 / Could not change login startup settings"},
      {kMicrophoneInaccessible,
       "无法访问麦克风，请检查 Windows 麦克风与桌面应用访问 / Check Windows microphone privacy and desktop app access"},
      {kFinishRecordingFirst, "请先完成当前录音或处理 / Finish the current recording first"},
      {kCouldNotReset, "无法重置授权 / Could not reset permission"},
      {kReaddInSettings,
       "系统未能重新登记，请在系统设置中移除 Kiv 后重新添加 / Remove and re-add Kiv in System Settings"},
      {kCouldNotOpenSettings, "无法打开 Windows 设置 / Could not open Windows Settings"},
      {kShortcutsInactive, "快捷键尚未生效 / Shortcuts inactive: "},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run lists every text that differs.
  for (const auto& [text, expected] : texts) EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace kiv
