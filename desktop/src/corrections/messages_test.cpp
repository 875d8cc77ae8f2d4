// The messages of this module written out: rewording one in the code fails
// here instead of changing the expectation with it.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "corrections/book_store.hpp"
#include "corrections/result_corrections.hpp"

namespace kiv::corrections {
namespace {

TEST(BookStoreMessages, ReadExactly) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {kInvalidStoredBook, "个人纠错数据无法读取，请先导出备份再检查 / Invalid local corrections data"},
      {kBookChanged, "词库已变化，请刷新后重试 / Correction library changed; refresh first"},
  };
  for (const auto& [text, expected] : texts) EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace kiv::corrections

namespace kiv {
namespace {

TEST(ResultCorrectionsMessages, ReadExactly) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {kInvalidCorrectedText, "纠正版不能为空或过长 / Empty or oversized corrected text"},
      {kResultChanged, "结果已变化，请重新打开纠正界面 / Result changed; reopen the editor"},
  };
  for (const auto& [text, expected] : texts) EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace kiv
