// What the application does when the shell gives a page up.
#include "app/page_load.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "context/configuration.hpp"
#include "ports/fake/fake_shell.hpp"
#include "testing/fake_ports.hpp"
#include "testing/test_dir.hpp"

namespace kiv {
namespace {

TEST(PageLost, EveryLostPageIsTracedAndTheUserIsToldOnce) {
  const auto dir = testing::fresh_test_dir();
  const auto report = dir / "report.json";
  ports::FakeShell shell;
  testing::FakePorts fakes;
  App app(
      shell, build_application_context(), ArgumentList{"kiv", "--smoke-test", report.string()},
      [](std::function<void()> t) { t(); }, fakes.app_ports());

  // Every view of the shared process is given up at the same crash.
  on_page_lost(app, "main");
  on_page_lost(app, "voicebar");

  ASSERT_EQ(shell.notices.size(), 1u);
  EXPECT_EQ(shell.notices[0].title, kPagesLostTitle);
  EXPECT_EQ(shell.notices[0].text, kPagesLostText);
  std::vector<std::string> lines;
  std::ifstream trace(report.string() + ".trace");
  for (std::string line; std::getline(trace, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"stage":"page:main:lost"})", R"({"stage":"page:voicebar:lost"})"}));
}

}  // namespace
}  // namespace kiv
