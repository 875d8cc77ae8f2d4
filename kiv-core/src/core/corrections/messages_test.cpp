// The messages of this module written out: rewording one in the code fails
// here instead of changing the expectation with it.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "core/corrections/corrections.hpp"

namespace kiv::corrections {
namespace {

// Other tests compare errors with these same constants and would pass after a rewording. Limits
// such as 160 and 2000 are spelled out in the texts, so changing one means changing its message
// and the row here.
TEST(CorrectionsMessages, ReadExactly) {
  // A message constant is covered only once it has a row in this table.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {kInvalidPhrase, "词语不能为空、超过160个字符或包含控制字符 / Invalid correction phrase"},
      {kBookTooLarge, "个人纠错超过2000组或10000个错误写法 / Correction library is too large"},
      {kEmptyGroup, "纠错组缺少错误写法 / Empty correction group"},
      {kDuplicateGroup, "重复正确词条 / Duplicate correction group"},
      {kConflictingAlias, "错误写法对应多个记录 / Conflicting correction alias"},
      {kFileTooLarge, "纠错文件超过16 MiB / Correction file exceeds 16 MiB"},
      {kInvalidFile, "纠错文件格式无效，请使用个人纠错 JSON / Invalid personal corrections JSON"},
      {kUnsupportedVersion, "不支持此纠错文件版本 / Unsupported correction file version"},
      {kInvalidTimestamp, "导出日期格式无效 / Invalid export timestamp"},
      {kIndexFailed, "无法构建纠错索引 / Could not build correction index"},
      {kTooManySuggestions, "本次纠错命中过多，请取消并分段输入 / Too many suggestions; cancel and split this input"},
      {kInvalidSelection, "纠错选择已过期 / Invalid correction selection"},
      {kStaleSelection, "纠错位置重叠或内容已变化 / Overlapping or stale correction"},
  };
  // The comparison is byte for byte, full-width punctuation included. EXPECT_EQ carries on after a
  // mismatch, so one run shows every reworded message.
  for (const auto& [text, expected] : texts) EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace kiv::corrections
