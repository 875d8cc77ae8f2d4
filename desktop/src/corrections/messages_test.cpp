// The messages of this module written out: rewording one in the code fails
// here instead of changing the expectation with it.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "corrections/book_store.hpp"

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
